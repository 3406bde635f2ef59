// Volumes written by other systems: entries the loader does not own (hidden files, directories,
// long names, names held twice) are left intact, and names are checked before anything goes.
// Deleting an open file and failing a copy leave a consistent volume.
#include <string.h>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

// Set-up builds a diskette image but does not boot. Each test first prepares the image with host
// tools or by editing its bytes, and only then boots, so the loader sees the finished volume.
class ForeignTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    DiskShape shape;
    shape.floppy = true;
    image_ = MakeImage(shape, Dir() + "/f.img");
  }
  // Joins command, image and args_ into one shell line, such as mmd -i image ::SUB. It reads
  // args_, so it has to be called through Run, which sets it.
  void Mtools(const std::string& command) {
    std::string out;
    ASSERT_EQ(Shell(command + " -i " + Quote(image_) + " " + args_, &out), 0) << command << "\n" << out;
  }
  void Run(const std::string& command, const std::string& args) {
    args_ = args;
    Mtools(command);
  }
  // Entries of the diskette's root directory (224 from sector 19) whose name is name11 in any case,
  // read from the image itself; deleted ones left out.
  uint32_t EntriesNamed(const char* name11) {
    std::vector<uint8_t> raw = ReadHostFile(image_);
    uint32_t n = 0;
    for (uint32_t i = 0; i < 224; ++i) {
      // Entry i starts at byte 19 * 512 + 32 * i, so the first is at 9728. A first byte of 0 ends
      // the directory, 0xE5 marks a deleted entry, and attribute 0x0F marks a piece of a long
      // name. The 11 bytes are compared as stored, space-padded and without a dot.
      const uint8_t* e = raw.data() + 19 * 512 + 32 * i;
      if (e[0] == 0) break;
      if (e[0] != 0xE5 && e[11] != 0x0F && strncasecmp(reinterpret_cast<const char*>(e), name11, 11) == 0) ++n;
    }
    return n;
  }
  void ExpectFsckClean() {
    std::string report;
    EXPECT_EQ(Fsck(image_, 0, &report), 0) << report;
  }
  std::string image_, args_;
};

