// File handles and I/O against images made by mkfs.fat, checked with mtools and fsck.fat.
#include <string.h>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

// One parameter of the suite: the shape the image is built with, the drive number it boots from,
// and a label that becomes part of the test name.
struct Layout {
  const char* label;
  DiskShape shape;
  uint8_t drive;
};

Layout FloppyLayout() {
  Layout l{"floppy", {}, 0x00};
  l.shape.floppy = true;
  return l;
}
// The partition type follows the FAT width: 0x01 for 12 bits, 0x06 for other widths. The label is
// kept as a bare pointer, so it must outlive the tests, as the literals in AllLayouts do.
Layout HardDisk(const char* label, uint32_t lba, int bits, uint32_t sectors, uint32_t spc = 0) {
  Layout l{label, {}, 0x80};
  l.shape.sectors = sectors;
  l.shape.partition_lba = lba;
  l.shape.fat_bits = bits;
  l.shape.sectors_per_cluster = spc;
  l.shape.partition_type = bits == 12 ? 0x01 : 0x06;
  return l;
}
// Hard disk drive number, but no partition fields set, so they keep the defaults of DiskShape.
// 1008 * 40 gives 40320 sectors; at 4 per cluster that is at most 10080 clusters, more than FAT12
// can number, so a 16-bit FAT fits.
Layout Superfloppy() {
  Layout l{"superfloppy", {}, 0x80};
  l.shape.sectors = 1008 * 40;
  l.shape.fat_bits = 16;
  l.shape.sectors_per_cluster = 4;
  return l;
}

// Labels must stay distinct, because googletest rejects duplicate names in one suite. The two
// partitioned FAT16 entries share a sector count and differ in start and cluster setting.
std::vector<Layout> AllLayouts() {
  return {FloppyLayout(), HardDisk("fat12-lba63", 63, 12, 1008 * 12), HardDisk("fat16-lba2048", 2048, 16, 1008 * 40),
          HardDisk("fat16-lba63", 63, 16, 1008 * 40, 2), Superfloppy()};
}

// googletest finds this overload through the namespace of Layout and prints the label on failure
// instead of a dump of the struct's bytes.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.label; }

// Boots the loader from a fresh image for each test and layout. Tests change files through the
// FAT_ calls and then compare with what host tools read from the same image_; lba_ tells those
// tools where the file system starts inside it.
class FileTest : public StorageTest, public ::testing::WithParamInterface<Layout> {
 protected:
  // The base set-up runs first, and the image must exist before Boot is given its path.
  void SetUp() override {
    StorageTest::SetUp();
    image_ = MakeImage(GetParam().shape, Dir() + "/disk.img");
    Boot(GetParam().drive, image_);
    drive_ = GetParam().drive;
    lba_ = GetParam().shape.partition_lba;
  }
  // Both conditions count: a zero exit status and a report without complaints. The report is
  // printed with either failure.
  void ExpectFsckClean() {
    std::string report;
    int rc = Fsck(image_, lba_, &report);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_TRUE(FsckComplaints(report).empty()) << report;
  }
  // Reads the image from outside the loader, so data still held in an open handle's buffer would
  // not show; close the file first. A failed ASSERT_TRUE leaves this helper, not the calling test.
  void ExpectMtoolsSees(const char* name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(McopyOut(image_, lba_, name, &got)) << name;
    EXPECT_EQ(got, data) << name;
  }
  // Taken from the volume itself, since the layouts differ in cluster size and the boundary tests
  // must hit the real edge.
  uint32_t ClusterSize() { return ClusterBytes(VolumeOf(drive_)); }

  std::string image_;
  uint8_t drive_ = 0;
  uint32_t lba_ = 0;
};

// The lengths sit around the cluster edge: nothing, one byte, exactly one cluster, one byte more,
// then two files that need longer chains.
TEST_P(FileTest, WritesReadBackThroughMtoolsAndPassFsck) {
  uint32_t cs = ClusterSize();
  struct Case {
    const char* name;
    uint32_t length;
  } cases[] = {{"EMPTY.TXT", 0}, {"ONE.BIN", 1}, {"CLUSTER.BIN", cs}, {"CLPLUS.BIN", cs + 1},
               {"TRACKS.BIN", 40000}, {"big.dat", 150000}};
  // The whole set is written before the first read back, so a later file that overwrites an
  // earlier one is caught. The length doubles as the second Pattern argument, which lets the check
  // rebuild the same bytes.
  for (const Case& c : cases) {
    ASSERT_TRUE(PutFile(drive_, c.name, Pattern(c.length, c.length))) << c.name;
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> back;
    ASSERT_TRUE(GetFile(drive_, c.name, &back)) << c.name;
    EXPECT_EQ(back, Pattern(c.length, c.length)) << c.name;
    // The host tool is asked for the upper-case name; of these cases only big.dat changes.
    std::string upper = c.name;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    ExpectMtoolsSees(upper.c_str(), Pattern(c.length, c.length));
  }
  ExpectFsckClean();
}

