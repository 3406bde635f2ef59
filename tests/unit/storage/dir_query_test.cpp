// Directory operations, disk queries and file-change watches.
#include <string.h>

#include <set>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

class DirTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    DiskShape shape;
    shape.floppy = true;
    image_ = MakeImage(shape, Dir() + "/f.img");
    Boot(0x00, image_);
  }
  std::set<std::string> Listing() {
    std::set<std::string> names;
    FindData d;
    HandleHeader* h = FAT_FindFirst(0x00, &d);
    if (!h) return names;
    do {
      names.insert(d.name);
      EXPECT_EQ(memcmp(d.name, d.entry.name, 1), 0);
    } while (FAT_FindNext(h, &d));
    EXPECT_EQ(GetLastError(), ERR_NO_MORE_FILES);
    EXPECT_EQ(FAT_FindNext(h, &d), 0);
    EXPECT_TRUE(FAT_Close(h));
    return names;
  }
  void ExpectFsckClean() {
    std::string report;
    EXPECT_EQ(Fsck(image_, 0, &report), 0) << report;
  }
  std::string image_;
};

TEST_F(DirTest, FindOnEmptyVolumeFailsWith39AndLeavesNoHandle) {
  FindData d;
  SetLastError(0);
  EXPECT_EQ(FAT_FindFirst(0x00, &d), nullptr);
  EXPECT_EQ(GetLastError(), ERR_NO_MORE_FILES);
  EXPECT_EQ(SystemHandles().count, 0u);
  struct Case {
    uint32_t drive;
    FindData* data;
    uint32_t error;
  } cases[] = {{0x05, &d, 44}, {0x00, nullptr, 47}, {0x83, &d, 54}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FAT_FindFirst(c.drive, c.data), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(DirTest, ListingSkipsHiddenLabelsAndDeletedAndSeesOnlyTheStartingState) {
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mlabel -i " + MtoolsTarget(image_, 0) + " ::APPLIANCE"), 0);
  ASSERT_TRUE(McopyIn(image_, 0, "SECRET.TXT", Bytes("s")));
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mattrib -i " + MtoolsTarget(image_, 0) + " +h ::SECRET.TXT"), 0);
  ASSERT_TRUE(McopyIn(image_, 0, "GONE.TXT", Bytes("g")));
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mdel -i " + MtoolsTarget(image_, 0) + " ::GONE.TXT"), 0);
  ASSERT_TRUE(McopyIn(image_, 0, "Long File Name.txt", Bytes("long")));
  Restart(0x00);
  ASSERT_TRUE(PutFile(0x00, "a.txt", Bytes("a")));
  ASSERT_TRUE(PutFile(0x00, "B", Bytes("b")));
  std::set<std::string> names = Listing();
  EXPECT_EQ(names.count("A.TXT"), 1u);
  EXPECT_EQ(names.count("B"), 1u);
  EXPECT_EQ(names.count("SECRET.TXT"), 0u);
  EXPECT_EQ(names.count("APPLIANC"), 0u);
  EXPECT_EQ(names.count("GONE.TXT"), 0u);
  EXPECT_EQ(names.size(), 3u);  // the short name of the long one as well
  SetLastError(0);
  EXPECT_FALSE(FAT_FileExists(0x00, "SECRET.TXT", nullptr));
  EXPECT_EQ(GetLastError(), ERR_NO_MORE_FILES);
  EXPECT_EQ(FAT_Open(0x00, "SECRET.TXT", FAT_OPEN_READ), nullptr);
  EXPECT_FALSE(FAT_Delete(0x00, "secret.txt"));
  EXPECT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);

  FindData d;
  HandleHeader* h = FAT_FindFirst(0x00, &d);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(PutFile(0x00, "LATER", Bytes("l")));
  std::set<std::string> seen = {d.name};
  while (FAT_FindNext(h, &d)) seen.insert(d.name);
  EXPECT_EQ(seen.count("LATER"), 0u);
  EXPECT_EQ(CloseHandle(h), 1);
  ExpectFsckClean();
}

TEST_F(DirTest, SeventeenthSearchFailsWith38) {
  ASSERT_TRUE(PutFile(0x00, "X", Bytes("x")));
  std::vector<HandleHeader*> handles;
  FindData d;
  for (int i = 0; i < FAT_SEARCH_SLOTS; ++i) {
    handles.push_back(FAT_FindFirst(0x00, &d));
    ASSERT_NE(handles.back(), nullptr);
  }
  SetLastError(0);
  EXPECT_EQ(FAT_FindFirst(0x00, &d), nullptr);
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_RESOURCES);
  EXPECT_NE(SysMsgText().find("Out of FINDFILE handles"), std::string::npos);
  for (HandleHeader* h : handles) EXPECT_TRUE(FAT_Close(h));
}

