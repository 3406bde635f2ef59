// The editor's file on a failing disk and after power cuts: what its load makes of a NAME.$$$ that a
// save of an earlier editor left, a save under write faults (the old or the new file, whole), and a
// save without room for both files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "editor.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/host_shell.h"
#include "tests/unit/machine.h"

namespace {

constexpr uint8_t kDrive = 0x80;

std::string Lines(uint32_t bytes, uint32_t seed) {
  std::string t;
  for (uint32_t i = 0; t.size() < bytes; ++i) t += "line " + std::to_string(seed * 1000 + i) + " of the text\r\n";
  return t;
}

std::string TextOf(const Buffer& b) {
  std::string s;
  for (uint32_t i = 0; i < b.count; ++i) {
    s.append(b.lines[i].text ? b.lines[i].text : "", b.lines[i].length);
    s += b.lines[i].end == kEndCrLf ? "\r\n" : b.lines[i].end == kEndLf ? "\n" : "";
  }
  return s;
}

class EditorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/editfile_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    image_ = dir_ + "/disk.img";
  }
  void TearDown() override {
    StorageReset();
    SimDiskDetachAll();
    Shell("rm -rf " + Quote(dir_));
  }
  // A fresh FAT12 volume on the boot drive with these files (written by mtools): 8 cylinders of 16
  // heads and 63 sectors, so that every sector is within the disk's geometry.
  void Start(const std::vector<std::pair<std::string, std::string>>& files, uint32_t kib = 8 * 16 * 63 / 2) {
    StartPlatform();
    StorageReset();
    SimDiskDetachAll();
    SimDiskResetDevices();
    ASSERT_EQ(PoolInit(KernelPool(), 0x01000000, 0x01000000), 1);
    ASSERT_EQ(PoolInit(UserPool(), 0x02000000, 0x04000000), 1);
    ASSERT_EQ(Shell("rm -f " + Quote(image_) + " && truncate -s " + std::to_string(kib) + "K " + Quote(image_) +
                    " && mkfs.fat -F 12 " + Quote(image_)),
              0);
    for (const auto& f : files) {
      std::string host = dir_ + "/in";
      std::ofstream(host, std::ios::binary | std::ios::trunc) << f.second;
      ASSERT_EQ(Shell("mcopy -o -i " + Quote(image_) + " " + Quote(host) + " ::" + Quote(f.first)), 0) << f.first;
    }
    ASSERT_TRUE(SimDiskAttachFile(kDrive, image_));
    Restart();
  }
  void Restart() {
    StorageReset();
    HandleListInit();
    SimDiskClearFaults(kDrive);
    SimDiskResetDevices();
    DiskProbe();
    StorageInit(kDrive);
  }
  bool Has(const char* name) { return FAT_FileExists(0xFF, name, nullptr) != 0; }
  // The file as mtools reads it; "<none>" when it finds none.
  std::string Mtype(const char* name) {
    std::string out;
    if (Shell("mtype -i " + Quote(image_) + " ::" + Quote(name), &out, false) != 0) return "<none>";
    return out;
  }
  // fsck: clean, or at worst clusters that no file names.
  void ExpectFsckHarmless() {
    std::string report;
    if (FsckVolume(image_, 0, "", &report) == 0) return;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(FsckLineHarmlessAfterCut(line)) << report;
  }
  // Load, replace the text, save: the editor's message, null when saved.
  const char* Save(const std::string& text) {
    Buffer b;
    EXPECT_TRUE(BufferInit(&b));
    LoadResult loaded = EditorLoad(&b, "edit.cfg");
    EXPECT_TRUE(loaded == kLoaded || loaded == kLoadedNew);
    BufferFree(&b);
    EXPECT_TRUE(BufferInit(&b));
    EXPECT_TRUE(BufferAppendBytes(&b, text.data(), static_cast<uint32_t>(text.size())));
    EXPECT_TRUE(BufferFinishLoad(&b));
    b.changed = true;  // as an edit leaves it
    const char* message = EditorSave(&b, "edit.cfg");
    EXPECT_EQ(b.changed, message != nullptr) << "the text counts as saved only when it is";
    BufferFree(&b);
    return message;
  }
  std::string dir_, image_;
};