TEST_P(FileTest, ReadsWhatMtoolsWrote) {
  std::vector<uint8_t> data = Pattern(70000, 7);
  ASSERT_TRUE(McopyIn(image_, lba_, "MT.BIN", data));
  ASSERT_TRUE(McopyIn(image_, lba_, "EMPTY", {}));
  // McopyIn altered the image behind the running loader, so the loader starts again before it
  // looks for the new files.
  Restart(drive_);
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(drive_, "mt.bin", &back));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(GetFile(drive_, "EMPTY", &back));
  EXPECT_TRUE(back.empty());
  // An mtools empty file has no cluster; appending gives it one.
  ASSERT_TRUE(PutFile(drive_, "EMPTY", Bytes("tail"), FAT_OPEN_WRITE | FAT_OPEN_APPEND));
  ExpectMtoolsSees("EMPTY", Bytes("tail"));
  ExpectFsckClean();
}

// Follows the cluster chain through an append that begins exactly on a cluster edge, then through
// one that begins inside a cluster.
TEST_P(FileTest, AppendKeepsEarlierDataAndStartsNewClusterAtBoundary) {
  uint32_t cs = ClusterSize();
  std::vector<uint8_t> first = Pattern(cs, 1);
  ASSERT_TRUE(PutFile(drive_, "A.BIN", first));
  FatDirEntry e;
  ASSERT_TRUE(FAT_FileExists(drive_, "A.BIN", &e));
  EXPECT_EQ(e.size, cs);
  Volume* v = VolumeOf(drive_);
  // A file of exactly cs bytes must own one cluster. A chain that already had a second one here
  // would hold more than the size needs.
  EXPECT_TRUE(FatIsEndOfChain(v, FatGet(v, e.first_cluster)));

  ASSERT_TRUE(PutFile(drive_, "A.BIN", Bytes("Z"), FAT_OPEN_WRITE | FAT_OPEN_APPEND));
  // One more byte links a second cluster: first_cluster now leads to second, and second ends the
  // chain. The entry fetched before the append still serves, because the first cluster does not
  // move.
  uint16_t second = FatGet(v, e.first_cluster);
  ASSERT_TRUE(ClusterInRange(v, second));
  EXPECT_TRUE(FatIsEndOfChain(v, FatGet(v, second)));
  std::vector<uint8_t> expected = first;
  expected.push_back('Z');
  ExpectMtoolsSees("A.BIN", expected);

  // Appends inside a partly filled cluster.
  ASSERT_TRUE(PutFile(drive_, "A.BIN", Bytes("yx"), 0x4A));
  expected.push_back('y');
  expected.push_back('x');
  ExpectMtoolsSees("A.BIN", expected);
  ExpectFsckClean();
}

TEST_P(FileTest, ReplaceGivesEmptyFileWithNewCluster) {
  ASSERT_TRUE(PutFile(drive_, "R.TXT", Pattern(5000, 3)));
  FatDirEntry before;
  ASSERT_TRUE(FAT_FileExists(drive_, "R.TXT", &before));
  // 0x70 on an existing file empties it at open time, before anything is written: the size is 0
  // and a read returns nothing.
  HandleHeader* h = FAT_Open(drive_, "r.txt", 0x70);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FAT_FileSize(h), 0u);
  FileHandle* f = AsFile(h);
  // Even while empty, the replaced file owns a cluster, and it is not the one the old content
  // started in.
  EXPECT_NE(f->entry.first_cluster, 0);
  EXPECT_NE(f->entry.first_cluster, before.first_cluster);
  uint8_t byte;
  EXPECT_EQ(FAT_Read(h, &byte, 1), 0u);
  ASSERT_TRUE(FAT_Close(h));
  ExpectMtoolsSees("R.TXT", {});
  ExpectFsckClean();
  // Replacing works again on a file that is already empty, and the clusters of both rounds must
  // still add up for fsck.
  ASSERT_TRUE(PutFile(drive_, "R.TXT", Bytes("new"), 0x70));
  ExpectMtoolsSees("R.TXT", Bytes("new"));
  ExpectFsckClean();
}