TEST_F(DirTest, RenameRules) {
  ASSERT_TRUE(PutFile(0x00, "a.txt", Bytes("first")));
  ASSERT_TRUE(PutFile(0x00, "b.txt", Bytes("second")));
  FatDirEntry before;
  ASSERT_TRUE(FAT_FileExists(0x00, "A.TXT", &before));
  struct Case {
    const char* from;
    const char* to;
    uint32_t error;
  } cases[] = {{"a.txt", "B.TXT", 48}, {"c.txt", "d.txt", 49}, {"a.txt", "bad name", 46}, {nullptr, "x", 47},
               {"a.txt", nullptr, 47}, {"a.txt", "A.TXT", 0}, {"A.TXT", "c.dat", 0}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FAT_Rename(0x00, c.from, c.to), c.error == 0) << (c.from ? c.from : "-") << " " << (c.to ? c.to : "-");
    EXPECT_EQ(GetLastError(), c.error);
  }
  FatDirEntry after;
  ASSERT_TRUE(FAT_FileExists(0x00, "C.DAT", &after));
  EXPECT_FALSE(FAT_FileExists(0x00, "A.TXT", nullptr));
  EXPECT_EQ(after.first_cluster, before.first_cluster);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.write_date, before.write_date);
  std::vector<uint8_t> back;
  ASSERT_TRUE(McopyOut(image_, 0, "C.DAT", &back));
  EXPECT_EQ(back, Bytes("first"));
  EXPECT_EQ(FAT_Rename(0x07, "c.dat", "x"), 0);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PHYSDRIVE);
  ExpectFsckClean();
}

TEST_F(DirTest, DeleteFreesEveryCluster) {
  uint32_t free_before = FAT_GetFreeSectors(0x00);
  ASSERT_TRUE(PutFile(0x00, "DATA.BIN", Pattern(30000, 1)));
  uint32_t clusters = (30000 + 511) / 512;
  EXPECT_EQ(FAT_GetFreeSectors(0x00), free_before - clusters);
  ASSERT_TRUE(FAT_Delete(0x00, "data.bin"));
  EXPECT_EQ(FAT_GetFreeSectors(0x00), free_before);
  EXPECT_FALSE(FAT_FileExists(0x00, "DATA.BIN", nullptr));
  SetLastError(0);
  EXPECT_FALSE(FAT_Delete(0x00, "data.bin"));
  EXPECT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(Mdir(image_, 0).empty());
  ExpectFsckClean();
}

TEST_F(DirTest, DeleteOfADamagedChainFreesWhatItCanAndSays51) {
  ASSERT_TRUE(PutFile(0x00, "BROKEN", Pattern(3000, 1)));
  FatDirEntry e;
  ASSERT_TRUE(FAT_FileExists(0x00, "BROKEN", &e));
  Volume* v = VolumeOf(0x00);
  uint16_t second = FatGet(v, e.first_cluster);
  FatSet(v, second, 0);  // the chain runs into a free cluster
  SetLastError(0);
  EXPECT_FALSE(FAT_Delete(0x00, "BROKEN"));
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  char line[128];
  snprintf(line, sizeof(line), "Filesystem on 0x0 damaged, FAT chain inconsistence (BROKEN,del clst:%u->0)",
           second);
  EXPECT_NE(SysMsgText().find(line), std::string::npos) << SysMsgText();
  EXPECT_FALSE(FAT_FileExists(0x00, "BROKEN", nullptr));
  EXPECT_EQ(FatGet(v, e.first_cluster), 0);
}

