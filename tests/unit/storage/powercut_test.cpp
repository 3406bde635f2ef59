// Power loss on every path that replaces what is on disk. Each path runs once uncut, then once cut
// after every sector it writes (those sectors reach the disk, none after them). After each cut the
// machine restarts with the loader's own recovery; then every file must hold its content from
// before or after the path, as the loader and mtools read it, and the volume may at worst have
// lost clusters (fsck.fat -n). Ordinary work follows (a new file, the changed files deleted,
// another new file), so that a FAT naming a free cluster from a live chain, or a chain running into
// another, shows as a damaged file, and the same checks run again.
//
// Rows of module code (the boot menu's certdb.dat, the editor's files) also load the file through the
// module after each cut, which takes up what a save left, and read it with a reader of their own:
// before that load the file under its name must already be the old or the new one, whole.
//
// The layouts put the free space and the appended file's last cluster at FAT sector boundaries, so
// that every path's FAT changes span two sectors; on FAT12 the appended file ends in an entry whose
// bytes lie in two sectors.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "loader/config/config.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/clock_internal.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/time/timezone.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/machine.h"
#include "tests/unit/menu/certdb_bytes.h"
#include "tests/unit/loader_descriptor.h"
#include "tests/unit/storage/powercut_modules.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x04000000;
constexpr uint32_t kUserPoolStart = 0x05000000;
constexpr uint32_t kUserPoolLength = 0x02000000;

using Files = std::map<std::string, std::vector<uint8_t>>;

struct Layout {
  const char* label;
  DiskShape shape;
  uint8_t drive;
};

std::vector<Layout> Layouts() {
  Layout floppy{"fat12", {}, 0x00};
  floppy.shape.floppy = true;
  Layout disk{"fat16", {}, 0x80};
  // About 4400 clusters of one sector: FAT16, and small enough to copy once per cut.
  disk.shape.sectors = 63 + 2 * 1008 + 4600;
  disk.shape.partition_lba = 63;
  disk.shape.fat_bits = 16;
  disk.shape.sectors_per_cluster = 1;
  return {floppy, disk};
}

// A dcon.bin record: length, name length, time text, name, text.
std::vector<uint8_t> Records(uint32_t count, const char* tag) {
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < count; ++i) {
    std::string text = std::string(tag) + " record " + std::to_string(i) + std::string(40 + i % 30, '.');
    std::string name = "Core";
    uint32_t length = static_cast<uint32_t>(24 + name.size() + text.size());
    std::vector<uint8_t> r = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              static_cast<uint8_t>(name.size())};
    std::string time = "2009-05-19 08:00:00";
    r.insert(r.end(), time.begin(), time.end());
    r.insert(r.end(), name.begin(), name.end());
    r.insert(r.end(), text.begin(), text.end());
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

std::vector<uint8_t> Settings(const char* section, uint32_t keys) {
  std::string text = "[" + std::string(section) + "]\r\n";
  for (uint32_t i = 0; i < keys; ++i) text += "Key" + std::to_string(i) + "=" + std::string(60, 'a' + i % 26) + "\r\n";
  return Bytes(text);
}

void WriteAll(uint8_t drive, const char* name, uint32_t flags, const std::vector<uint8_t>& data) {
  HandleHeader* h = FAT_Open(drive, name, flags);
  if (!h) return;
  for (size_t at = 0; at < data.size(); at += 1500) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(1500, data.size() - at));
    if (FAT_Write(h, data.data() + at, n) != n) break;
  }
  FAT_Close(h);
}

void SaveSettings(const char* name) {
  if (RegistryOpen(name) != 1) return;
  RegistrySetString("new", "Shell", "new.lmd");
  std::string value(900, 'n');
  for (const char* key : {"A", "B", "C", "D", "E"}) RegistrySetString("new", key, value.c_str());
  RegistryClose();
}

void FlushLog() {
  uint32_t system = DCon_RegisterSysName("System");
  for (uint32_t i = 0; i < 40; ++i) {
    std::string text = "entry " + std::to_string(i) + std::string(i * 7 % 90, '+');
    DCon_Log(system, 2, 0, text.c_str());
  }
  DCon_Flush(1);
}