// Pins the position rules on a ten-byte file: a read is cut to what is left, and a read at the end
// returns 0.
TEST_P(FileTest, ShortFileReadAndEof) {
  ASSERT_TRUE(PutFile(drive_, "TEN", Bytes("0123456789")));
  HandleHeader* h = FAT_Open(drive_, "TEN", FAT_OPEN_READ);
  ASSERT_NE(h, nullptr);
  uint8_t buffer[100];
  EXPECT_EQ(FAT_Read(h, buffer, 100), 10u);
  EXPECT_EQ(memcmp(buffer, "0123456789", 10), 0);
  EXPECT_EQ(FAT_Read(h, buffer, 100), 0u);
  EXPECT_TRUE(FAT_AtEOF(h));
  ASSERT_TRUE(FAT_Seek(h, 0));
  EXPECT_FALSE(FAT_AtEOF(h));
  EXPECT_EQ(FAT_Read(h, buffer, 4), 4u);
  uint32_t at = 0;
  ASSERT_TRUE(FAT_Tell(h, &at));
  EXPECT_EQ(at, 4u);
  SetLastError(0);
  // Offset 10 is the end of the file and 11 lies beyond it, so the seek is refused. The error code
  // is cleared first so that an older one cannot satisfy the check.
  EXPECT_FALSE(FAT_Seek(h, 11));
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  // 0xFFFFFFFF is not an ordinary offset: it means the end of the file, whatever its size, and
  // Tell then reports 10.
  ASSERT_TRUE(FAT_Seek(h, 0xFFFFFFFFu));
  ASSERT_TRUE(FAT_Tell(h, &at));
  EXPECT_EQ(at, 10u);
  EXPECT_TRUE(FAT_Close(h));
}

// A line read stops after a newline, which it returns, or at the given length, or at the end of
// the file. With length 4 the first line arrives as "abcd", and the next call goes on with "ef\n".
TEST_P(FileTest, LineReadsComeInPiecesAndNeverPastTheEnd) {
  ASSERT_TRUE(PutFile(drive_, "LINES", Bytes("abcdef\nxy\n\nlast")));
  HandleHeader* h = FAT_Open(drive_, "LINES", FAT_OPEN_READ);
  ASSERT_NE(h, nullptr);
  struct Step {
    uint32_t length;
    const char* expected;
  } steps[] = {{4, "abcd"}, {100, "ef\n"}, {100, "xy\n"}, {100, "\n"}, {2, "la"}, {100, "st"}, {100, ""}};
  for (const Step& s : steps) {
    char buffer[128] = {};
    uint32_t got = FAT_ReadS(h, buffer, s.length);
    // The string is built from the returned count, so an extra or lost byte shows up without
    // relying on a terminator.
    EXPECT_EQ(std::string(buffer, got), s.expected);
  }
  FAT_Close(h);
}

TEST_P(FileTest, LineReadAcrossBufferLoads) {
  // One-cluster buffers make every cluster a load of its own; the line spans three of them.
  uint32_t cs = ClusterSize();
  std::vector<uint8_t> data(cs * 2 + 10, 'q');
  // The newline sits at offset 2 * cs + 5, so the first read returns 2 * cs + 6 bytes including
  // it. Of the 2 * cs + 10 bytes, 4 remain, and the second read ends at the end of the file.
  data[cs * 2 + 5] = '\n';
  ASSERT_TRUE(PutFile(drive_, "LONG", data));
  HandleHeader* h = FAT_Open(drive_, "LONG", FAT_OPEN_READ | FAT_OPEN_ONE_CLUSTER);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buffer(data.size());
  EXPECT_EQ(FAT_ReadS(h, buffer.data(), static_cast<uint32_t>(buffer.size())), cs * 2 + 6);
  EXPECT_EQ(FAT_ReadS(h, buffer.data(), static_cast<uint32_t>(buffer.size())), 4u);
  FAT_Close(h);
}

