// The file buffer against the disk's tracks: sequential reads and writes cost one BIOS call per track
// of each contiguous piece of a file, counted against the cluster runs mtools' mshowfat reports and
// the CHS of every transfer; and a seeded random walk of seeks, reads and writes on one handle
// against a model of the file. Set HLD_FAT_SEED to replay one seed.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

struct TrackLayout {
  const char* label;
  DiskShape shape;
  uint8_t drive;
  int data_track_offset;  // where the data area must start inside a track, or -1 for anywhere
};

TrackLayout Floppy() {
  TrackLayout l{"floppy", {}, 0x00, -1};
  l.shape.floppy = true;
  return l;
}
TrackLayout Disk(const char* label, uint32_t lba, int bits, uint32_t spc, int data_track_offset = -1,
                 uint32_t logical_sector = 512) {
  TrackLayout l{label, {}, 0x80, data_track_offset};
  l.shape.sectors = 1008 * 40;
  l.shape.partition_lba = lba;
  l.shape.fat_bits = bits;
  l.shape.partition_type = bits == 12 ? 0x01 : 0x06;
  l.shape.sectors_per_cluster = spc;
  l.shape.logical_sector = logical_sector;
  return l;
}

// 512-byte sectors, so that one call per track of data is reachable.
std::vector<TrackLayout> CountedLayouts() {
  TrackLayout superfloppy = Disk("superfloppy_spc4", 0, 16, 4);
  return {Floppy(),
          Disk("fat16_spc4_data_at_track_offset_2", 82, 16, 4, 2),  // tools/mkimage's layout
          Disk("fat16_spc1", 63, 16, 1),
          Disk("fat16_spc2", 63, 16, 2),
          Disk("fat16_spc8", 63, 16, 8),
          Disk("fat12_spc16", 63, 12, 16),
          Disk("fat12_spc64_cluster_above_a_track", 100, 12, 64),
          superfloppy};
}

void PrintTo(const TrackLayout& l, std::ostream* os) { *os << l.label; }

uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

// A cluster run of a file's chain: clusters first..last, consecutive on disk and in the chain.
struct ClusterRun {
  uint32_t first, last;
};

class TrackTest : public StorageTest {
 protected:
  void Make(const TrackLayout& layout) {
    layout_ = layout;
    drive_ = layout.drive;
    lba_ = layout.shape.partition_lba;
    image_ = MakeImage(layout.shape, Dir() + "/disk.img");
    // The volume's layout from its boot sector, and the track size the BIOS reports.
    std::vector<uint8_t> boot(512);
    std::ifstream f(image_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(lba_) * 512);
    f.read(reinterpret_cast<char*>(boot.data()), 512);
    ASSERT_TRUE(f) << image_;
    bps_ = Le16(boot, 11);
    spc_ = boot[13];
    uint32_t scale = bps_ / 512;
    fat_lba_ = lba_ + Le16(boot, 14) * scale;
    root_lba_ = fat_lba_ + boot[16] * Le16(boot, 22) * scale;
    data_lba_ = root_lba_ + Le16(boot, 17) * 32 / 512;
    if (layout.drive < 0x80) {
      spt_ = 18;
      heads_ = 2;
    } else {
      SimChs chs = SimDiskBiosChs(layout.shape.sectors);
      spt_ = chs.sectors;
      heads_ = chs.heads;
    }
    if (layout.data_track_offset >= 0) {
      ASSERT_EQ(data_lba_ % spt_, static_cast<uint32_t>(layout.data_track_offset)) << "the layout is not the one named";
    }
  }
  void BootIt() { Boot(drive_, image_); }