// Whose file a row changes: the loader's own, or a module's that the module loads again after a cut.
enum class Owner { kLoader, kCertDb, kEditor };

struct Path {
  const char* label;
  Files extra;        // files of this path besides the common ones
  uint32_t big = 0;   // bytes of a file that leaves less than 1 MiB free
  void (*change)(uint8_t drive);
  // Written in place: a cut may leave each sector of the file old or new, nothing else.
  bool in_place = false;
  Owner owner = Owner::kLoader;
  const char* file = nullptr;  // the module's file
  Files between = {};          // what a file may also hold after a cut: a step the path makes on its way
};

// Whether the module code of the uncut run did what it was asked.
bool g_module_ok = true;

// Base64-like PEM lines joined by "\r\n", as the menu stores pasted text.
std::string PemText(const char* kind, uint32_t lines, uint32_t seed) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string t = std::string("-----BEGIN ") + kind + "-----\r\n";
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < lines; ++i) {
    for (int c = 0; c < 64; ++c) {
      x = x * 1103515245u + 12345u;
      t += kDigits[(x >> 16) % 64];
    }
    t += "\r\n";
  }
  return t + "-----END " + kind + "-----\r\n";
}

// A database of a few entries, the last one "web" without a key.
std::vector<uint8_t> CertFile() {
  return Bytes(kCertHeader + CertRecordBytes(1, "vpn", PemText("CERTIFICATE", 18, 1)) +
               CertRecordBytes(2, "vpn", PemText("PRIVATE KEY", 25, 2)) +
               CertRecordBytes(1, "mail", PemText("CERTIFICATE", 20, 3)) +
               CertRecordBytes(1, "web", PemText("CERTIFICATE", 16, 4)));
}

void Expect(bool ok) { g_module_ok = g_module_ok && ok; }

// Text lines of a configuration file, about the given size.
std::vector<uint8_t> ConfigText(uint32_t bytes, uint32_t seed) {
  std::string t;
  for (uint32_t i = 0; t.size() < bytes; ++i) t += "key" + std::to_string(i) + "=value " + std::to_string(seed * 7919 + i) + "\r\n";
  return Bytes(t);
}

// Every 512-byte piece of now is that piece of a or of b.
bool SectorMix(const std::vector<uint8_t>& now, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (now.size() != a.size() || now.size() != b.size()) return false;
  for (size_t at = 0; at < now.size(); at += 512) {
    size_t n = std::min<size_t>(512, now.size() - at);
    if (memcmp(&now[at], &a[at], n) != 0 && memcmp(&now[at], &b[at], n) != 0) return false;
  }
  return true;
}

