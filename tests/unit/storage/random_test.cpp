// Seeded randomized differential test: thousands of file operations through the loader, mirrored on
// a host directory that serves as the model. Set HLD_FAT_SEED to replay one seed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

struct RandomCase {
  const char* label;
  DiskShape shape;
  uint8_t drive;
  uint32_t seed;
  uint32_t byte_budget;  // the model never holds more, so the volume never fills
};

std::vector<RandomCase> Cases() {
  std::vector<RandomCase> cases;
  const char* env = getenv("HLD_FAT_SEED");
  std::vector<uint32_t> seeds = env ? std::vector<uint32_t>{static_cast<uint32_t>(strtoul(env, nullptr, 0))}
                                    : std::vector<uint32_t>{20091, 77};
  for (uint32_t seed : seeds) {
    RandomCase floppy{"floppy", {}, 0x00, seed, 900 * 1024};
    floppy.shape.floppy = true;
    cases.push_back(floppy);
    RandomCase disk{"fat16", {}, 0x80, seed, 3 * 1024 * 1024};
    disk.shape.sectors = 1008 * 40;
    disk.shape.partition_lba = 63;
    disk.shape.fat_bits = 16;
    disk.shape.sectors_per_cluster = 2;
    cases.push_back(disk);
  }
  return cases;
}

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.label << " seed " << c.seed; }