// Hidden files and directories still occupy their names. Opens that may create answer that the
// file exists, while a plain write open of the hidden file answers not found. The directory is
// refused as existing with each flag set tried.
TEST_F(ForeignTest, HiddenFilesAndDirectoriesAreNeverWrittenThrough) {
  ASSERT_TRUE(McopyIn(image_, 0, "HID.TXT", Bytes("hidden")));
  Run("mattrib", "+h ::HID.TXT");
  Run("mmd", "::SUB");
  ASSERT_TRUE(McopyIn(image_, 0, "SUB/IN.TXT", Bytes("inside")));
  Boot(0x00, image_);
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t error;
  } cases[] = {
      {"hid.txt", 0x42, ERR_FILE_EXISTS}, {"hid.txt", 0x06, ERR_FILE_EXISTS}, {"hid.txt", 0x70, ERR_FILE_EXISTS},
      {"hid.txt", 0x02, ERR_FILE_NOT_FOUND}, {"sub", 0x02, ERR_FILE_EXISTS},   {"sub", 0x10, ERR_FILE_EXISTS},
      {"sub", 0x70, ERR_FILE_EXISTS},        {"sub", 0x42, ERR_FILE_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " flags " << std::hex << c.flags);
    SetLastError(0);
    EXPECT_EQ(FAT_Open(0x00, c.name, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_FALSE(FAT_Delete(0x00, "SUB"));
  EXPECT_EQ(GetLastError(), ERR_FILE_EXISTS);
  EXPECT_FALSE(FAT_Delete(0x00, "HID.TXT"));
  EXPECT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(FAT_Rename(0x00, "SUB", "OTHER"));
  EXPECT_FALSE(FAT_Rename(0x00, "HID.TXT", "OTHER"));
  // The target comes first: this copies the directory onto the hidden file, so both names are
  // unusable.
  EXPECT_FALSE(FAT_Copy(0x00, "HID.TXT", 0x00, "SUB"));
  // A normal file makes the next refusals depend on the hidden target alone, since the source is
  // now acceptable.
  ASSERT_TRUE(PutFile(0x00, "PLAIN.TXT", Bytes("plain")));
  SetLastError(0);
  EXPECT_FALSE(FAT_Rename(0x00, "PLAIN.TXT", "hid.txt"));
  EXPECT_EQ(GetLastError(), ERR_FILE_EXISTS);
  EXPECT_FALSE(FAT_Copy(0x00, "HID.TXT", 0x00, "PLAIN.TXT"));
  // One entry each: no second entry was created beside the hidden file or the directory.
  EXPECT_EQ(EntriesNamed("HID     TXT"), 1u);
  EXPECT_EQ(EntriesNamed("SUB        "), 1u);
  // Both are still what the other system wrote.
  std::vector<uint8_t> data;
  ASSERT_TRUE(McopyOut(image_, 0, "HID.TXT", &data));
  EXPECT_EQ(data, Bytes("hidden"));
  ASSERT_TRUE(McopyOut(image_, 0, "SUB/IN.TXT", &data));
  EXPECT_EQ(data, Bytes("inside"));
  ExpectFsckClean();
}

TEST_F(ForeignTest, DeleteAndRenameTakeALongNameWithThem) {
  std::string out;
  WriteHostFile(Dir() + "/long.txt", Bytes("a long name"));
  for (const char* name : {"A long file name.txt", "Another long name.txt"}) {
    // The variable is removed for this call because it keeps mtools from storing long names, and
    // the test needs them.
    ASSERT_EQ(Shell("env -u MTOOLS_NO_VFAT mcopy -i " + Quote(image_) + " " + Quote(Dir() + "/long.txt") + " " +
                        Quote(std::string("::") + name),
                    &out),
              0)
        << out;
  }
  Boot(0x00, image_);
  // The short aliases drop the spaces, keep six letters and add ~1, so "A long file name.txt" is
  // found as ALONGF~1.TXT.
  ASSERT_TRUE(FAT_Delete(0x00, "ALONGF~1.TXT"));
  ASSERT_TRUE(FAT_Rename(0x00, "ANOTHE~1.TXT", "SHORT.TXT"));
  ExpectFsckClean();
  Shell("env -u MTOOLS_NO_VFAT mdir -b -i " + Quote(image_) + " ::", &out, false);
  // Long-name pieces left behind would show up in fsck or as an old name here. The renamed file
  // must be listed by its short name alone.
  EXPECT_EQ(out, "::/SHORT.TXT\n");
}

TEST_F(ForeignTest, ANameHeldTwiceIsOnlyRead) {
  ASSERT_TRUE(McopyIn(image_, 0, "FWLDR.CFG", Bytes("upper")));
  ASSERT_TRUE(McopyIn(image_, 0, "TWIN.CFG", Bytes("lower")));
  // Another system's lower-case twin: the second entry's short name in small letters.
  std::vector<uint8_t> raw = ReadHostFile(image_);
  uint8_t* root = raw.data() + 19 * 512;
  // The patch relies on TWIN.CFG being the second 32-byte root entry; the check stops the test if
  // mtools placed it elsewhere.
  ASSERT_EQ(memcmp(root + 32, "TWIN    CFG", 11), 0);
  memcpy(root + 32, "fwldr   cfg", 11);
  WriteHostFile(image_, raw);
  Boot(0x00, image_);
  std::vector<uint8_t> data;
  // Both entries match without regard to case, and reading takes the first one, which holds
  // "upper".
  ASSERT_TRUE(GetFile(0x00, "fwldr.cfg", &data));
  EXPECT_EQ(data, Bytes("upper"));
  // With two matches it is unclear which file a change would hit, so write access, creation and
  // replacement are refused.
  for (uint32_t flags : {0x02u, 0x10u, 0x42u, 0x70u}) {
    SetLastError(0);
    EXPECT_EQ(FAT_Open(0x00, "FWLDR.CFG", flags), nullptr) << flags;
    EXPECT_EQ(GetLastError(), ERR_FILE_EXISTS);
  }
  EXPECT_FALSE(FAT_Delete(0x00, "fwldr.cfg"));
  EXPECT_EQ(GetLastError(), ERR_FILE_EXISTS);
  EXPECT_FALSE(FAT_Rename(0x00, "fwldr.cfg", "NEW.CFG"));
  EXPECT_EQ(EntriesNamed("FWLDR   CFG"), 2u);
  std::vector<uint8_t> after = ReadHostFile(image_);
  // Compares the whole image, so even a changed directory field or FAT entry would fail.
  EXPECT_TRUE(after == raw) << "the image changed";
}

TEST_F(ForeignTest, ReplaceChecksTheNewNameBeforeTheOldFileGoes) {
  // Another system's name that the loader finds but could not create.
  ASSERT_TRUE(McopyIn(image_, 0, "AB.TXT", Bytes("keep me")));
  std::vector<uint8_t> raw = ReadHostFile(image_);
  ASSERT_EQ(memcmp(raw.data() + 19 * 512, "AB      TXT", 11), 0);
  // Only the 11 name bytes change; size and first cluster still lead to "keep me". A plus sign is
  // not valid in a short name.
  memcpy(raw.data() + 19 * 512, "A+B     TXT", 11);
  WriteHostFile(image_, raw);
  Boot(0x00, image_);
  // Confirms that the lookup finds the file, so the refusal below comes from the name check and
  // not from a failed search.
  ASSERT_TRUE(FAT_FileExists(0x00, "a+b.txt", nullptr));
  SetLastError(0);
  EXPECT_EQ(FAT_Open(0x00, "a+b.txt", 0x70), nullptr);
  EXPECT_EQ(GetLastError(), ERR_INVALID_FILENAME);
  std::vector<uint8_t> data;
  ASSERT_TRUE(McopyOut(image_, 0, "A+B.TXT", &data));
  // Had the old file been removed before the name was checked, its content would be lost with no
  // replacement.
  EXPECT_EQ(data, Bytes("keep me"));
  ExpectFsckClean();
}

TEST_F(ForeignTest, DeletingAFileOpenForWritingLeavesAConsistentVolume) {
  ASSERT_TRUE(McopyIn(image_, 0, "LOG.TXT", Pattern(3000, 1)));
  ASSERT_TRUE(McopyIn(image_, 0, "OTHER.TXT", Pattern(2000, 2)));
  Boot(0x00, image_);
  uint32_t free_before = FAT_GetFreeSectors(0x00);
  HandleHeader* h = FAT_Open(0x00, "LOG.TXT", 0x4A);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> more = Pattern(9000, 3);
  // Grows the file from 3000 to 12000 bytes, so the delete has to release clusters added through
  // the open handle too.
  ASSERT_EQ(FAT_Write(h, more.data(), 9000), 9000u);
  ASSERT_TRUE(FAT_Delete(0x00, "LOG.TXT"));
  // The handle writes nothing more; its close brings nothing back.
  SetLastError(0);
  EXPECT_EQ(FAT_Write(h, more.data(), 100), 0u);
  EXPECT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(FAT_Close(h));
  EXPECT_FALSE(FAT_FileExists(0x00, "LOG.TXT", nullptr));
  // The free count was taken while the 3000-byte file was in place. It used six 512-byte sectors
  // (3000 / 512 rounded up), and those come back together with whatever the append took.
  EXPECT_EQ(FAT_GetFreeSectors(0x00), free_before + 6);
  // As large as the deleted file had become, so it can reuse the freed clusters. OTHER.TXT must
  // come through unchanged.
  ASSERT_TRUE(PutFile(0x00, "NEXT.TXT", Pattern(12000, 4)));
  std::vector<uint8_t> data;
  ASSERT_TRUE(McopyOut(image_, 0, "OTHER.TXT", &data));
  EXPECT_EQ(data, Pattern(2000, 2));
  ExpectFsckClean();
}

TEST_F(ForeignTest, AFailedCopyLeavesNoTargetAndCanBeRetried) {
  ASSERT_TRUE(McopyIn(image_, 0, "SRC.BIN", Pattern(20000, 5)));
  Boot(0x00, image_);
  SimDiskFault fault;
  fault.service = 0x03;
  fault.nth = 2;
  fault.times = 0;
  // Armed after Boot and cleared before the checks, so the fault affects the copy alone.
  SimDiskSetFault(0x00, fault);
  EXPECT_FALSE(FAT_Copy(0x00, "DST.BIN", 0x00, "SRC.BIN"));
  SimDiskClearFaults(0x00);
  EXPECT_FALSE(FAT_FileExists(0x00, "DST.BIN", nullptr));
  // The host listing confirms that the half-made target is gone from the disk, not just from the
  // loader's view.
  EXPECT_EQ(Mdir(image_, 0), std::vector<std::string>{"SRC.BIN"});
  ASSERT_TRUE(FAT_Copy(0x00, "DST.BIN", 0x00, "SRC.BIN"));
  std::vector<uint8_t> data;
  ASSERT_TRUE(McopyOut(image_, 0, "DST.BIN", &data));
  EXPECT_EQ(data, Pattern(20000, 5));
  // Clusters that the failed attempt took and did not release would be reported here.
  ExpectFsckClean();
}

}  // namespace
}  // namespace storage_test