TEST_F(DirTest, CopyMakesAnEqualFileAndNeverOverwrites) {
  std::vector<uint8_t> data = Pattern(9000, 4);
  ASSERT_TRUE(PutFile(0x00, "SRC.BIN", data));
  ASSERT_TRUE(FAT_Copy(0x00, "DST.BIN", 0x00, "src.bin"));
  std::vector<uint8_t> back;
  ASSERT_TRUE(McopyOut(image_, 0, "DST.BIN", &back));
  EXPECT_EQ(back, data);
  uint32_t offset = 7;
  EXPECT_TRUE(FAT_FileCompare(0x00, "SRC.BIN", 0xFF, "DST.BIN", &offset));

  ASSERT_TRUE(PutFile(0x00, "OTHER", Bytes("keep me")));
  SetLastError(0);
  EXPECT_FALSE(FAT_Copy(0x00, "OTHER", 0x00, "SRC.BIN"));
  EXPECT_EQ(GetLastError(), ERR_FILE_EXISTS);
  ASSERT_TRUE(McopyOut(image_, 0, "OTHER", &back));
  EXPECT_EQ(back, Bytes("keep me"));

  struct Case {
    uint32_t td;
    const char* tn;
    uint32_t sd;
    const char* sn;
    uint32_t error;
  } cases[] = {{0x00, "X", 0x00, "MISSING", 49}, {0x00, "src.BIN", 0x00, "SRC.BIN", 47}, {0x00, nullptr, 0x00, "SRC.BIN", 47},
               {0x00, "X", 0x00, nullptr, 47},     {0x09, "X", 0x00, "SRC.BIN", 44}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(FAT_Copy(c.td, c.tn, c.sd, c.sn));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(FAT_FileExists(0x00, "X", nullptr));
  ExpectFsckClean();
}

TEST_F(DirTest, CopyThatRunsOutOfSpaceLeavesNoPartialTarget) {
  uint32_t free_bytes = FAT_GetFreeSectors(0x00) * 512;
  std::vector<uint8_t> data = Pattern(free_bytes / 2 + 4096, 3);
  ASSERT_TRUE(PutFile(0x00, "HALF", data));
  uint32_t free_after = FAT_GetFreeSectors(0x00);
  SetLastError(0);
  EXPECT_FALSE(FAT_Copy(0x00, "COPY", 0x00, "HALF"));
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_DISKSPACE);
  EXPECT_FALSE(FAT_FileExists(0x00, "COPY", nullptr));
  EXPECT_EQ(FAT_GetFreeSectors(0x00), free_after);
  ExpectFsckClean();
}

TEST_F(DirTest, CopyWithProgressReportsWriteSteps) {
  static uint32_t writes, closes;
  writes = closes = 0;
  FatProgressFn count = [](uint32_t, uint32_t event) {
    if (event == 1) ++writes;
    if (event == 2) ++closes;
  };
  ASSERT_TRUE(PutFile(0x00, "SRC", Pattern(15000, 2)));
  ProgressSpec steps = {0, 0, 15};
  ASSERT_TRUE(CopyFile(0x00, "DST", 0x00, "SRC", count, 0, FAT_PROGRESS_WRITES, &steps));
  EXPECT_EQ(writes, 15u);
  EXPECT_EQ(closes, 1u);
  ProgressSpec both = {0, 10, 15};
  SetLastError(0);
  EXPECT_FALSE(CopyFile(0x00, "D2", 0x00, "SRC", count, 0, FAT_PROGRESS_WRITES, &both));
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  EXPECT_FALSE(CopyFile(0x00, "D2", 0x00, "SRC", count, 0, 3, &steps));
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
}

