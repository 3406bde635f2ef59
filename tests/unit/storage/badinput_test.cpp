// Damaged volumes: loops, cross-links, early ends, clusters out of range, sizes larger than their
// chains, odd root directory sizes. Every case ends in its error code, never a hang.
#include <string.h>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

class BadInputTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    DiskShape shape;
    shape.floppy = true;
    image_ = MakeImage(shape, Dir() + "/f.img");
    Boot(0x00, image_);
    ASSERT_TRUE(PutFile(0x00, "A.BIN", Pattern(3 * 512, 1)));
    ASSERT_TRUE(PutFile(0x00, "B.BIN", Pattern(2 * 512, 2)));
    ASSERT_TRUE(FAT_FileExists(0x00, "A.BIN", &a_));
    v_ = VolumeOf(0x00);
    a2_ = FatGet(v_, a_.first_cluster);
    a3_ = FatGet(v_, a2_);
  }
  // Rewrites the entry of name on disk with the given first cluster and size.
  void PatchEntry(const char* name, uint16_t first, uint32_t size) {
    FatDirEntry e;
    uint32_t index;
    ASSERT_TRUE(FindDirEntry(0x00, name, &e, &index));
    e.first_cluster = first;
    e.size = size;
    int32_t at = static_cast<int32_t>(index);
    ASSERT_TRUE(WriteDirEntry(0x00, &e, &at));
  }
  // Writes the FAT as patched and starts again from what is on disk.
  void Remount() {
    ASSERT_TRUE(FatCacheFlush(0x00, true));
    Restart(0x00);
    v_ = VolumeOf(0x00);
  }
  uint32_t ReadAll(const char* name, std::vector<uint8_t>* data, uint32_t flags = FAT_OPEN_READ) {
    HandleHeader* h = FAT_Open(0x00, name, flags);
    EXPECT_NE(h, nullptr) << name;
    if (!h) return 0;
    data->assign(FAT_FileSize(h) + 10, 0);
    uint32_t got = FAT_Read(h, data->data(), static_cast<uint32_t>(data->size()));
    EXPECT_EQ(FAT_Read(h, data->data(), 10), 0u);
    FAT_Close(h);
    return got;
  }

  std::string image_;
  FatDirEntry a_;
  Volume* v_ = nullptr;
  uint16_t a2_ = 0, a3_ = 0;
};

TEST_F(BadInputTest, LoopingChain) {
  FatSet(v_, a3_, a_.first_cluster);
  Remount();
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadAll("A.BIN", &data), 3u * 512);  // the size bounds the walk
  SetLastError(0);
  EXPECT_EQ(FindNCluster(0x00, a_.first_cluster, 0), 0);
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  SetLastError(0);
  EXPECT_FALSE(FAT_Delete(0x00, "A.BIN"));
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  EXPECT_NE(SysMsgText().find("FAT chain inconsistence (A.BIN,"), std::string::npos);
  std::vector<uint8_t> b;
  ASSERT_TRUE(GetFile(0x00, "B.BIN", &b));
  EXPECT_EQ(b, Pattern(1024, 2));
}

// A chain that loops within the file's size would give the same clusters again and again; a size
// beyond the volume's clusters would keep a reader busy for hours. Both fail to open.
TEST_F(BadInputTest, ChainsThatCannotHoldTheirSizeFailToOpen) {
  enum Loop { kNone, kThirdToSecond, kFirstToItself };
  struct Case {
    const char* what;
    Loop loop;
    uint32_t size;
  } cases[] = {{"loop within the size", kThirdToSecond, 5 * 512},
               {"1 MiB on a cluster linked to itself", kFirstToItself, 1024 * 1024},
               {"4 GiB", kNone, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PutFile(0x00, "L.BIN", Pattern(3 * 512, 7), 0x70));
    FatDirEntry e;
    ASSERT_TRUE(FAT_FileExists(0x00, "L.BIN", &e));
    uint16_t second = FatGet(v_, e.first_cluster);
    if (c.loop == kThirdToSecond) FatSet(v_, FatGet(v_, second), second);
    if (c.loop == kFirstToItself) FatSet(v_, e.first_cluster, e.first_cluster);
    PatchEntry("L.BIN", e.first_cluster, c.size);
    Remount();
    for (uint32_t flags : {0x01u, 0x10u, 0x4Au}) {
      SetLastError(0);
      EXPECT_EQ(FAT_Open(0x00, "L.BIN", flags), nullptr) << flags;
      EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
    }
    EXPECT_FALSE(FAT_Copy(0x00, "COPY.BIN", 0x00, "L.BIN"));
    EXPECT_FALSE(FAT_FileExists(0x00, "COPY.BIN", nullptr));
    EXPECT_NE(SysMsgText().find("FAT chain damaged on 0 (open)"), std::string::npos) << SysMsgText();
    FAT_Delete(0x00, "L.BIN");
  }
  std::vector<uint8_t> b;
  ASSERT_TRUE(GetFile(0x00, "B.BIN", &b));
  EXPECT_EQ(b, Pattern(1024, 2));
}