class RandomTest : public StorageTest, public ::testing::WithParamInterface<RandomCase> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    const RandomCase& c = GetParam();
    image_ = MakeImage(c.shape, Dir() + "/disk.img");
    Boot(c.drive, image_);
    drive_ = c.drive;
    lba_ = c.shape.partition_lba;
    model_ = Dir() + "/model/";
    mkdir(model_.c_str(), 0755);
    rng_.seed(c.seed);
  }

  uint32_t Random(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
  std::string ModelPath(const std::string& name) { return model_ + name; }
  bool InModel(const std::string& name) { return access(ModelPath(name).c_str(), F_OK) == 0; }
  std::vector<uint8_t> ModelFile(const std::string& name) { return ReadHostFile(ModelPath(name)); }
  uint32_t ModelBytes() {
    uint32_t total = 0;
    for (const std::string& n : names_) {
      struct stat st;
      if (stat(ModelPath(n).c_str(), &st) == 0) total += static_cast<uint32_t>(st.st_size);
    }
    return total;
  }
  void ModelPwrite(const std::string& name, uint32_t at, const std::vector<uint8_t>& data, bool truncate) {
    int fd = open(ModelPath(name).c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  std::vector<uint8_t> RandomData(uint32_t max) {
    std::vector<uint8_t> d(Random(max + 1));
    for (uint8_t& b : d) b = static_cast<uint8_t>(Random(4) == 0 ? '\n' : rng_());
    return d;
  }
  // Writes data in random pieces, so that pieces end inside and across buffers.
  void WriteInPieces(HandleHeader* h, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
      uint32_t piece = 1 + Random(Random(3) ? 700 : 9000);
      if (piece > data.size() - done) piece = static_cast<uint32_t>(data.size() - done);
      ASSERT_EQ(FAT_Write(h, data.data() + done, piece), piece);
      done += piece;
    }
  }
  void ExpectSame(const std::string& name) {
    std::vector<uint8_t> ours;
    ASSERT_TRUE(GetFile(drive_, name.c_str(), &ours)) << name;
    ASSERT_EQ(ours, ModelFile(name)) << name;
  }
  uint32_t Buffering() { return Random(4) == 0 ? FAT_OPEN_ONE_CLUSTER : 0; }

  void Step() {
    std::string name = names_[Random(static_cast<uint32_t>(names_.size()))];
    bool exists = InModel(name);
    bool crowded = ModelBytes() > GetParam().byte_budget;
    uint32_t op = crowded ? 5 : Random(9);
    switch (op) {
      case 0: {  // create new
        HandleHeader* h = FAT_Open(drive_, name.c_str(), FAT_OPEN_WRITE | FAT_OPEN_CREATE_NEW | Buffering());
        if (exists) {
          ASSERT_EQ(h, nullptr);
          ASSERT_EQ(GetLastError(), ERR_FILE_EXISTS);
          return;
        }
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> data = RandomData(20000);
        WriteInPieces(h, data);
        ASSERT_TRUE(FAT_Close(h));
        ModelPwrite(name, 0, data, true);
        break;
      }
      case 1:
      case 2: {  // write at an offset inside or at the end
        HandleHeader* h = FAT_Open(drive_, name.c_str(), (Random(2) ? FAT_OPEN_READWRITE : FAT_OPEN_WRITE) | Buffering());
        if (!exists) {
          ASSERT_EQ(h, nullptr);
          ASSERT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);
          return;
        }
        ASSERT_NE(h, nullptr);
        uint32_t size = FAT_FileSize(h);
        uint32_t at = Random(size + 1);
        ASSERT_TRUE(FAT_Seek(h, at));
        std::vector<uint8_t> data = RandomData(Random(2) ? 600 : 12000);
        WriteInPieces(h, data);
        ASSERT_TRUE(FAT_Close(h));
        ModelPwrite(name, at, data, false);
        break;
      }
      case 3: {  // append, creating when missing
        HandleHeader* h = FAT_Open(drive_, name.c_str(), 0x4A | Buffering());
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> data = RandomData(8000);
        WriteInPieces(h, data);
        ASSERT_TRUE(FAT_Close(h));
        uint32_t at = exists ? static_cast<uint32_t>(ModelFile(name).size()) : 0;
        ModelPwrite(name, at, data, false);
        break;
      }
      case 4: {  // truncate by replace
        HandleHeader* h = FAT_Open(drive_, name.c_str(), 0x70 | Buffering());
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> data = RandomData(3000);
        WriteInPieces(h, data);
        ASSERT_TRUE(FAT_Close(h));
        ModelPwrite(name, 0, data, true);
        break;
      }
      case 5: {  // delete
        SetLastError(0);
        bool ok = FAT_Delete(drive_, name.c_str());
        ASSERT_EQ(ok, exists) << GetLastError();
        if (exists) {
          unlink(ModelPath(name).c_str());
        } else {
          ASSERT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);
        }
        return;
      }
      case 6: {  // rename
        std::string to = names_[Random(static_cast<uint32_t>(names_.size()))];
        SetLastError(0);
        bool ok = FAT_Rename(drive_, name.c_str(), to.c_str());
        bool expected = exists && (to == name || !InModel(to));
        ASSERT_EQ(ok, expected) << name << " -> " << to << " error " << GetLastError();
        if (ok) {
          rename(ModelPath(name).c_str(), ModelPath(to).c_str());
          name = to;
        }
        break;
      }
      case 7: {  // copy
        std::string to = names_[Random(static_cast<uint32_t>(names_.size()))];
        bool ok = FAT_Copy(drive_, to.c_str(), drive_, name.c_str());
        ASSERT_EQ(ok, exists && to != name && !InModel(to)) << name << " -> " << to;
        if (ok) {
          WriteHostFile(ModelPath(to), ModelFile(name));
          ExpectSame(to);
        }
        break;
      }
      default: {  // read a range, sometimes line by line
        HandleHeader* h = FAT_Open(drive_, name.c_str(), FAT_OPEN_READ | Buffering());
        ASSERT_EQ(h != nullptr, exists);
        if (!h) return;
        std::vector<uint8_t> model = ModelFile(name);
        uint32_t at = Random(static_cast<uint32_t>(model.size()) + 1);
        ASSERT_TRUE(FAT_Seek(h, at));
        std::vector<uint8_t> got(Random(5000) + 1);
        uint32_t n = Random(2) ? FAT_ReadS(h, got.data(), static_cast<uint32_t>(got.size()))
                               : FAT_Read(h, got.data(), static_cast<uint32_t>(got.size()));
        ASSERT_LE(at + n, model.size());
        ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n),
                  std::vector<uint8_t>(model.begin() + at, model.begin() + at + n));
        ASSERT_EQ(FAT_AtEOF(h) != 0, at + n == model.size());
        FAT_Close(h);
        return;
      }
    }
    if (InModel(name)) ExpectSame(name);
  }

  void ExpectWholeVolumeAgrees(bool outside) {
    std::set<std::string> listed;
    FindData d;
    HandleHeader* h = FAT_FindFirst(drive_, &d);
    if (h) {
      do listed.insert(d.name);
      while (FAT_FindNext(h, &d));
      FAT_Close(h);
    }
    std::set<std::string> expected;
    for (const std::string& n : names_) {
      if (!InModel(n)) continue;
      expected.insert(n);
      ExpectSame(n);
      if (outside) {
        std::vector<uint8_t> theirs;
        ASSERT_TRUE(McopyOut(image_, lba_, n, &theirs)) << n;
        ASSERT_EQ(theirs, ModelFile(n)) << n;
      }
    }
    EXPECT_EQ(listed, expected);
    if (outside) {
      std::string report;
      EXPECT_EQ(Fsck(image_, lba_, &report), 0) << report;
    }
  }

  std::string image_, model_;
  uint8_t drive_ = 0;
  uint32_t lba_ = 0;
  std::mt19937 rng_;
  std::vector<std::string> names_ = {"A.TXT", "B.TXT", "C", "DATA.BIN", "LOG.1", "LOG.2", "X.Y", "PASSWD",
                                     "FWLDR.CFG", "CORE.CFG", "Z123"};
};

TEST_P(RandomTest, AgreesWithTheHostModel) {
  SCOPED_TRACE(testing::Message() << "seed " << GetParam().seed << " (replay with HLD_FAT_SEED)");
  const int kSteps = 3000;
  for (int i = 0; i < kSteps; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    Step();
    if (HasFatalFailure()) return;
    if (i % 1000 == 999) {
      ExpectWholeVolumeAgrees(true);
      Restart(drive_);
    }
  }
  ExpectWholeVolumeAgrees(true);
  EXPECT_EQ(SystemHandles().count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                           return std::string(info.param.label) + "_seed" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace storage_test