TEST_F(DirTest, CompareTable) {
  std::vector<uint8_t> base = Pattern(2500, 6);
  std::vector<uint8_t> longer = base;
  longer.push_back(1);
  std::vector<uint8_t> second_piece = base;
  second_piece[1000] ^= 0xFF;
  std::vector<uint8_t> middle = base;
  middle[1733] ^= 1;
  ASSERT_TRUE(PutFile(0x00, "BASE", base));
  ASSERT_TRUE(PutFile(0x00, "SAME", base));
  ASSERT_TRUE(PutFile(0x00, "LONGER", longer));
  ASSERT_TRUE(PutFile(0x00, "PIECE2", second_piece));
  ASSERT_TRUE(PutFile(0x00, "MIDDLE", middle));
  ASSERT_TRUE(PutFile(0x00, "EMPTY1", {}));
  ASSERT_TRUE(PutFile(0x00, "EMPTY2", {}));
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    uint32_t offset;
    uint32_t error;
  } cases[] = {{"BASE", "SAME", true, 12345, 0},      {"BASE", "LONGER", false, 0xFFFFFFFF, 0},
               {"BASE", "PIECE2", false, 1000, 0},    {"MIDDLE", "BASE", false, 1733, 0},
               {"EMPTY1", "EMPTY2", true, 12345, 0},  {"BASE", "NONE", false, 12345, 49},
               {"NONE", "BASE", false, 12345, 49},    {nullptr, "BASE", false, 12345, 47}};
  for (const Case& c : cases) {
    uint32_t offset = 12345;
    SetLastError(0);
    EXPECT_EQ(FAT_FileCompare(0x00, c.a, 0x00, c.b, &offset) != 0, c.equal) << (c.a ? c.a : "-") << " " << c.b;
    EXPECT_EQ(offset, c.offset) << (c.a ? c.a : "-") << " " << c.b;
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(SystemHandles().count, 0u);
}

// Disk queries over a floppy and two hard disks.
class QueryTest : public StorageTest {};

TEST_F(QueryTest, EnumerationLettersSizesAndGeometry) {
  DiskShape floppy;
  floppy.floppy = true;
  DiskShape disk;
  disk.sectors = 1008 * 12;
  disk.partition_lba = 63;
  ASSERT_TRUE(SimDiskAttachFile(0x00, MakeImage(floppy, Dir() + "/f.img")));
  ASSERT_TRUE(SimDiskAttachFile(0x80, MakeImage(disk, Dir() + "/h.img")));
  DiskProbe();
  StorageInit(0x80);
  uint8_t drive = 0xAA;
  HandleHeader* h = FAT_GetFirstDisk(&drive);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(drive, 0x00);
  EXPECT_TRUE(FAT_GetNextDisk(h, &drive));
  EXPECT_EQ(drive, 0x80);
  SetLastError(0);
  EXPECT_FALSE(FAT_GetNextDisk(h, &drive));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(FAT_GetNextDisk(h, nullptr));
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);
  EXPECT_EQ(CloseHandle(h), 1);
  EXPECT_FALSE(FAT_GetNextDisk(h, &drive));

  struct Letter {
    uint32_t in;
    bool ok;
    uint8_t drive;
  } letters[] = {{'A', true, 0x00}, {'b', true, 0x01}, {'C', true, 0x80}, {'d', true, 0x81}, {'F', true, 0x83},
                 {'f', true, 0x83}, {'G', false, 0}, {'@', false, 0}, {'1', false, 0}};
  for (const Letter& l : letters) {
    uint8_t out = 0x55;
    EXPECT_EQ(FAT_DriveLetterToPhysDrive(l.in, &out) != 0, l.ok) << char(l.in);
    if (l.ok) {
      EXPECT_EQ(out, l.drive) << char(l.in);
    }
  }
  struct Phys {
    uint32_t drive;
    char letter;
  } phys[] = {{0x00, 'A'}, {0x01, 'B'}, {0x80, 'C'}, {0x83, 'F'}, {0xFF, 'C'}, {0x02, 0}, {0x84, 0}};
  for (const Phys& p : phys) {
    char out = 0;
    SetLastError(0);
    EXPECT_EQ(FAT_PhysDriveToDriveLetter(p.drive, &out) != 0, p.letter != 0);
    EXPECT_EQ(out, p.letter);
    if (!p.letter) {
      EXPECT_EQ(GetLastError(), ERR_INVALID_PHYSDRIVE);
    }
  }

  DiskGeometry g;
  ASSERT_TRUE(FAT_GetDiskGeometry(0x80, &g));
  EXPECT_EQ(g.drive, 0x80);
  EXPECT_EQ(FAT_DiskSize(0x80), (g.last_sector + 1) / 2);
  EXPECT_EQ(FAT_DiskSize(0x00), 1440u);
  ASSERT_TRUE(FAT_GetDiskGeometry(0x81, &g));
  EXPECT_EQ(g.heads, 0);
  EXPECT_EQ(FAT_DiskSize(0x81), 0u);
  EXPECT_EQ(FAT_DiskSize(0x90), 0u);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PHYSDRIVE);
  EXPECT_FALSE(FAT_GetDiskGeometry(0x80, nullptr));
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMS);

  EXPECT_EQ(FAT_GetTotalSectors(0x80), (VolumeOf(0x80)->cluster_limit - 2) * VolumeOf(0x80)->boot.sectors_per_cluster);
  EXPECT_EQ(FAT_GetFreeSectors(0xFF), FAT_GetTotalSectors(0xFF));
  EXPECT_EQ(FAT_GetFreeSectors(0x00), 2847u - 2);  // clusters 2 .. N-1 of a 2847-cluster diskette
  SetLastError(0);
  EXPECT_EQ(FAT_GetFreeSectors(0x81), 0u);
  EXPECT_EQ(GetLastError(), ERR_DISK_NOT_READY);
  EXPECT_EQ(FAT_GetTotalSectors(0x05), 0u);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PHYSDRIVE);
}

