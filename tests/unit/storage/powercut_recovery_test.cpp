// The editor's side of power cuts and failing disks: what its load makes of a NAME.$$$ that a save
// of an earlier editor left, and a save under write faults, which leaves the old or the new file.
#include <string>
#include <vector>

#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "tests/unit/storage/powercut_modules.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

constexpr uint32_t kUserPoolStart = 0x05000000;
constexpr uint32_t kUserPoolLength = 0x02000000;

std::vector<uint8_t> Lines(uint32_t bytes, uint32_t seed) {
  std::string t;
  for (uint32_t i = 0; t.size() < bytes; ++i) t += "line " + std::to_string(seed * 1000 + i) + " of the text\r\n";
  return Bytes(t);
}

class EditorFiles : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(PoolInit(UserPool(), kUserPoolStart, kUserPoolLength), 1);
    DiskShape floppy;
    floppy.floppy = true;
    base_ = MakeImage(floppy, Dir() + "/base.img");
    image_ = Dir() + "/disk.img";
  }
  // A fresh diskette with these files, booted.
  void Start(const std::vector<std::pair<const char*, std::vector<uint8_t>>>& files) {
    StorageReset();
    SimDiskDetachAll();
    ASSERT_EQ(Shell("cp " + Quote(base_) + " " + Quote(image_)), 0);
    for (const auto& f : files) ASSERT_TRUE(McopyIn(image_, 0, f.first, f.second));
    Boot(0x00, image_);
  }
  bool Has(const char* name) { return FAT_FileExists(0x00, name, nullptr) != 0; }
  std::vector<uint8_t> Read(const char* name) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(McopyOut(image_, 0, name, &data)) << name;
    return data;
  }
  // fsck: clean, or at worst lost clusters.
  void ExpectFsckHarmless() {
    std::string report;
    if (Fsck(image_, 0, &report) == 0) return;
    for (const std::string& line : FsckComplaints(report)) EXPECT_TRUE(FsckLineHarmlessAfterCut(line)) << line;
  }
  std::string base_, image_;
};

TEST_F(EditorFiles, LoadTakesUpOrDropsTheTemporaryFile) {
  const std::vector<uint8_t> old = Lines(3000, 1), saved = Lines(5000, 2), half = Lines(700, 3);
  const std::vector<uint8_t> garbage = {0xff, 0x00, 0x13, 0x37};
  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;  // null: no EDIT.CFG
    const std::vector<uint8_t>* temp;  // null: no EDIT.$$$
    int load;                          // 0 loaded, 1 a new text
    const std::vector<uint8_t>* text;  // what the editor holds and EDIT.CFG holds after the load
  };
  const std::vector<uint8_t> none;
  const Case cases[] = {
      {"the file only", &old, nullptr, 0, &old},
      // An earlier editor deleted the file only once its temporary file was written whole.
      {"the temporary only: it becomes the file", nullptr, &saved, 0, &saved},
      {"both, the temporary complete: the file stays", &old, &saved, 0, &old},
      {"both, the temporary cut short", &old, &half, 0, &old},
      {"both, the temporary garbage", &old, &garbage, 0, &old},
      {"neither: a new text", nullptr, nullptr, 1, &none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<const char*, std::vector<uint8_t>>> files;
    if (c.file) files.push_back({"EDIT.CFG", *c.file});
    if (c.temp) files.push_back({"EDIT.$$$", *c.temp});
    Start(files);
    std::vector<uint8_t> text;
    EXPECT_EQ(EditorLoadText("edit.cfg", &text), c.load);
    EXPECT_TRUE(text == *c.text) << "the editor holds " << text.size() << " bytes";
    EXPECT_FALSE(Has("EDIT.$$$")) << "the temporary file is left";
    EXPECT_EQ(Has("EDIT.CFG"), c.load == 0);
    if (c.load == 0) {
      EXPECT_TRUE(Read("EDIT.CFG") == *c.text);
    }
    ExpectFsckHarmless();
  }
}

TEST_F(EditorFiles, ASaveUnderWriteFaultsLeavesTheOldOrTheNewFileWhole) {
  const std::vector<uint8_t> old = Lines(20000, 4), saved = Lines(26000, 5);
  // Of the disk writes from the save on, the nth and the times - 1 after it fail (times 0: all).
  struct Fault {
    uint32_t nth, times;
  };
  std::vector<Fault> faults;
  for (uint32_t nth : {1u, 2u, 3u, 5u, 8u, 12u})
    for (uint32_t times : {1u, 2u, 3u, 4u, 6u, 7u, 9u, 0u}) faults.push_back({nth, times});
  int kept = 0, written = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE("write " + std::to_string(f.nth) + " fails, " + std::to_string(f.times) + " times");
    Start({{"EDIT.CFG", old}});
    SimDiskFault fault;
    fault.service = 0x03;
    fault.nth = f.nth;
    fault.times = f.times;
    SimDiskSetFault(0x00, fault);
    const char* message = EditorReplaceText("edit.cfg", saved);
    Restart(0x00);
    // Failure reported: the old file; success: the new one. Never part of either.
    std::vector<uint8_t> now = Read("EDIT.CFG");
    EXPECT_TRUE(now == (message ? old : saved)) << (message ? message : "saved") << ": " << now.size() << " bytes";
    EXPECT_FALSE(Has("EDIT.$$$"));
    ExpectFsckHarmless();
    (message ? kept : written) += 1;
  }
  // The faults reach both outcomes: some saves get through after a failed write, some do not.
  EXPECT_GT(kept, 0);
  EXPECT_GT(written, 0);
}

TEST_F(EditorFiles, ASaveWithoutRoomForBothFilesWritesNothing) {
  // The old file stays until the new one is closed: a diskette with room for one copy refuses the
  // save before it writes, instead of replacing the file with the part that fitted.
  const std::vector<uint8_t> old = Lines(760 * 1024, 6);
  std::vector<uint8_t> saved = old;
  saved[10] = '!';
  Start({{"EDIT.CFG", old}});
  SimDiskResetCounters();
  const char* message = EditorReplaceText("edit.cfg", saved);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "Not enough disk space; the file is unchanged");
  EXPECT_EQ(SimDiskSectorsWritten(0x00), 0u);
  Restart(0x00);
  EXPECT_TRUE(Read("EDIT.CFG") == old);
  // With the room there, the same save goes through.
  Start({{"EDIT.CFG", Lines(500 * 1024, 7)}});
  EXPECT_EQ(EditorReplaceText("edit.cfg", saved), nullptr);
  Restart(0x00);
  EXPECT_TRUE(Read("EDIT.CFG") == saved);
  ExpectFsckHarmless();
}

}  // namespace
}  // namespace storage_test
