// Volume and handle lifecycles: floppies mounted on demand and re-read after idling, handles a module
// leaves open, giving a handle up.
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

// Boots the storage layer on simulated floppies, then checks mounting, cache re-reads and handle
// cleanup through the loader and, in places, on the host image. The calls after Boot share the
// mounted volume, its cached FAT and the system handle list. TimerTick moves the clock by hand, so
// idle time costs no waiting. Reading the image with mtools or fsck shows what reached the disk,
// which the loader's own cache could hide.
class LifecycleTest : public StorageTest {
 protected:
  std::string Floppy(const std::string& name) {
    DiskShape shape;
    shape.floppy = true;
    return MakeImage(shape, Dir() + "/" + name);
  }
};

TEST_F(LifecycleTest, FloppyWithoutFileSystemIsMountedWhenADisketteArrives) {
  std::string blank = Dir() + "/blank.img";
  // 1474560 bytes are 2880 sectors of 512, all zero, so there is no boot sector to mount from.
  WriteHostFile(blank, std::vector<uint8_t>(1474560, 0));
  Boot(0x00, blank);
  EXPECT_FALSE(VolumeOf(0x00)->mounted);
  // Cleared so that the error read below comes from this open.
  SetLastError(0);
  EXPECT_EQ(FAT_Open(0x00, "A", FAT_OPEN_READ), nullptr);
  EXPECT_EQ(GetLastError(), ERR_DISK_NOT_READY);
  std::string good = Floppy("good.img");
  ASSERT_TRUE(McopyIn(good, 0, "HELLO.TXT", Bytes("hello")));
  ASSERT_TRUE(SimDiskAttachFile(0x00, good));
  std::vector<uint8_t> back;
  // No reboot in between: the access itself has to mount the new diskette.
  ASSERT_TRUE(GetFile(0x00, "HELLO.TXT", &back));
  EXPECT_EQ(back, Bytes("hello"));
}

TEST_F(LifecycleTest, IdleFloppyIsReReadButADirtyCacheIsKept) {
  std::string first = Floppy("first.img");
  Boot(0x00, first);
  ASSERT_TRUE(PutFile(0x00, "ONE", Bytes("1")));
  std::string second = Floppy("second.img");
  ASSERT_TRUE(McopyIn(second, 0, "TWO", Pattern(5000, 2)));  // clusters 2 to 11 there
  // Swapped behind the loader's back, without a change line.
  SimDiskSetChangeLine(0x00, false);
  ASSERT_TRUE(SimDiskAttachFile(0x00, second));
  for (int i = 0; i < 500; ++i) TimerTick(0);
  ASSERT_TRUE(FatCacheLoad(0x00, false));
  // ONE fills a single cluster on the first diskette, so entry 3 is 0 there; on the second, TWO's
  // 5000 bytes take ten clusters and entry 3 links to 4.
  EXPECT_EQ(FatGet(VolumeOf(0x00), 3), 0);  // used within 10 s: the first diskette's FAT stays
  for (int i = 0; i < 1001; ++i) TimerTick(0);
  ASSERT_TRUE(FatCacheLoad(0x00, false));
  EXPECT_EQ(FatGet(VolumeOf(0x00), 3), 4);  // idle for longer: read again from the diskette
  EXPECT_TRUE(FAT_FileExists(0x00, "TWO", nullptr));

  // The allocation exists only in the cached FAT, so a re-read would lose it.
  AllocateCluster(0x00, 0xFFF);  // dirty: no re-mount however long it waits
  uint8_t* cache = VolumeOf(0x00)->fat_cache;
  for (int i = 0; i < 2000; ++i) TimerTick(0);
  ASSERT_TRUE(FatCacheLoad(0x00, false));
  EXPECT_EQ(VolumeOf(0x00)->fat_cache, cache);
  EXPECT_TRUE(VolumeOf(0x00)->fat_dirty);
}

TEST_F(LifecycleTest, HandlesAModuleLeavesOpenAreClosedAndTheirDataKept) {
  std::string image = Floppy("f.img");
  Boot(0x00, image);
  ASSERT_TRUE(PutFile(0x00, "EXISTS", Bytes("e")));
  HandleHeader* own = FAT_Open(0x00, "EXISTS", FAT_OPEN_READ);
  ASSERT_NE(own, nullptr);
  SimSetSs(0x38);  // from here on the code runs as a module
  HandleHeader* file = FAT_Open(0x00, "MODULE.LOG", 0x42);
  ASSERT_NE(file, nullptr);
  // Left open on purpose: the nine bytes are whole on disk only if CloseModuleHandles also writes
  // out what it closes.
  ASSERT_EQ(FAT_Write(file, "unflushed", 9), 9u);
  FindData d;
  ASSERT_NE(FAT_FindFirst(0x00, &d), nullptr);
  uint8_t drive;
  ASSERT_NE(FAT_GetFirstDisk(&drive), nullptr);
  ASSERT_NE(FAT_RegisterEvent(0x00, nullptr, FAT_EVENT_FILE_CHANGED), nullptr);
  SimSetSs(0x10);
  // The two files, the search, the disk enumeration and the event make five; own alone was opened
  // before the switch to 0x38.
  EXPECT_EQ(SystemHandles().count, 5u);
  CloseModuleHandles();
  EXPECT_EQ(SystemHandles().count, 1u);
  EXPECT_EQ(SystemHandles().head, own);
  EXPECT_TRUE(FAT_Close(own));
  std::vector<uint8_t> back;
  ASSERT_TRUE(McopyOut(image, 0, "MODULE.LOG", &back));
  EXPECT_EQ(back, Bytes("unflushed"));
  std::string report;
  EXPECT_EQ(Fsck(image, 0, &report), 0) << report;
}

TEST_F(LifecycleTest, AbandonFreesTheSlotWithoutWritingAndReturnsUnnamedClusters) {
  std::string image = Floppy("f.img");
  Boot(0x00, image);
  uint32_t free_before = FAT_GetFreeSectors(0x00);
  HandleHeader* h = FAT_Open(0x00, "GIVENUP", 0x42);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> data = Pattern(20000, 1);
  // 20000 bytes need 40 clusters of 512, which the free count must regain.
  ASSERT_EQ(FAT_Write(h, data.data(), 20000), 20000u);
  EXPECT_TRUE(FatAbandon(h));
  EXPECT_EQ(SystemHandles().count, 0u);
  EXPECT_EQ(FAT_Close(h), 0);
  ASSERT_TRUE(FatCacheFlush(0x00, false));
  EXPECT_EQ(FAT_GetFreeSectors(0x00), free_before);
  // A file created by the handle never reached the directory.
  EXPECT_FALSE(FAT_FileExists(0x00, "GIVENUP", nullptr));
  EXPECT_TRUE(Mdir(image, 0).empty());
  HandleHeader* watch = FAT_RegisterEvent(0x00, nullptr, FAT_EVENT_FILE_CHANGED);
  // An event handle is refused and stays registered, so unregistering it below still succeeds.
  EXPECT_FALSE(FatAbandon(watch));
  EXPECT_FALSE(FatAbandon(nullptr));
  EXPECT_TRUE(FAT_UnRegisterEvent(watch));
  std::string report;
  EXPECT_EQ(Fsck(image, 0, &report), 0) << report;
}

TEST_F(LifecycleTest, NothingIsDumpedBeforeStart) {
  char text[64] = "untouched";
  char* at = text;
  // Boot is not called in this test; the text must stay as it was.
  DumpOpenFiles(&at, text + sizeof(text) - 1);
  EXPECT_STREQ(text, "untouched");
}

}  // namespace
}  // namespace storage_test