  std::vector<ClusterRun> Runs(const std::string& name) {
    std::string out;
    EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mshowfat -i " + MtoolsTarget(image_, lba_) + " ::" + name, &out), 0) << out;
    std::vector<ClusterRun> runs;
    std::regex run("<([0-9]+)(-([0-9]+))?>");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), run); it != std::sregex_iterator(); ++it) {
      uint32_t a = static_cast<uint32_t>(std::stoul((*it)[1]));
      runs.push_back({a, (*it)[3].matched ? static_cast<uint32_t>(std::stoul((*it)[3])) : a});
    }
    EXPECT_FALSE(runs.empty()) << name << ": " << out;
    return runs;
  }
  uint32_t ClusterBytes() const { return spc_ * bps_; }
  // The tracks that bytes [from, to) of a file touch, per contiguous piece of its chain: the floor of
  // BIOS calls for moving them, since no call crosses a track and pieces lie apart.
  uint32_t TrackCalls(const std::vector<ClusterRun>& runs, uint32_t from, uint32_t to) const {
    uint32_t calls = 0, base = 0;
    for (const ClusterRun& r : runs) {
      uint32_t bytes = (r.last - r.first + 1) * ClusterBytes();
      uint32_t lo = std::max(from, base), hi = std::min(to, base + bytes);
      if (lo < hi) {
        uint32_t start = data_lba_ + (r.first - 2) * spc_;
        uint32_t first = start + (lo - base) / 512, last = start + (hi - 1 - base) / 512;
        calls += last / spt_ - first / spt_ + 1;
      }
      base += bytes;
    }
    return calls;
  }

  // INT 13h transfers since the last counter reset, by the region they touch.
  struct Tally {
    uint32_t data_reads = 0, data_writes = 0;
    std::vector<uint32_t> sectors_read;  // data sectors, in the order read
    int last_data_write = -1, first_fat_write = -1, last_fat_write = -1, first_dir_write = -1;
  };
  Tally Count() const {
    Tally t;
    const std::vector<SimDiskTransfer>& all = SimDiskTransfers();
    for (size_t i = 0; i < all.size(); ++i) {
      const SimDiskTransfer& x = all[i];
      if (x.drive != drive_) continue;
      uint32_t lba = (x.cylinder * heads_ + x.head) * spt_ + x.sector - 1;
      int at = static_cast<int>(i);
      if (x.service == 0x02 && lba >= data_lba_) {
        ++t.data_reads;
        for (uint32_t k = 0; k < x.count; ++k) t.sectors_read.push_back(lba + k);
      } else if (x.service == 0x03 && lba >= data_lba_) {
        ++t.data_writes;
        t.last_data_write = at;
      } else if (x.service == 0x03 && lba >= root_lba_) {
        if (t.first_dir_write < 0) t.first_dir_write = at;
      } else if (x.service == 0x03 && lba >= fat_lba_) {
        if (t.first_fat_write < 0) t.first_fat_write = at;
        t.last_fat_write = at;
      }
    }
    return t;
  }

  // The sectors of the chain, in file order.
  std::vector<uint32_t> ChainSectors(const std::vector<ClusterRun>& runs) const {
    std::vector<uint32_t> all;
    for (const ClusterRun& r : runs) {
      for (uint32_t s = data_lba_ + (r.first - 2) * spc_; s < data_lba_ + (r.last - 1) * spc_; ++s) all.push_back(s);
    }
    return all;
  }
  // Reading bytes [from, size) read each of their sectors once and nothing outside the chain.
  void ExpectEachSectorReadOnce(const Tally& t, const std::vector<ClusterRun>& runs, uint32_t from, uint32_t size) {
    std::vector<uint32_t> chain = ChainSectors(runs), read = t.sectors_read;
    std::sort(read.begin(), read.end());
    EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << "a sector read twice";
    std::vector<uint32_t> sorted_chain = chain;
    std::sort(sorted_chain.begin(), sorted_chain.end());
    EXPECT_TRUE(std::includes(sorted_chain.begin(), sorted_chain.end(), read.begin(), read.end()))
        << "a sector outside the file read";
    std::vector<uint32_t> needed(chain.begin() + from / 512, chain.begin() + (size + 511) / 512);
    std::sort(needed.begin(), needed.end());
    EXPECT_TRUE(std::includes(read.begin(), read.end(), needed.begin(), needed.end())) << "a sector of data not read";
  }

  void ExpectFsckClean() {
    std::string report;
    EXPECT_EQ(Fsck(image_, lba_, &report), 0) << report;
    EXPECT_TRUE(FsckComplaints(report).empty()) << report;
  }

  // Files put on the volume by mtools: one contiguous, one in two pieces around another file, and
  // lines of text.
  void PutMtoolsFiles() {
    uint32_t big = layout_.shape.floppy ? 300000 : 700000;
    big_ = Pattern(big, 1);
    ASSERT_TRUE(McopyIn(image_, lba_, "BIG.BIN", big_));
    ASSERT_TRUE(McopyIn(image_, lba_, "HOLE.BIN", Pattern(big / 5, 2)));
    ASSERT_TRUE(McopyIn(image_, lba_, "MIDDLE.BIN", Pattern(5000, 3)));
    ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mdel -i " + MtoolsTarget(image_, lba_) + " ::HOLE.BIN"), 0);
    frag_ = Pattern(big / 2, 4);
    ASSERT_TRUE(McopyIn(image_, lba_, "FRAG.BIN", frag_));
    std::string text;
    for (int i = 0; text.size() < big / 3; ++i) text += std::string(static_cast<size_t>(i * 37 % 300), 'a' + i % 26) + "\n";
    lines_ = Bytes(text);
    ASSERT_TRUE(McopyIn(image_, lba_, "LINES.TXT", lines_));
    ASSERT_GE(Runs("FRAG.BIN").size(), 2u) << "FRAG.BIN should be in pieces";
  }

  TrackLayout layout_;
  std::string image_;
  uint8_t drive_ = 0;
  uint32_t lba_ = 0, bps_ = 512, spc_ = 1, spt_ = 63, heads_ = 16;
  uint32_t fat_lba_ = 0, root_lba_ = 0, data_lba_ = 0;  // in 512-byte sectors
  std::vector<uint8_t> big_, frag_, lines_;
};