// Applies the same patches to the file and to model, an in-memory copy, then compares them through
// the handle and through mtools.
TEST_P(FileTest, OverwriteInsideAndSeekToGrownEnd) {
  uint32_t cs = ClusterSize();
  std::vector<uint8_t> model = Pattern(3 * cs + 100, 9);
  ASSERT_TRUE(PutFile(drive_, "RW.BIN", model));
  HandleHeader* h = FAT_Open(drive_, "RW.BIN", FAT_OPEN_READWRITE);
  ASSERT_NE(h, nullptr);
  struct Patch {
    uint32_t at;
    uint32_t length;
  } patches[] = {{10, 5}, {cs - 2, 4}, {2 * cs, cs}, {3 * cs + 90, 40}};
  for (const Patch& p : patches) {
    std::vector<uint8_t> bytes = Pattern(p.length, p.at);
    ASSERT_TRUE(FAT_Seek(h, p.at));
    ASSERT_EQ(FAT_Write(h, bytes.data(), p.length), p.length);
    if (model.size() < p.at + p.length) model.resize(p.at + p.length);
    memcpy(model.data() + p.at, bytes.data(), p.length);
  }
  EXPECT_EQ(FAT_FileSize(h), model.size());
  // The end must be the grown one, 3 * cs + 130, although the handle has not been closed yet.
  ASSERT_TRUE(FAT_Seek(h, 0xFFFFFFFFu));
  uint32_t at;
  ASSERT_TRUE(FAT_Tell(h, &at));
  EXPECT_EQ(at, model.size());
  ASSERT_TRUE(FAT_Seek(h, 5));
  std::vector<uint8_t> back(model.size());
  // Bytes 5 to 24 include the first patch at 10 to 14, so the read has to return data written
  // earlier through the same handle.
  EXPECT_EQ(FAT_Read(h, back.data(), 20), 20u);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 20), std::vector<uint8_t>(model.begin() + 5, model.begin() + 25));
  ASSERT_TRUE(FAT_Close(h));
  ExpectMtoolsSees("RW.BIN", model);
  ExpectFsckClean();
}

// With a one-cluster buffer, reading on from offset 5 needs later clusters in the buffer that took
// the write. The changed data must be written out before it is replaced.
TEST_P(FileTest, WriteThenReadOnOneReadWriteHandleKeepsTheWrite) {
  uint32_t cs = ClusterSize();
  std::vector<uint8_t> model = Pattern(4 * cs, 4);
  ASSERT_TRUE(PutFile(drive_, "MIX", model));
  HandleHeader* h = FAT_Open(drive_, "MIX", FAT_OPEN_READWRITE | FAT_OPEN_ONE_CLUSTER);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FAT_Write(h, "hello", 5), 5u);
  memcpy(model.data(), "hello", 5);
  std::vector<uint8_t> rest(model.size());
  EXPECT_EQ(FAT_Read(h, rest.data(), 2 * cs), 2 * cs);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 2 * cs),
            std::vector<uint8_t>(model.begin() + 5, model.begin() + 5 + 2 * cs));
  ASSERT_TRUE(FAT_Close(h));
  // The read started after "hello", so this comparison is the one that proves those five bytes
  // reached the disk.
  ExpectMtoolsSees("MIX", model);
}

TEST_P(FileTest, FullVolumeWritesWhatFitsAndKeepsTheChainEnded) {
  // Counted before the file is created. A cluster taken by the open then still belongs to this
  // file's share, and the expected total stays exact.
  uint32_t free_sectors = FAT_GetFreeSectors(drive_);
  uint32_t bps = VolumeOf(drive_)->boot.bytes_per_sector;
  uint32_t capacity = free_sectors * bps;
  std::vector<uint8_t> data = Pattern(capacity + 5000, 5);
  HandleHeader* h = FAT_Open(drive_, "FULL", 0x42);
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  // Asks for 5000 bytes more than fit. The write is not refused outright: it stores what the free
  // space holds, returns that count and sets the error.
  uint32_t written = FAT_Write(h, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_DISKSPACE);
  EXPECT_EQ(written, capacity);
  ASSERT_TRUE(FAT_Close(h));
  EXPECT_EQ(FAT_GetFreeSectors(drive_), 0u);
  data.resize(written);
  ExpectMtoolsSees("FULL", data);
  ExpectFsckClean();
  SetLastError(0);
  // Creating a file needs a free cluster even before data is written, so the open itself fails on
  // a full volume.
  EXPECT_EQ(FAT_Open(drive_, "MORE", 0x42), nullptr);
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_DISKSPACE);
}