std::vector<Path> Paths() {
  std::vector<uint8_t> damaged = Records(30, "kept");
  damaged.insert(damaged.end(), {0x00, 0x00, 0x40, 0x00, 0x03});  // a record cut short
  return {
      {"create_with_data", {}, 0, [](uint8_t d) { WriteAll(d, "NEW.BIN", 0x06, Pattern(3500, 10)); }},
      {"append", {}, 0, [](uint8_t d) { WriteAll(d, "LOG.TXT", 0x4A, Pattern(3000, 11)); }},
      {"replace", {}, 0, [](uint8_t d) { WriteAll(d, "TARGET.CFG", 0x70, Pattern(3800, 12)); }},
      {"overwrite_in_place", {}, 0,
       [](uint8_t d) {
         HandleHeader* h = FAT_Open(d, "TARGET.CFG", FAT_OPEN_READWRITE);
         if (!h) return;
         std::vector<uint8_t> data = Pattern(1800, 13);
         if (FAT_Seek(h, 700)) FAT_Write(h, data.data(), 1800);
         FAT_Close(h);
       },
       true},
      {"rename", {}, 0, [](uint8_t d) { FAT_Rename(d, "TARGET.CFG", "RENAMED.CFG"); }},
      {"delete", {}, 0, [](uint8_t d) { FAT_Delete(d, "LOG.TXT"); }},
      {"copy", {}, 0, [](uint8_t d) { FAT_Copy(d, "COPY.BIN", d, "SRC.BIN"); }},
      {"settings_fwldr", {}, 0, [](uint8_t) { SaveSettings("fwldr.cfg"); }},
      {"settings_second_file", {}, 0, [](uint8_t) { SaveSettings("other.cfg"); }},
      {"settings_new_file", {}, 0, [](uint8_t) { SaveSettings("third.cfg"); }},
      {"settings_beside_a_stale_temporary_file", {{"REGISTRY.TMP", Settings("stale", 80)}}, 0,
       [](uint8_t) { SaveSettings("fwldr.cfg"); }},
      {"log_first_save", {}, 0, [](uint8_t) { FlushLog(); }},
      {"log_append", {{"DCON.BIN", Records(20, "old")}}, 0, [](uint8_t) { FlushLog(); }},
      {"log_trim", {{"DCON.BIN", Records(40, "old")}}, 1, [](uint8_t) { FlushLog(); }},
      {"log_repair", {{"DCON.BIN", damaged}}, 0, [](uint8_t) { FlushLog(); }},
      // The certificate menu's changes of certdb.dat.
      {"certdb_first_add", {}, 0, [](uint8_t) { Expect(CertAdd("web", PemText("CERTIFICATE", 16, 9), "")); }, false,
       Owner::kCertDb, "CERTDB.DAT", {{"CERTDB.DAT", Bytes(kCertHeader)}}},
      {"certdb_add", {{"CERTDB.DAT", CertFile()}}, 0,
       [](uint8_t) { Expect(CertAdd("gw", PemText("CERTIFICATE", 30, 10), "")); }, false, Owner::kCertDb, "CERTDB.DAT"},
      {"certdb_add_with_key", {{"CERTDB.DAT", CertFile()}}, 0,
       [](uint8_t) { Expect(CertAdd("gw", PemText("CERTIFICATE", 30, 11), PemText("PRIVATE KEY", 26, 12))); }, false,
       Owner::kCertDb, "CERTDB.DAT"},
      {"certdb_add_key_to_entry", {{"CERTDB.DAT", CertFile()}}, 0,
       [](uint8_t) { Expect(CertAddKey("web", PemText("PRIVATE KEY", 26, 13))); }, false, Owner::kCertDb, "CERTDB.DAT"},
      {"certdb_edit_body", {{"CERTDB.DAT", CertFile()}}, 0,
       [](uint8_t) { Expect(CertEditBody("vpn", PemText("CERTIFICATE", 40, 14))); }, false, Owner::kCertDb,
       "CERTDB.DAT"},
      {"certdb_remove", {{"CERTDB.DAT", CertFile()}}, 0, [](uint8_t) { Expect(CertRemove("vpn")); }, false,
       Owner::kCertDb, "CERTDB.DAT"},
      {"certdb_beside_stale_copies",
       {{"CERTDB.DAT", CertFile()},
        {"CERTDB.CPY", Bytes(kCertHeader + CertRecordBytes(1, "stale", PemText("CERTIFICATE", 44, 17)))},
        {"CERTDB.NEW", Bytes(kCertHeader + CertRecordBytes(1, "stale", PemText("CERTIFICATE", 50, 15)))}},
       0, [](uint8_t) { Expect(CertAdd("gw", PemText("CERTIFICATE", 30, 16), "")); }, false, Owner::kCertDb,
       "CERTDB.DAT"},
      // The editor's saves.
      {"editor_small", {{"EDIT.CFG", ConfigText(300, 1)}}, 0,
       [](uint8_t) { Expect(!EditorReplaceText("edit.cfg", ConfigText(420, 2))); }, false, Owner::kEditor, "EDIT.CFG"},
      {"editor_grow", {{"EDIT.CFG", ConfigText(1500, 3)}}, 0,
       [](uint8_t) { Expect(!EditorReplaceText("edit.cfg", ConfigText(9000, 4))); }, false, Owner::kEditor, "EDIT.CFG"},
      {"editor_shrink", {{"EDIT.CFG", ConfigText(9000, 5)}}, 0,
       [](uint8_t) { Expect(!EditorReplaceText("edit.cfg", ConfigText(1800, 6))); }, false, Owner::kEditor, "EDIT.CFG"},
      {"editor_256k", {{"EDIT.CFG", ConfigText(200 * 1024, 7)}}, 0,
       [](uint8_t) {
         std::vector<uint8_t> text = ConfigText(256 * 1024, 7);
         text.resize(256 * 1024);
         Expect(!EditorReplaceText("edit.cfg", text));
       },
       false, Owner::kEditor, "EDIT.CFG"},
      {"editor_beside_a_stale_temporary", {{"EDIT.CFG", ConfigText(2000, 8)}, {"EDIT.$$$", ConfigText(5000, 9)}}, 0,
       [](uint8_t) { Expect(!EditorReplaceText("edit.cfg", ConfigText(2600, 10))); }, false, Owner::kEditor,
       "EDIT.CFG"},
  };
}