class TrackCallTest : public TrackTest, public ::testing::WithParamInterface<TrackLayout> {
 protected:
  void SetUp() override {
    TrackTest::SetUp();
    Make(GetParam());
  }
};

TEST_P(TrackCallTest, SequentialReadsCostOneCallPerTrackOfEachPiece) {
  PutMtoolsFiles();
  if (HasFatalFailure()) return;
  BootIt();
  struct File {
    const char* name;
    const std::vector<uint8_t>* content;
  } files[] = {{"BIG.BIN", &big_}, {"FRAG.BIN", &frag_}, {"LINES.TXT", &lines_}};
  const uint32_t chunks[] = {0, 32768, 4096, 777};  // 0: the whole file in one call
  for (const File& file : files) {
    std::vector<ClusterRun> runs = Runs(file.name);
    uint32_t floor = TrackCalls(runs, 0, static_cast<uint32_t>(file.content->size()));
    for (uint32_t chunk : chunks) {
      SCOPED_TRACE(testing::Message() << file.name << " in pieces of " << chunk);
      HandleHeader* h = FAT_Open(drive_, file.name, FAT_OPEN_READ);
      ASSERT_NE(h, nullptr);
      uint32_t size = FAT_FileSize(h);
      ASSERT_EQ(size, file.content->size());
      SimDiskResetCounters();
      uint32_t before = DiskBiosReadCalls();
      std::vector<uint8_t> got(size);
      uint32_t done = 0;
      while (done < size) {
        uint32_t n = FAT_Read(h, got.data() + done, std::min(chunk ? chunk : size, size - done));
        ASSERT_GT(n, 0u);
        done += n;
      }
      EXPECT_EQ(got, *file.content);
      EXPECT_EQ(DiskBiosReadCalls() - before, floor);
      EXPECT_EQ(SimDiskCalls(drive_, 0x02), floor);
      Tally t = Count();
      EXPECT_EQ(t.data_reads, floor);
      ExpectEachSectorReadOnce(t, runs, 0, size);
      EXPECT_TRUE(FAT_AtEOF(h));
      ASSERT_TRUE(FAT_Close(h));
    }
  }
  // Line by line: the same calls.
  std::vector<ClusterRun> runs = Runs("LINES.TXT");
  HandleHeader* h = FAT_Open(drive_, "LINES.TXT", FAT_OPEN_READ);
  ASSERT_NE(h, nullptr);
  SimDiskResetCounters();
  uint32_t before = DiskBiosReadCalls();
  std::vector<uint8_t> text, line(400);
  for (uint32_t n; (n = FAT_ReadS(h, line.data(), static_cast<uint32_t>(line.size()))) > 0;) {
    ASSERT_EQ(line[n - 1], '\n');
    text.insert(text.end(), line.begin(), line.begin() + n);
  }
  EXPECT_EQ(text, lines_);
  EXPECT_EQ(DiskBiosReadCalls() - before, TrackCalls(runs, 0, static_cast<uint32_t>(lines_.size())));
  FAT_Close(h);
}