TEST_F(QueryTest, SeventeenthEnumerationFails) {
  DiskShape floppy;
  floppy.floppy = true;
  Boot(0x00, MakeImage(floppy, Dir() + "/f.img"));
  std::vector<HandleHeader*> handles;
  uint8_t drive;
  for (int i = 0; i < FAT_DISKENUM_SLOTS; ++i) {
    handles.push_back(FAT_GetFirstDisk(&drive));
    ASSERT_NE(handles.back(), nullptr);
  }
  SetLastError(0);
  EXPECT_EQ(FAT_GetFirstDisk(&drive), nullptr);
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_RESOURCES);
  EXPECT_NE(SysMsgText().find("Out of GETDISK handles"), std::string::npos);
  for (HandleHeader* h : handles) EXPECT_TRUE(FAT_Close(h));
  EXPECT_EQ(SystemHandles().count, 0u);
}

class EventTest : public DirTest {};

TEST_F(EventTest, NamedWatchFiresForItsFileOnly) {
  ASSERT_TRUE(PutFile(0x00, "PASSWD", Bytes("old")));
  ASSERT_TRUE(PutFile(0x00, "OTHER", Bytes("x")));
  HandleHeader* w = FAT_RegisterEvent(0xFF, "passwd", FAT_EVENT_FILE_CHANGED);
  HandleHeader* all = FAT_RegisterEvent(0x00, nullptr, FAT_EVENT_FILE_CHANGED);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(all, nullptr);
  uint16_t fired = 0;
  EXPECT_FALSE(FAT_CheckEvent(w, &fired));

  ASSERT_TRUE(PutFile(0x00, "OTHER", Bytes("y"), 0x70));
  EXPECT_FALSE(FAT_CheckEvent(w, &fired));
  EXPECT_TRUE(FAT_CheckEvent(all, &fired));
  EXPECT_EQ(fired, FAT_EVENT_FILE_CHANGED);

  struct Step {
    const char* what;
    bool (*change)();
  } steps[] = {
      {"replace", [] { return PutFile(0x00, "PASSWD", Bytes("new"), 0x70); }},
      {"append", [] { return PutFile(0x00, "PASSWD", Bytes("+"), 0x4A); }},
      {"rename away", [] { return FAT_Rename(0x00, "PASSWD", "PASSWD.OLD") != 0; }},
      {"rename back", [] { return FAT_Rename(0x00, "PASSWD.OLD", "PASSWD") != 0; }},
      {"delete", [] { return FAT_Delete(0x00, "PASSWD") != 0; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.change());
    fired = 0;
    EXPECT_TRUE(FAT_CheckEvent(w, &fired));
    EXPECT_EQ(fired, FAT_EVENT_FILE_CHANGED);
    EXPECT_FALSE(FAT_CheckEvent(w, &fired));  // the second poll sees nothing new
    EXPECT_TRUE(FAT_CheckEvent(all, nullptr));
  }
  EXPECT_TRUE(FAT_UnRegisterEvent(w));
  EXPECT_FALSE(FAT_UnRegisterEvent(w));
  EXPECT_FALSE(FAT_CheckEvent(w, &fired));
  EXPECT_EQ(CloseHandle(all), 1);
  EXPECT_EQ(SystemHandles().count, 0u);
}

TEST_F(EventTest, RegistrationRulesAndTheInternalWatch) {
  EXPECT_EQ(FAT_RegisterEvent(0x00, "X", 0), nullptr);
  EXPECT_EQ(FAT_RegisterEvent(0x00, "bad name", FAT_EVENT_FILE_CHANGED), nullptr);
  HandleHeader* internal = FatRegisterEventInternal(0x00, "PASSWD", FAT_EVENT_FILE_CHANGED);
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->kind, static_cast<uint32_t>(HANDLE_FILE_EVENT));
  EXPECT_EQ(SystemHandles().count, 0u);
  std::vector<HandleHeader*> watches;
  for (int i = 1; i < FAT_WATCH_SLOTS; ++i) {
    watches.push_back(FAT_RegisterEvent(0x00, nullptr, 0x0C));
    ASSERT_NE(watches.back(), nullptr);
  }
  EXPECT_EQ(SystemHandles().count, static_cast<uint32_t>(FAT_WATCH_SLOTS - 1));
  EXPECT_EQ(FAT_RegisterEvent(0x00, nullptr, 0x04), nullptr);
  EXPECT_NE(SysMsgText().find("Out of EVENTFILE handles"), std::string::npos);
  CloseModuleHandles();  // nothing module-owned here
  ASSERT_TRUE(PutFile(0x00, "PASSWD", Bytes("p")));
  EXPECT_TRUE(FAT_CheckEvent(internal, nullptr));
  for (HandleHeader* h : watches) EXPECT_EQ(CloseHandle(h), 1);
  EXPECT_EQ(SystemHandles().count, 0u);
  EXPECT_TRUE(FAT_UnRegisterEvent(internal));
}