struct Case {
  Layout layout;
  Path path;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.layout.label << "_" << c.path.label; }

std::vector<Case> Cases(int layout) {
  std::vector<Case> cases;
  for (const Path& p : Paths()) cases.push_back({Layouts()[layout], p});
  return cases;
}

class PowerCut : public StorageTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    StartPlatform();
    SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
    const Case& c = GetParam();
    drive_ = c.layout.drive;
    lba_ = c.layout.shape.partition_lba;
    base_ = MakeImage(c.layout.shape, Dir() + "/base.img");
    work_ = Dir() + "/work.img";
    Lay(c);
    // The appended file ends at a FAT sector boundary, the free space starts just before one.
    Fresh(base_);
    Volume* v = VolumeOf(drive_);
    FatDirEntry log;
    ASSERT_TRUE(FAT_FileExists(drive_, "LOG.TXT", &log));
    uint32_t last = FindNCluster(drive_, log.first_cluster, 0), free = 2;
    while (FatGet(v, free) != 0) ++free;
    auto sector = [&](uint32_t k) { return (v->fat_type == FAT_TYPE_12 ? k + k / 2 : 2 * k) / v->boot.bytes_per_sector; };
    EXPECT_NE(sector(log.first_cluster), sector(last + 1)) << "LOG.TXT lies in one FAT sector";
    EXPECT_NE(sector(free), sector(free + 3)) << "the free space starts inside a FAT sector";
    StorageReset();
    SimDiskDetachAll();
  }

  // The common files and the path's own, placed so that the FAT changes cross sector boundaries.
  void Lay(const Case& c) {
    if (c.path.big) {
      uint32_t bytes = drive_ < 0x80 ? 560 * 1024 : 1400 * 1024;
      ASSERT_TRUE(McopyIn(base_, lba_, "BIG.BIN", Pattern(bytes, 90)));
    }
    // LOG.TXT ends in the last entry before a FAT sector boundary.
    // (on FAT12 in the entry across the boundary, on FAT16 one past it).
    uint32_t log_clusters = 6;
    Pad("PAD1.BIN", log_clusters, drive_ < 0x80 ? 0 : 1);
    ASSERT_TRUE(McopyIn(base_, lba_, "LOG.TXT", Pattern(log_clusters * 512 - 100, 1)));
    Files common = {{"KEEP.BIN", Pattern(2500, 2)},
                    {"TARGET.CFG", Pattern(3000, 3)},
                    {"SRC.BIN", Pattern(3300, 4)},
                    {"FWLDR.CFG", Settings("fwldr", 30)},
                    {"OTHER.CFG", Settings("other", 25)},
                    {"EMPTY", {}}};
    for (const auto& f : c.path.extra) common[f.first] = f.second;
    for (const auto& f : common) ASSERT_TRUE(McopyIn(base_, lba_, f.first, f.second));
    // The free space starts two clusters before the next boundary.
    Pad("PAD2.BIN", 2, 0);
  }

  // A file that fills the free space so that the next `count` clusters mtools allocates end `past`
  // clusters behind the next FAT sector boundary.
  void Pad(const char* name, uint32_t count, uint32_t past) {
    Fresh(base_);
    Volume* v = VolumeOf(drive_);
    ASSERT_TRUE(FatCacheLoad(drive_, false));
    uint32_t free = 2;
    while (FatGet(v, free) != 0) ++free;
    uint32_t bps = v->boot.bytes_per_sector;
    auto byte = [&](uint32_t k) { return v->fat_type == FAT_TYPE_12 ? k + k / 2 : 2 * k; };
    // The entry at a boundary: its bytes lie in two sectors, or the next entry starts a sector.
    uint32_t b = free + count - 1;
    while (byte(b) / bps == (byte(b) + 1) / bps && (byte(b) + 1) / bps == byte(b + 1) / bps) ++b;
    uint32_t clusters = b + past + 1 - count - free;
    StorageReset();
    SimDiskDetachAll();
    if (clusters) {
      ASSERT_TRUE(McopyIn(base_, lba_, name, Pattern(clusters * 512, 80 + free)));
    }
  }

  void Restart() {
    RegistryLoadText("", nullptr, 0);
    StorageReset();
    ASSERT_EQ(PoolInit(KernelPool(), kPoolStart, kPoolLength), 1);
    HandleListInit();
    SimDiskClearFaults(drive_);
    SimDiskResetDevices();
    DiskProbe();
    StorageInit(drive_);
    ClockReset();
    TimeZoneReset();
    ClockInit();
    ASSERT_TRUE(DConInit());
    // What a module run has: the user pool, the loader in the module table, the menu bound to it.
    ASSERT_EQ(PoolInit(UserPool(), kUserPoolStart, kUserPoolLength), 1);
    ModuleTableInit();
    ASSERT_NE(RegisterLoaderModule(SimLoaderDescriptor()), nullptr);
    ASSERT_TRUE(BindMenuFiles());
  }

  void Fresh(const std::string& image) {
    StorageReset();
    SimDiskDetachAll();
    if (image != base_) {
      ASSERT_EQ(Shell("cp " + Quote(base_) + " " + Quote(image)), 0);
    }
    ASSERT_TRUE(SimDiskAttachFile(drive_, image));
    Restart();
  }

  // Every file in the root directory through the loader.
  Files Snapshot() {
    Files now;
    FindData d;
    HandleHeader* s = FAT_FindFirst(drive_, &d);
    std::vector<std::string> names;
    for (bool more = s != nullptr; more; more = FAT_FindNext(s, &d)) names.push_back(d.name);
    if (s) FAT_Close(s);
    for (const std::string& n : names) {
      std::vector<uint8_t> data;
      EXPECT_TRUE(GetFile(drive_, n.c_str(), &data)) << n;
      now[n] = data;
    }
    return now;
  }

  void ExpectMtoolsAgrees(const Files& files, const std::string& where) {
    std::vector<std::string> listed = Mdir(work_, lba_);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), files.size()) << where;
    // Every file in one mcopy run: a cut row checks hundreds of times.
    std::string out = Dir() + "/mcopy", names;
    ASSERT_EQ(Shell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)), 0);
    for (const auto& f : files) names += " ::" + Quote(f.first);
    if (!names.empty()) {
      std::string report;
      EXPECT_EQ(Shell("mcopy -n -o -i " + MtoolsTarget(work_, lba_) + names + " " + Quote(out + "/"), &report), 0)
          << where << ": " << report;
    }
    for (const auto& f : files) {
      std::string host = out + "/" + f.first;
      EXPECT_EQ(access(host.c_str(), F_OK), 0) << where << ": mtools does not copy " << f.first;
      EXPECT_TRUE(ReadHostFile(host) == f.second) << where << ": mtools reads " << f.first << " otherwise";
    }
  }

  // fsck's verdict: 0 clean, 1 lost clusters at worst; anything else fails the test.
  int ExpectFsckHarmless(const std::string& where) {
    std::string report;
    int rc = Fsck(work_, lba_, &report);
    if (rc == 0) return 0;
    for (const std::string& line : FsckComplaints(report)) EXPECT_TRUE(FsckLineHarmlessAfterCut(line)) << where << ": " << line << "\n" << report;
    return 1;
  }

  // The module's file (its bytes through view, or none) is a version a cut may leave: as before the
  // path, as after it, or a step on its way.
  bool IsVersion(const Files& before, const Files& after, const std::vector<uint8_t>* data,
                 const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& view) {
    const Path& path = GetParam().path;
    auto holds = [&](const Files& version) {
      auto f = version.find(path.file);
      return f == version.end() ? !data : data && view(f->second) == *data;
    };
    auto step = path.between.find(path.file);
    return holds(before) || holds(after) || (data && step != path.between.end() && view(step->second) == *data);
  }

  static std::vector<uint8_t> AsStored(const std::vector<uint8_t>& bytes) { return bytes; }
  static std::vector<uint8_t> RecordArea(const std::vector<uint8_t>& bytes) {
    return std::vector<uint8_t>(bytes.begin() + std::min<size_t>(bytes.size(), kCertHeader.size()), bytes.end());
  }
  // certdb.dat as tests/unit/menu/certdb_reader.py lists it; "refused" when it exits otherwise. Most
  // cuts leave the same few files: each content is read once.
  std::vector<uint8_t> ReaderListing(const std::vector<uint8_t>& bytes) {
    auto known = listings_.find(bytes);
    if (known != listings_.end()) return known->second;
    std::string path = Dir() + "/certdb.read";
    WriteHostFile(path, bytes);
    std::string listing;
    int rc = Shell("python3 " + Quote(SourceRoot() + "/tests/unit/menu/certdb_reader.py") + " " + Quote(path), &listing,
                   false);
    return listings_[bytes] = Bytes(rc == 0 ? listing : "refused");
  }

  // Under its name the module's file is already whole; the module's own load (which takes up what a
  // save left) and an outside reader then see one version too.
  void ExpectModuleFileWhole(const Files& before, const Files& after, const std::string& where) {
    const Path& path = GetParam().path;
    std::vector<uint8_t> data;
    bool present = FAT_FileExists(drive_, path.file, nullptr) && GetFile(drive_, path.file, &data);
    EXPECT_TRUE(IsVersion(before, after, present ? &data : nullptr, AsStored))
        << where << ": before the module's load " << path.file << " holds " << data.size() << " bytes of no version";
    std::vector<uint8_t> loaded;
    if (path.owner == Owner::kCertDb) {
      int code = CertLoadRecords(&loaded);
      EXPECT_NE(code, 2) << where << ": the menu refuses certdb.dat";
      EXPECT_TRUE(IsVersion(before, after, code == 0 ? &loaded : nullptr, RecordArea))
          << where << ": the menu loads " << loaded.size() << " bytes of records of no version";
      std::vector<uint8_t> copy, listing;
      bool copied = McopyOut(work_, lba_, path.file, &copy);
      if (copied) listing = ReaderListing(copy);
      auto listed = [&](const std::vector<uint8_t>& bytes) { return ReaderListing(bytes); };
      EXPECT_TRUE(IsVersion(before, after, copied ? &listing : nullptr, listed))
          << where << ": the outside reader lists " << std::string(listing.begin(), listing.end());
    } else {
      int code = EditorLoadText(path.file, &loaded);
      EXPECT_NE(code, 2) << where << ": the editor cannot load " << path.file;
      EXPECT_TRUE(IsVersion(before, after, code == 0 ? &loaded : nullptr, AsStored))
          << where << ": the editor loads " << loaded.size() << " bytes of no version";
      std::string typed;
      int rc = Shell("mtype -i " + MtoolsTarget(work_, lba_) + " ::" + Quote(path.file), &typed, false);
      std::vector<uint8_t> shown = Bytes(typed);
      EXPECT_TRUE(IsVersion(before, after, rc == 0 ? &shown : nullptr, AsStored))
          << where << ": mtype shows " << shown.size() << " bytes of no version";
    }
  }

  // After a restart: every file as before or as after the path, then ordinary work on top.
  void CheckCut(const Files& before, const Files& after, const std::string& where, int* worst_fsck) {
    if (GetParam().path.owner != Owner::kLoader) ExpectModuleFileWhole(before, after, where);
    Files now = Snapshot();
    for (const auto& f : now) {
      auto b = before.find(f.first), a = after.find(f.first), m = GetParam().path.between.find(f.first);
      bool ok = (b != before.end() && b->second == f.second) || (a != after.end() && a->second == f.second) ||
                (m != GetParam().path.between.end() && m->second == f.second);
      if (GetParam().path.in_place && b != before.end() && a != after.end()) {
        ok = ok || SectorMix(f.second, b->second, a->second);
      }
      EXPECT_TRUE(ok) << where << ": " << f.first << " holds " << f.second.size() << " bytes of neither version";
    }
    // A file lost: present before and after, missing now; or the names are a mix of neither.
    std::set<std::string> names, before_names, after_names;
    for (const auto& f : now) names.insert(f.first);
    for (const auto& f : before) before_names.insert(f.first);
    for (const auto& f : after) after_names.insert(f.first);
    EXPECT_TRUE(names == before_names || names == after_names) << where << ": the directory is neither version";
    ExpectMtoolsAgrees(now, where);
    *worst_fsck = std::max(*worst_fsck, ExpectFsckHarmless(where));

    // Ordinary work: a new file, the changed files deleted, another new file.
    ASSERT_TRUE(PutFile(drive_, "WORK1.BIN", Pattern(9000, 21))) << where;
    now["WORK1.BIN"] = Pattern(9000, 21);
    for (const auto& f : before) {
      auto a = after.find(f.first);
      bool changed = a == after.end() || a->second != f.second;
      if (changed && now.count(f.first)) {
        EXPECT_TRUE(FAT_Delete(drive_, f.first.c_str())) << where << ": delete " << f.first;
        now.erase(f.first);
      }
    }
    ASSERT_TRUE(PutFile(drive_, "WORK2.BIN", Pattern(14000, 22))) << where;
    now["WORK2.BIN"] = Pattern(14000, 22);
    Files later = Snapshot();
    EXPECT_TRUE(later == now) << where << ": ordinary work damaged a file";
    ExpectMtoolsAgrees(now, where + ", after ordinary work");
    *worst_fsck = std::max(*worst_fsck, ExpectFsckHarmless(where + ", after ordinary work"));
  }

  std::map<std::vector<uint8_t>, std::vector<uint8_t>> listings_;
  uint8_t drive_ = 0;
  uint32_t lba_ = 0;
  std::string base_, work_;
};