TEST_P(TrackCallTest, ReadAfterSeekStartsAtTheSectorOfThePosition) {
  PutMtoolsFiles();
  if (HasFatalFailure()) return;
  BootIt();
  std::vector<ClusterRun> runs = Runs("FRAG.BIN");
  uint32_t cs = ClusterBytes(), size = static_cast<uint32_t>(frag_.size());
  const uint32_t positions[] = {1,           511,          512,           cs,           cs + 1536,   7 * cs - 100,
                                size / 2,    size / 2 + 3, size - cs - 1, size - 512,   size - 1};
  HandleHeader* h = FAT_Open(drive_, "FRAG.BIN", FAT_OPEN_READ);
  ASSERT_NE(h, nullptr);
  for (uint32_t at : positions) {
    SCOPED_TRACE(testing::Message() << "from " << at);
    ASSERT_TRUE(FAT_Seek(h, at));
    SimDiskResetCounters();
    uint32_t before = DiskBiosReadCalls();
    std::vector<uint8_t> got(size - at);
    ASSERT_EQ(FAT_Read(h, got.data(), size - at), size - at);
    EXPECT_EQ(got, std::vector<uint8_t>(frag_.begin() + at, frag_.end()));
    EXPECT_EQ(DiskBiosReadCalls() - before, TrackCalls(runs, at / 512 * 512, size));
    ExpectEachSectorReadOnce(Count(), runs, at, size);
  }
  FAT_Close(h);
}