TEST_F(BadInputTest, CrossLinkedFiles) {
  PatchEntry("B.BIN", a2_, 1024);
  Remount();
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadAll("B.BIN", &data), 1024u);
  std::vector<uint8_t> a = Pattern(1536, 1);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 1024), std::vector<uint8_t>(a.begin() + 512, a.end()));
  // Deleting A stops where its chain runs into B's: B keeps every cluster.
  SetLastError(0);
  EXPECT_FALSE(FAT_Delete(0x00, "A.BIN"));
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  char line[96];
  snprintf(line, sizeof(line), "FAT chain inconsistence (A.BIN,del clst:%u->%u)", a_.first_cluster, a2_);
  EXPECT_NE(SysMsgText().find(line), std::string::npos) << SysMsgText();
  EXPECT_FALSE(FAT_FileExists(0x00, "A.BIN", nullptr));
  EXPECT_EQ(ReadAll("B.BIN", &data), 1024u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 1024), std::vector<uint8_t>(a.begin() + 512, a.end()));
  EXPECT_TRUE(FAT_Delete(0x00, "B.BIN"));
  // What is left are B's own clusters, which nothing named since the patch.
  std::string report;
  Fsck(image_, 0, &report);
  EXPECT_NE(report.find("Reclaimed 2 unused clusters"), std::string::npos) << report;
  EXPECT_NE(report.find(" 0 files, 0/"), std::string::npos) << report;
}

TEST_F(BadInputTest, ClusterNumbersOutOfRange) {
  uint16_t beyond = static_cast<uint16_t>(v_->cluster_limit + 10);
  struct Case {
    const char* what;
    uint16_t link_of_first;  // 0: unchanged
    uint16_t first;          // 0: unchanged
    uint32_t readable;
  } cases[] = {{"link past N+1", beyond, 0, 512}, {"link to cluster 1", 1, 0, 512}, {"first past N+1", 0, beyond, 0},
               {"first is 1", 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PutFile(0x00, "C.BIN", Pattern(1536, 3), 0x70));
    FatDirEntry e;
    ASSERT_TRUE(FAT_FileExists(0x00, "C.BIN", &e));
    if (c.link_of_first) {
      FatSet(v_, e.first_cluster, c.link_of_first);
    } else {
      PatchEntry("C.BIN", c.first, 1536);
    }
    Remount();
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadAll("C.BIN", &data), c.readable);
    SetLastError(0);
    EXPECT_EQ(FAT_Open(0x00, "C.BIN", FAT_OPEN_WRITE | FAT_OPEN_APPEND), nullptr);
    EXPECT_EQ(GetLastError(), ERR_INTERNAL);
    HandleHeader* h = FAT_Open(0x00, "C.BIN", FAT_OPEN_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(FAT_Seek(h, 1200));
    EXPECT_TRUE(GetLastError() == ERR_FAT_DAMAGED || GetLastError() == ERR_INVALID_PARAMS);
    FAT_Close(h);
    SetLastError(0);
    EXPECT_FALSE(FAT_Delete(0x00, "C.BIN"));
    EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  }
}

TEST_F(BadInputTest, SizeLargerThanItsChain) {
  PatchEntry("A.BIN", a_.first_cluster, 40 * 512);
  FatSet(v_, a_.first_cluster, 0xFFF);  // the chain ends after one cluster
  Remount();
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadAll("A.BIN", &data), 512u);
  HandleHeader* h = FAT_Open(0x00, "A.BIN", FAT_OPEN_READWRITE);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(FAT_Seek(h, 20 * 512));
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  ASSERT_TRUE(FAT_Seek(h, 100));
  std::vector<uint8_t> bytes(2000, 'w');
  SetLastError(0);
  EXPECT_EQ(FAT_Write(h, bytes.data(), 2000), 412u);  // up to the end of the only cluster
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  EXPECT_TRUE(FAT_Close(h));
  SetLastError(0);
  EXPECT_EQ(FAT_Open(0x00, "A.BIN", 0x4A), nullptr);
  EXPECT_EQ(GetLastError(), ERR_INTERNAL);
  EXPECT_TRUE(FAT_Delete(0x00, "A.BIN"));
}