TEST_P(PowerCut, EveryFileIsWholeAfterACutAtAnySector) {
  const Path& path = GetParam().path;
  Fresh(work_);
  Files before = Snapshot();
  SimDiskResetCounters();
  g_module_ok = true;
  path.change(drive_);
  uint64_t written = SimDiskSectorsWritten(drive_);
  ASSERT_TRUE(g_module_ok) << "the module's change failed";
  Restart();
  std::vector<uint8_t> loaded;
  // After the module's own load, as every cut is checked.
  if (path.owner == Owner::kCertDb) CertLoadRecords(&loaded);
  if (path.owner == Owner::kEditor) EditorLoadText(path.file, &loaded);
  Files after = Snapshot();
  ASSERT_GT(written, 0u);
  ASSERT_TRUE(before != after) << "the path changed nothing";
  EXPECT_EQ(ExpectFsckHarmless("uncut"), 0) << "an uncut path leaves a clean volume";
  int worst = 0;
  for (uint64_t cut = 0; cut < written; ++cut) {
    std::string where = "cut after " + std::to_string(cut) + " of " + std::to_string(written) + " sectors";
    Fresh(work_);
    SimDiskPowerCut(drive_, static_cast<uint32_t>(cut));
    path.change(drive_);
    Restart();
    CheckCut(before, after, where, &worst);
    if (HasFailure()) return;
  }
  printf("[ powercut ] %s %s: %u cut points, 0 files lost or corrupted%s, fsck %s\n", GetParam().layout.label,
         path.label, static_cast<unsigned>(written),
         path.in_place ? " (the file written in place: each sector old or new)" : "",
         worst ? "at worst lost clusters" : "clean");
}

INSTANTIATE_TEST_SUITE_P(Fat12, PowerCut, ::testing::ValuesIn(Cases(0)),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.path.label); });
INSTANTIATE_TEST_SUITE_P(Fat16, PowerCut, ::testing::ValuesIn(Cases(1)),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.path.label); });

}  // namespace
}  // namespace storage_test