TEST_P(TrackCallTest, SequentialWritesCostOneCallPerTrackAndKeepTheFlushOrder) {
  BootIt();
  const uint32_t pieces[] = {32768, 1000};
  uint32_t length = layout_.shape.floppy ? 300000 : 700000;
  for (uint32_t piece : pieces) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    std::vector<uint8_t> data = Pattern(length, piece);
    HandleHeader* h = FAT_Open(drive_, "NEW.BIN", FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
    ASSERT_NE(h, nullptr);
    SimDiskResetCounters();
    for (uint32_t at = 0; at < length; at += piece) {
      uint32_t n = std::min(piece, length - at);
      ASSERT_EQ(FAT_Write(h, data.data() + at, n), n);
    }
    Tally before_close = Count();
    EXPECT_EQ(before_close.first_fat_write, -1) << "the FAT goes out at close";
    EXPECT_EQ(before_close.first_dir_write, -1) << "the entry goes out at close";
    ASSERT_TRUE(FAT_Close(h));
    Tally t = Count();
    std::vector<ClusterRun> runs = Runs("NEW.BIN");
    EXPECT_EQ(t.data_writes, TrackCalls(runs, 0, length));
    EXPECT_EQ(t.data_reads, 0u) << "a new file reads no data";
    // Data, then the FAT, then the directory entry; after it only the replaced file's clusters are
    // freed (the second round).
    ASSERT_GE(t.first_fat_write, 0);
    ASSERT_GE(t.first_dir_write, 0);
    EXPECT_LT(t.last_data_write, t.first_fat_write);
    if (piece == pieces[0]) {
      EXPECT_LT(t.last_fat_write, t.first_dir_write);
    } else {
      EXPECT_LT(t.first_fat_write, t.first_dir_write);
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(McopyOut(image_, lba_, "NEW.BIN", &back));
    EXPECT_EQ(back, data);
  }
  ExpectFsckClean();
}

TEST_P(TrackCallTest, AppendReadsOnlyASectorItSharesWithTheOldEnd) {
  BootIt();
  struct Case {
    const char* what;
    uint32_t old_size;
    uint32_t data_reads;
  };
  std::vector<Case> cases = {{"end inside a sector", 3 * ClusterBytes() + 700, 1},
                             {"end at a cluster boundary", 3 * ClusterBytes(), 0}};
  if (spc_ > 1) cases.push_back({"end at a sector boundary inside a cluster", 3 * ClusterBytes() + 512, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> old = Pattern(c.old_size, c.old_size), tail = Pattern(100000, 7);
    ASSERT_TRUE(PutFile(drive_, "LOG.TXT", old, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS));
    HandleHeader* h = FAT_Open(drive_, "LOG.TXT", 0x4A);
    ASSERT_NE(h, nullptr);
    SimDiskResetCounters();
    for (uint32_t at = 0; at < tail.size(); at += 3000) {
      uint32_t n = std::min<uint32_t>(3000, static_cast<uint32_t>(tail.size()) - at);
      ASSERT_EQ(FAT_Write(h, tail.data() + at, n), n);
    }
    ASSERT_TRUE(FAT_Close(h));
    Tally t = Count();
    EXPECT_EQ(t.data_reads, c.data_reads);
    std::vector<ClusterRun> runs = Runs("LOG.TXT");
    uint32_t size = c.old_size + static_cast<uint32_t>(tail.size());
    EXPECT_EQ(t.data_writes, TrackCalls(runs, c.old_size / 512 * 512, size));
    old.insert(old.end(), tail.begin(), tail.end());
    std::vector<uint8_t> back;
    ASSERT_TRUE(McopyOut(image_, lba_, "LOG.TXT", &back));
    EXPECT_EQ(back, old);
  }
  ExpectFsckClean();
}

INSTANTIATE_TEST_SUITE_P(Layouts, TrackCallTest, ::testing::ValuesIn(CountedLayouts()),
                         [](const ::testing::TestParamInfo<TrackLayout>& info) { return std::string(info.param.label); });

// Random seeks, reads, line reads and writes on one handle at a time, checked against a model of the
// file after every step; handles are closed and reopened with other flags now and then.
struct WalkCase {
  TrackLayout layout;
  uint32_t seed;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.layout.label << " seed " << c.seed; }

std::vector<WalkCase> WalkCases() {
  const char* env = getenv("HLD_FAT_SEED");
  std::vector<uint32_t> seeds = env ? std::vector<uint32_t>{static_cast<uint32_t>(strtoul(env, nullptr, 0))}
                                    : std::vector<uint32_t>{5, 1234};
  std::vector<TrackLayout> layouts = {Floppy(), Disk("fat16_spc4_data_at_track_offset_2", 82, 16, 4, 2),
                                      Disk("fat12_spc64", 100, 12, 64),
                                      Disk("fat16_1024_byte_sectors", 64, 16, 2, -1, 1024)};
  std::vector<WalkCase> cases;
  for (uint32_t seed : seeds) {
    for (const TrackLayout& l : layouts) cases.push_back({l, seed});
  }
  return cases;
}

class RandomWalkTest : public TrackTest, public ::testing::WithParamInterface<WalkCase> {
 protected:
  void SetUp() override {
    TrackTest::SetUp();
    Make(GetParam().layout);
    rng_.seed(GetParam().seed);
  }
  uint32_t Random(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
  // No zero bytes: a line read's search for the line feed would stop at them.
  std::vector<uint8_t> RandomBytes(uint32_t n) {
    std::vector<uint8_t> d(n);
    for (uint8_t& b : d) b = static_cast<uint8_t>(Random(8) == 0 ? '\n' : 1 + Random(255));
    return d;
  }
  uint32_t RandomLength() {
    uint32_t track = spt_ * 512;
    switch (Random(4)) {
      case 0: return 1 + Random(16);
      case 1: return 1 + Random(ClusterBytes() + 600);
      case 2: return 1 + Random(3 * track);
      default: return 1 + Random(12 * track);
    }
  }
  void Open() {
    static const uint32_t kModes[] = {FAT_OPEN_READ, FAT_OPEN_READWRITE, FAT_OPEN_READWRITE, FAT_OPEN_WRITE};
    flags_ = kModes[Random(4)] | (Random(3) == 0 ? FAT_OPEN_ONE_CLUSTER : 0);
    h_ = FAT_Open(drive_, "WALK.BIN", flags_);
    ASSERT_NE(h_, nullptr) << std::hex << flags_;
    position_ = 0;
  }
  void Step() {
    uint32_t size = static_cast<uint32_t>(model_.size());
    bool reads = flags_ & (FAT_OPEN_READ | FAT_OPEN_READWRITE);
    bool writes = flags_ & (FAT_OPEN_WRITE | FAT_OPEN_READWRITE);
    switch (Random(10)) {
      case 0:
      case 1: {  // seek anywhere, to the end, or past it
        uint32_t r = Random(8);
        uint32_t to = r == 0 ? 0xFFFFFFFFu : r == 1 ? size + 1 + Random(5000) : r == 2 ? size : Random(size + 1);
        SetLastError(0);
        int ok = FAT_Seek(h_, to);
        if (to != 0xFFFFFFFFu && to > size) {
          ASSERT_FALSE(ok);
          ASSERT_EQ(GetLastError(), ERR_INVALID_PARAMS);
        } else {
          ASSERT_TRUE(ok);
          position_ = to == 0xFFFFFFFFu ? size : to;
        }
        break;
      }
      case 2:
      case 3:
      case 4: {  // read
        std::vector<uint8_t> got(RandomLength());
        uint32_t n = FAT_Read(h_, got.data(), static_cast<uint32_t>(got.size()));
        uint32_t expected = reads ? std::min<uint32_t>(static_cast<uint32_t>(got.size()), size - position_) : 0;
        ASSERT_EQ(n, expected);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model_.begin() + position_));
        position_ += n;
        break;
      }
      case 5:
      case 6: {  // line read
        std::vector<uint8_t> got(RandomLength());
        uint32_t n = FAT_ReadS(h_, got.data(), static_cast<uint32_t>(got.size()));
        uint32_t expected = 0;
        if (reads) {
          uint32_t clip = std::min<uint32_t>(static_cast<uint32_t>(got.size()), size - position_);
          auto from = model_.begin() + position_;
          auto lf = std::find(from, from + clip, '\n');
          expected = lf == from + clip ? clip : static_cast<uint32_t>(lf - from) + 1;
        }
        ASSERT_EQ(n, expected);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model_.begin() + position_));
        position_ += n;
        break;
      }
      default: {  // write inside, across or past the end
        uint32_t limit = layout_.shape.floppy ? 700000 : 1500000;
        std::vector<uint8_t> data = RandomBytes(RandomLength());
        if (position_ + data.size() > limit) data.resize(position_ < limit ? limit - position_ : 0);
        if (data.empty()) break;
        uint32_t n = FAT_Write(h_, data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_EQ(n, writes ? data.size() : 0u);
        if (n == 0) break;
        if (model_.size() < position_ + n) model_.resize(position_ + n);
        std::copy(data.begin(), data.end(), model_.begin() + position_);
        position_ += n;
        break;
      }
    }
    uint32_t at = 0;
    ASSERT_TRUE(FAT_Tell(h_, &at));
    ASSERT_EQ(at, position_);
    ASSERT_EQ(FAT_FileSize(h_), model_.size());
    ASSERT_EQ(FAT_AtEOF(h_) != 0, position_ == model_.size());
  }

  std::mt19937 rng_;
  std::vector<uint8_t> model_;
  HandleHeader* h_ = nullptr;
  uint32_t flags_ = 0;
  uint32_t position_ = 0;
};