TEST_P(FileTest, SeventeenthOpenFailsWith38) {
  std::vector<HandleHeader*> handles;
  // Fills the handle table with new files F0, F1 and so on, and leaves them open so that the next
  // open finds no slot.
  for (int i = 0; i < FAT_FILE_SLOTS; ++i) {
    std::string name = "F" + std::to_string(i);
    HandleHeader* h = FAT_Open(drive_, name.c_str(), 0x42);
    ASSERT_NE(h, nullptr) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(SystemHandles().count, static_cast<uint32_t>(FAT_FILE_SLOTS));
  SetLastError(0);
  // With 16 slots the loop ends at F15, so F16 is a new name. The refusal must leave an error code
  // and also a system message.
  EXPECT_EQ(FAT_Open(drive_, "F16", 0x42), nullptr);
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_RESOURCES);
  EXPECT_NE(SysMsgText().find("Out of FILE handles"), std::string::npos);
  // CloseHandle takes the same handles as FAT_Close; afterwards the system count must be back at
  // zero.
  for (HandleHeader* h : handles) EXPECT_EQ(CloseHandle(h), 1);
  EXPECT_EQ(SystemHandles().count, 0u);
  ExpectFsckClean();
}

TEST_P(FileTest, AHandleGivenUpAfterAFailedCloseFreesItsSlot) {
  // Each round: a write that cannot reach the disk, a close that says so, the handle given up.
  for (int i = 0; i <= FAT_FILE_SLOTS; ++i) {
    SCOPED_TRACE(i);
    HandleHeader* h = FAT_Open(drive_, "LOST.TXT", 0x42);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FAT_Write(h, "data", 4), 4u);
    // The protection goes on after FAT_Write has accepted the four bytes, so the failure appears
    // at the close, where they have to reach the disk.
    SimDiskSetWriteProtect(drive_, true);
    EXPECT_EQ(FAT_Close(h), 0);
    // The failed close leaves the handle valid. CloseHandle gives it up even though its data
    // cannot be stored, and the count drops to zero.
    EXPECT_EQ(CloseHandle(h), 1);
    // Lifted again before the next round, whose open and write should meet a normal disk.
    SimDiskSetWriteProtect(drive_, false);
    EXPECT_EQ(SystemHandles().count, 0u);
  }
  ASSERT_TRUE(PutFile(drive_, "KEPT.TXT", Bytes("kept")));
  ExpectMtoolsSees("KEPT.TXT", Bytes("kept"));
  ExpectFsckClean();
}

// The reader has nothing to store, while the writer's single byte is still buffered, hence False
// and True in the dump.
TEST_P(FileTest, DumpListsOpenFilesAndUnflushedData) {
  ASSERT_TRUE(PutFile(drive_, "A.TXT", Bytes("a")));
  HandleHeader* reader = FAT_Open(drive_, "A.TXT", FAT_OPEN_READ);
  HandleHeader* writer = FAT_Open(drive_, "B.TXT", 0x42);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(FAT_Write(writer, "b", 1), 1u);
  char text[256];
  char* at = text;
  // The limit is the last byte of the array, which leaves room for the terminator.
  DumpOpenFiles(&at, text + sizeof(text) - 1);
  char expected[128];
  snprintf(expected, sizeof(expected),
           "Dump of open files:\r\nA.TXT: Drive = 0x%02x, Unflushed data = False\r\n"
           "B.TXT: Drive = 0x%02x, Unflushed data = True\r\n\r\n",
           drive_, drive_);
  EXPECT_STREQ(text, expected);
  // Eight bytes hold seven characters and the terminator, so the dump is cut after "Dump of" and
  // must not run past the limit.
  char tiny[8];
  at = tiny;
  DumpOpenFiles(&at, tiny + sizeof(tiny) - 1);
  EXPECT_STREQ(tiny, "Dump of");
  FAT_Close(reader);
  FAT_Close(writer);
}