TEST_F(BadInputTest, SizeWithoutAnyCluster) {
  PatchEntry("A.BIN", 0, 5000);
  Remount();
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadAll("A.BIN", &data), 0u);
  HandleHeader* h = FAT_Open(0x00, "A.BIN", FAT_OPEN_READ);
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  EXPECT_FALSE(FAT_Seek(h, 10));
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  FAT_Close(h);
  EXPECT_TRUE(FAT_Delete(0x00, "A.BIN"));  // nothing to free
}

TEST_F(BadInputTest, EndMarkerAsFirstCluster) {
  PatchEntry("A.BIN", 0xFF8, 1536);
  Remount();
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadAll("A.BIN", &data), 0u);
  SetLastError(0);
  EXPECT_FALSE(FAT_Delete(0x00, "A.BIN"));
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  EXPECT_NE(SysMsgText().find("(A.BIN,del clst:0->4088)"), std::string::npos) << SysMsgText();
}

class RootSizeTest : public StorageTest {};

TEST_F(RootSizeTest, HugeAndOddRootDirectories) {
  struct Case {
    uint16_t root_entries;
    bool mounts;
  } cases[] = {{16, true}, {4096, true}, {0xFFF0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_entries);
    StorageReset();
    FatBootSector b = ValidBpb(4000, 12, 4);
    b.root_entries = c.root_entries;  // 0xFFF0 entries would need more sectors than the volume has
    ASSERT_TRUE(SimDiskAttachImage(0x80, RawVolume(b, 4000)));
    DiskProbe();
    StorageInit(0x80);
    EXPECT_EQ(VolumeOf(0x80)->mounted, c.mounts);
    if (!c.mounts) continue;
    for (uint32_t i = 0; i < c.root_entries; ++i) {
      std::string name = "F" + std::to_string(i);
      ASSERT_TRUE(PutFile(0x80, name.c_str(), Bytes("x"))) << i;
      if (i == 40) break;  // enough to cross a few directory sectors
    }
    FindData d;
    HandleHeader* h = FAT_FindFirst(0x80, &d);
    ASSERT_NE(h, nullptr);
    uint32_t count = 1;
    while (FAT_FindNext(h, &d)) ++count;
    EXPECT_EQ(count, std::min<uint32_t>(c.root_entries, 41));
    FAT_Close(h);
    if (c.root_entries == 16) {
      SetLastError(0);
      EXPECT_EQ(FAT_Open(0x80, "ONE.MOR", 0x42), nullptr);
      EXPECT_EQ(GetLastError(), ERR_ROOT_DIR_FULL);
    }
  }
}

TEST_F(RootSizeTest, DiskErrorsReachTheCaller) {
  DiskShape shape;
  shape.floppy = true;
  std::string image = MakeImage(shape, Dir() + "/f.img");
  Boot(0x00, image);
  ASSERT_TRUE(PutFile(0x00, "KEEP", Pattern(5000, 5)));
  SimDiskFault fault;
  fault.times = 0;
  fault.status = 0x04;
  SimDiskSetFault(0x00, fault);
  SetLastError(0);
  EXPECT_EQ(FAT_Open(0x00, "KEEP", FAT_OPEN_READ), nullptr);
  EXPECT_EQ(GetLastError(), ERR_SECTOR_NOT_FOUND);
  EXPECT_EQ(FAT_Open(0x00, "NEW", 0x42), nullptr);  // a failed lookup never creates a second entry
  SimDiskClearFaults(0x00);
  HandleHeader* h = FAT_Open(0x00, "OUT", 0x42);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> data = Pattern(20000, 1);
  ASSERT_EQ(FAT_Write(h, data.data(), 20000), 20000u);
  SimDiskSetFault(0x00, fault);
  EXPECT_FALSE(FAT_Close(h));  // the handle stays with its data
  SimDiskClearFaults(0x00);
  EXPECT_TRUE(FAT_Close(h));
  std::vector<uint8_t> back;
  ASSERT_TRUE(McopyOut(image, 0, "OUT", &back));
  EXPECT_EQ(back, data);
  std::string report;
  EXPECT_EQ(Fsck(image, 0, &report), 0) << report;
}

}  // namespace
}  // namespace storage_test