TEST_F(EditorFile, LoadTakesUpOrDropsTheTemporaryFile) {
  const std::string old = Lines(3000, 1), saved = Lines(5000, 2), half = Lines(700, 3);
  const std::string garbage("\xff\x00\x13\x37", 4);
  struct Case {
    const char* what;
    const std::string* file;  // null: no EDIT.CFG
    const std::string* temp;  // null: no EDIT.$$$
    LoadResult load;
    std::string text;  // what the editor holds, and EDIT.CFG after the load
  };
  const Case cases[] = {
      {"the file only", &old, nullptr, kLoaded, old},
      // An earlier editor deleted the file only once its temporary file had gone in whole.
      {"the temporary only: it becomes the file", nullptr, &saved, kLoaded, saved},
      {"both, the temporary complete: the file stays", &old, &saved, kLoaded, old},
      {"both, the temporary cut short", &old, &half, kLoaded, old},
      {"both, the temporary garbage", &old, &garbage, kLoaded, old},
      {"neither: a new text", nullptr, nullptr, kLoadedNew, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> files;
    if (c.file) files.push_back({"EDIT.CFG", *c.file});
    if (c.temp) files.push_back({"EDIT.$$$", *c.temp});
    Start(files);
    Buffer b;
    ASSERT_TRUE(BufferInit(&b));
    EXPECT_EQ(EditorLoad(&b, "edit.cfg"), c.load);
    EXPECT_TRUE(TextOf(b) == c.text) << TextOf(b).size() << " bytes";
    BufferFree(&b);
    EXPECT_FALSE(Has("EDIT.$$$")) << "the temporary file is left";
    EXPECT_TRUE(Mtype("EDIT.CFG") == (c.load == kLoaded ? c.text : "<none>"));
    ExpectFsckHarmless();
  }
}

TEST_F(EditorFile, ASaveUnderWriteFaultsLeavesTheOldOrTheNewFileWhole) {
  const std::string old = Lines(20000, 4), saved = Lines(26000, 5);
  // Of the disk writes from the save on, the nth and the times - 1 after it fail (times 0: all). The
  // disk layer tries a sector three times, and a write that gets nowhere is tried again, so runs of
  // six or seven failures end a write early and then let its close through.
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
    SimDiskSetFault(kDrive, fault);
    const char* message = Save(saved);
    Restart();
    // Failure reported: the old file; success: the new one. Never part of either.
    std::string now = Mtype("EDIT.CFG");
    EXPECT_TRUE(now == (message ? old : saved)) << (message ? message : "saved") << ": " << now.size() << " bytes";
    EXPECT_FALSE(Has("EDIT.$$$"));
    ExpectFsckHarmless();
    (message ? kept : written) += 1;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(written, 0);
}

TEST_F(EditorFile, ASaveWithoutRoomForBothFilesWritesNothing) {
  // The old file stays until the new one is closed: a volume with room for one copy refuses the
  // save before it writes, instead of replacing the file with the part that fitted.
  const std::string old = Lines(2200 * 1024, 6);
  std::string saved = old;
  saved[10] = '!';
  Start({{"EDIT.CFG", old}});
  SimDiskResetCounters();
  EXPECT_STREQ(Save(saved), "Not enough disk space; the file is unchanged");
  EXPECT_EQ(SimDiskSectorsWritten(kDrive), 0u);
  Restart();
  EXPECT_TRUE(Mtype("EDIT.CFG") == old);
  // With the room there, the same save goes through.
  Start({{"EDIT.CFG", Lines(1000 * 1024, 7)}});
  const char* message = Save(saved);
  EXPECT_EQ(message, nullptr) << message;
  Restart();
  EXPECT_TRUE(Mtype("EDIT.CFG") == saved);
  ExpectFsckHarmless();
}

}  // namespace