TEST_P(FileTest, ProgressCallbackCountsStepsAndClose) {
  // Static because a lambda must capture nothing to become a plain function pointer. It outlives
  // each run, so it is emptied before the next layout uses it.
  static std::vector<uint32_t> events;
  events.clear();
  FatProgressFn record = [](uint32_t context, uint32_t event) { events.push_back(context * 10 + event); };
  ASSERT_TRUE(PutFile(drive_, "P.BIN", Pattern(1000, 1)));
  // Settings that do not fit the mode make the open return null. The refused opens must not report
  // progress either, as the exact list checked later shows.
  ProgressSpec bad = {0, 10, 10};
  EXPECT_EQ(FatOpenWithProgress(drive_, "P.BIN", FAT_OPEN_READ, record, 3, 1, &bad), nullptr);
  ProgressSpec none_mode = {0, 100, 0};
  EXPECT_EQ(FatOpenWithProgress(drive_, "P.BIN", FAT_OPEN_READ, record, 3, 4, &none_mode), nullptr);
  ProgressSpec steps = {0, 0, 4};  // steps of 250 bytes of the file's 1000
  HandleHeader* h = FatOpenWithProgress(drive_, "P.BIN", FAT_OPEN_READ, record, 3, 1, &steps);
  ASSERT_NE(h, nullptr);
  uint8_t buffer[600];
  FAT_Read(h, buffer, 600);
  // 600 bytes pass the marks at 250 and 500, so two step events arrive; context 3 and event 0 are
  // recorded as 30.
  EXPECT_EQ(events, (std::vector<uint32_t>{30, 30}));
  // Only 400 bytes are left; they pass 750 and 1000 for two more step events. The close then adds
  // event 2, recorded as 32.
  FAT_Read(h, buffer, 600);
  FAT_Close(h);
  EXPECT_EQ(events, (std::vector<uint32_t>{30, 30, 30, 30, 32}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FileTest, ::testing::ValuesIn(AllLayouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // googletest accepts letters, digits and underscores in these names, so
                           // "fat12-lba63" becomes "fat12_lba63".
                           std::string s = info.param.label;
                           for (char& c : s) {
      if (c == '-') c = '_';
    }
                           return s;
                         });

// Every open-flag rule on one volume: what exists before, the flags, and the outcome.
class OpenFlagTest : public StorageTest {};

TEST_F(OpenFlagTest, EveryRuleAndCombination) {
  DiskShape shape;
  shape.floppy = true;
  std::string image = MakeImage(shape, Dir() + "/f.img");
  Boot(0x00, image);
  // The rows encode these rules: exactly one of 0x01, 0x02 and 0x10 must be set, or the open fails
  // with 45. 0x40 creates a missing file and keeps an existing one, 0x04 creates but refuses an
  // existing one with 48, 0x20 empties an existing one, and 0x08 starts at the end. 0x26 combines
  // 0x20 with 0x04 and so replaces the file where 0x06 fails.
  struct Case {
    uint32_t flags;
    bool exists;
    uint32_t error;     // 0: the open succeeds
    bool truncated;     // the existing content is gone afterwards
    bool at_end;        // the position starts at the end
  } cases[] = {
      {0x00, true, 45, false, false},  {0x03, true, 45, false, false},  {0x05, false, 45, false, false},
      {0x09, true, 45, false, false},  {0x12, true, 45, false, false},  {0x11, true, 45, false, false},
      {0x13, true, 45, false, false},  {0x46, false, 45, false, false}, {0x0E, false, 45, false, false},
      {0x01, true, 0, false, false},   {0x01, false, 49, false, false}, {0x10, true, 0, false, false},
      {0x10, false, 49, false, false}, {0x02, true, 0, false, false},   {0x02, false, 49, false, false},
      {0x06, true, 48, false, false},  {0x06, false, 0, false, false},  {0x42, true, 0, false, false},
      {0x42, false, 0, false, false},  {0x4A, true, 0, false, true},    {0x4A, false, 0, false, true},
      {0x0A, true, 0, false, true},    {0x0A, false, 49, false, false}, {0x70, true, 0, true, false},
      {0x70, false, 0, false, false},  {0x22, true, 0, true, false},    {0x22, false, 49, false, false},
      {0x26, true, 0, true, false},    {0x26, false, 0, false, false},  {0x41, false, 0, false, false},
      {0x41, true, 0, false, false},   {0x21, true, 0, true, false},    {0x82, true, 0, false, false},
      {0x18, true, 0, false, true},    {0x14, true, 48, false, false},  {0x14, false, 0, false, false},
      {0x1A, true, 45, false, false},  {0x0C, false, 45, false, false}, {0x58, false, 0, false, true},
  };
  const std::vector<uint8_t> content = Bytes("existing content");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << (c.exists ? " existing" : " missing"));
    // Each row starts without the file. The result is ignored because in some rounds there is
    // nothing to delete.
    FAT_Delete(0x00, "T.TXT");
    if (c.exists) {
      ASSERT_TRUE(PutFile(0x00, "T.TXT", content));
    }
    SetLastError(0);
    HandleHeader* h = FAT_Open(0x00, "t.txt", c.flags);
    if (c.error) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      FatDirEntry e;
      // A refused open must neither create the file nor remove the one that was there.
      EXPECT_EQ(FAT_FileExists(0x00, "T.TXT", &e) != 0, c.exists);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // 99 matches neither possible end, 0 or 16, so a Tell that stores nothing is noticed.
    uint32_t at = 99;
    FAT_Tell(h, &at);
    uint32_t size = FAT_FileSize(h);
    // The size is 16 when existing content was kept, and 0 for a new or emptied file. For new
    // files opened at the end, both positions are 0.
    EXPECT_EQ(size, c.exists && !c.truncated ? content.size() : 0u);
    EXPECT_EQ(at, c.at_end ? size : 0u);
    EXPECT_TRUE(FAT_Close(h));
    EXPECT_TRUE(FAT_FileExists(0x00, "T.TXT", nullptr));
  }
  std::string report;
  EXPECT_EQ(Fsck(image, 0, &report), 0) << report;
}