TEST_P(RandomWalkTest, SeeksReadsAndWritesAgreeWithTheModel) {
  SCOPED_TRACE(testing::Message() << "seed " << GetParam().seed << " (replay with HLD_FAT_SEED)");
  // A file in pieces, so that loads also end where the chain leaves the disk's order.
  std::vector<uint8_t> spacer = Pattern(3 * ClusterBytes(), 9);
  ASSERT_TRUE(McopyIn(image_, lba_, "A.BIN", Pattern(20 * ClusterBytes() + 100, 8)));
  ASSERT_TRUE(McopyIn(image_, lba_, "SPACER", spacer));
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mdel -i " + MtoolsTarget(image_, lba_) + " ::A.BIN"), 0);
  model_ = RandomBytes(layout_.shape.floppy ? 200000 : 400000);
  ASSERT_TRUE(McopyIn(image_, lba_, "WALK.BIN", model_));
  BootIt();
  Open();
  if (HasFatalFailure()) return;
  const int kSteps = 2500;
  for (int i = 0; i < kSteps; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " flags 0x" << std::hex << flags_);
    Step();
    if (HasFatalFailure()) return;
    if (Random(100) == 0) {
      ASSERT_TRUE(FAT_Close(h_));
      if (Random(4) == 0) {
        std::vector<uint8_t> ours;
        ASSERT_TRUE(GetFile(drive_, "WALK.BIN", &ours));
        ASSERT_EQ(ours, model_);
      }
      Open();
      if (HasFatalFailure()) return;
    }
  }
  ASSERT_TRUE(FAT_Close(h_));
  std::vector<uint8_t> ours, theirs;
  ASSERT_TRUE(GetFile(drive_, "WALK.BIN", &ours));
  EXPECT_EQ(ours, model_);
  ASSERT_TRUE(McopyOut(image_, lba_, "WALK.BIN", &theirs));
  EXPECT_EQ(theirs, model_);
  ASSERT_TRUE(McopyOut(image_, lba_, "SPACER", &theirs));
  EXPECT_EQ(theirs, spacer);
  ExpectFsckClean();
  // Whatever the walk did, a sequential read of the result is still one call per track of a piece.
  if (bps_ == 512) {
    std::vector<ClusterRun> runs = Runs("WALK.BIN");
    HandleHeader* h = FAT_Open(drive_, "WALK.BIN", FAT_OPEN_READ);
    ASSERT_NE(h, nullptr);
    uint32_t before = DiskBiosReadCalls();
    std::vector<uint8_t> all(model_.size());
    ASSERT_EQ(FAT_Read(h, all.data(), static_cast<uint32_t>(all.size())), all.size());
    EXPECT_EQ(all, model_);
    EXPECT_EQ(DiskBiosReadCalls() - before, TrackCalls(runs, 0, static_cast<uint32_t>(model_.size())));
    FAT_Close(h);
  }
  EXPECT_EQ(SystemHandles().count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.layout.label) + "_seed" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace storage_test