TEST_F(EventTest, MediaChangeFiresOnRemovableDrivesOnly) {
  HandleHeader* floppy = FAT_RegisterEvent(0x00, nullptr, FAT_EVENT_DISK_CHANGED);
  HandleHeader* other = FAT_RegisterEvent(0x00, "A", FAT_EVENT_DISK_CHANGED | FAT_EVENT_FILE_CHANGED);
  ASSERT_NE(floppy, nullptr);
  uint16_t fired = 0;
  EXPECT_FALSE(FAT_CheckEvent(floppy, &fired));
  SimDiskChangeMedia(0x00);
  EXPECT_TRUE(FAT_CheckEvent(floppy, &fired));
  EXPECT_EQ(fired, FAT_EVENT_DISK_CHANGED);
  EXPECT_TRUE(FAT_CheckEvent(other, &fired));  // every disk watch of the drive saw it
  EXPECT_EQ(fired, FAT_EVENT_DISK_CHANGED);
  EXPECT_FALSE(FAT_CheckEvent(floppy, &fired));
  EXPECT_FALSE(MediaChanged(0x80));
  // A different diskette: its files are the ones seen afterwards.
  DiskShape shape;
  shape.floppy = true;
  std::string second = MakeImage(shape, Dir() + "/second.img");
  ASSERT_TRUE(McopyIn(second, 0, "NEWDISK.TXT", Bytes("other diskette")));
  ASSERT_TRUE(PutFile(0x00, "OLDDISK.TXT", Bytes("first diskette")));
  ASSERT_TRUE(SimDiskAttachFile(0x00, second));
  EXPECT_TRUE(FAT_CheckEvent(floppy, &fired));
  EXPECT_FALSE(FAT_CheckEvent(floppy, &fired));
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(0x00, "NEWDISK.TXT", &back));
  EXPECT_EQ(back, Bytes("other diskette"));
  EXPECT_FALSE(FAT_FileExists(0x00, "OLDDISK.TXT", nullptr));
  FAT_UnRegisterEvent(floppy);
  FAT_UnRegisterEvent(other);
}

}  // namespace
}  // namespace storage_test