// The 0x84 row has a bad drive and bad flags at once and must report the drive, which fixes the
// order of those two checks. Drive 0xFF passes the drive check and gets as far as the search for
// the file, like drive 0x00.
TEST_F(OpenFlagTest, ArgumentChecksInOrder) {
  DiskShape shape;
  shape.floppy = true;
  Boot(0x00, MakeImage(shape, Dir() + "/f.img"));
  struct Case {
    uint32_t drive;
    const char* name;
    uint32_t flags;
    uint32_t error;
  } cases[] = {
      {0x02, "A", 0x01, 44},  {0x7F, "A", 0x01, 44},  {0x84, "A", 0x03, 44}, {0x81, "A", 0x01, 54},
      {0x00, "A", 0x03, 45},  {0x00, nullptr, 0x01, 47}, {0x00, "A", 0x01, 49}, {0x00, "bad name", 0x42, 46},
      {0x00, ".x", 0x06, 46}, {0x00, "NINECHARS", 0x42, 46}, {0xFF, "A", 0x01, 49},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FAT_Open(c.drive, c.name, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error) << std::hex << c.drive << " " << (c.name ? c.name : "(null)") << " " << c.flags;
  }
  // A refused open must not leave a handle behind.
  EXPECT_EQ(SystemHandles().count, 0u);
}

TEST_F(OpenFlagTest, HandleChecksOnEveryFunction) {
  DiskShape shape;
  shape.floppy = true;
  Boot(0x00, MakeImage(shape, Dir() + "/f.img"));
  // A zeroed header is a readable object but not a handle, so each function has to look at its
  // contents and not just compare with null.
  HandleHeader bogus = {};
  HandleHeader* handles[] = {nullptr, &bogus};
  uint8_t buffer[4];
  uint32_t at;
  for (HandleHeader* h : handles) {
    // The code is cleared before each call, so every function must set it itself.
    SetLastError(0);
    EXPECT_EQ(FAT_Read(h, buffer, 4), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
    SetLastError(0);
    EXPECT_EQ(FAT_Write(h, buffer, 4), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
    SetLastError(0);
    EXPECT_EQ(FAT_Seek(h, 0), 0);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
    SetLastError(0);
    EXPECT_EQ(FAT_Tell(h, &at), 0);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
    SetLastError(0);
    EXPECT_EQ(FAT_AtEOF(h), 0);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
    SetLastError(0);
    EXPECT_EQ(FAT_FileSize(h), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
    SetLastError(0);
    EXPECT_EQ(FAT_Close(h), 0);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  }
  HandleHeader* h = FAT_Open(0x00, "W", 0x42);
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  EXPECT_EQ(FAT_Read(h, buffer, 4), 0u);  // no read access: 0 without a code
  EXPECT_EQ(FAT_Read(h, nullptr, 4), 0u);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  // Writing nothing also returns 0, but without an error code, so the code is what tells it from a
  // failure.
  SetLastError(0);
  EXPECT_EQ(FAT_Write(h, buffer, 0), 0u);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(FAT_Tell(h, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  EXPECT_TRUE(FAT_Close(h));
  EXPECT_EQ(FAT_Close(h), 0);  // a closed handle is no longer one
}

}  // namespace
}  // namespace storage_test
