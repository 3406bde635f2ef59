// Which of the host's two sets of file functions the menu binds, and what each call passes on.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_host.h"

namespace {

// Sizes kNames, kFunctions and the shift between the two halves. Both sets together take 22 bits,
// so a selection of names fits in one 32-bit mask.
constexpr int kOps = 11;
// Index i < kOps: the loader's name of operation i; kOps + i: the alternative name.
const char* const kNames[2 * kOps] = {
    "FAT_Open", "FAT_Delete", "FAT_Rename", "FAT_Close", "FAT_Read", "FAT_ReadS", "FAT_Write", "FAT_Seek",
    "FAT_Tell", "FAT_AtEOF", "FAT_FileSize",
    "OpenFile", "DeleteFile", "RenameFile", "CloseFile", "ReadFile", "ReadStringFromFile", "WriteFile",
    "SeekFile", "TellFile", "AtEOF", "FileSize"};
// The values must follow the order of both halves of kNames, because every lookup adds 0 or kOps
// to them: kSeek is 7, so kNames[7] is FAT_Seek and kNames[18] is SeekFile.
enum { kOpen, kDelete, kRename, kClose, kRead, kReadLine, kWrite, kSeek, kTell, kAtEof, kSize };
// Stays in Call::drive when a fake has no drive parameter. It must differ from
// HALDRUNE_DEFAULT_DRIVE, or a missing drive could not be told from the default one.
constexpr uint32_t kNoDrive = 0xDEADu;

// A recognisable handle that points at nothing. The fakes only return or record it, so it must not
// be dereferenced.
MenuFile* const kFile = reinterpret_cast<MenuFile*>(0x5A5A0);

// What one fake received. Fields that its signature lacks keep their defaults, which lets a test
// also check that an argument was not passed.
struct Call {
  int fn = 0;  // index into kNames
  uint32_t drive = kNoDrive;
  std::string name, name2;
  uint32_t flags = 0;
  MenuFile* file = nullptr;
  uint32_t value = 0;
};
std::vector<Call> g_calls;

// The reference points into g_calls and the next push_back may invalidate it, so a fake fills in
// its record at once and does not keep the reference.
Call& Log(int fn) {
  Call call;
  call.fn = fn;
  g_calls.push_back(call);
  return g_calls.back();
}

// One fake per name, so a test sees which name a call went to.
template <int I> MenuFile* LoaderOpen(uint32_t drive, const char* name, uint32_t flags) {
  Call& c = Log(I);
  c.drive = drive, c.name = name, c.flags = flags;
  return kFile;
}
// The alternative functions take no drive, so the record keeps kNoDrive here and in the other
// fakes of that set that take a name.
template <int I> MenuFile* HostOpen(const char* name, uint32_t flags) {
  Call& c = Log(I);
  c.name = name, c.flags = flags;
  return kFile;
}
template <int I> int LoaderByName(uint32_t drive, const char* name) {
  Call& c = Log(I);
  c.drive = drive, c.name = name;
  return 1;
}
template <int I> int HostByName(const char* name) {
  Log(I).name = name;
  return 1;
}
template <int I> int LoaderRename(uint32_t drive, const char* old_name, const char* new_name) {
  Call& c = Log(I);
  c.drive = drive, c.name = old_name, c.name2 = new_name;
  return 1;
}
template <int I> int HostRename(const char* old_name, const char* new_name) {
  Call& c = Log(I);
  c.name = old_name, c.name2 = new_name;
  return 1;
}
template <int I> int OnFile(MenuFile* file) {
  Log(I).file = file;
  return 1;
}
// Short transfers, so the result is seen to come back.
template <int I> uint32_t Read(MenuFile* file, void*, uint32_t length) {
  Call& c = Log(I);
  c.file = file, c.value = length;
  return length - 1;
}
template <int I> uint32_t Write(MenuFile* file, const void*, uint32_t length) {
  Call& c = Log(I);
  c.file = file, c.value = length;
  return length - 1;
}
// CallEverything never gets here. The fake exists because a set counts as complete only if its
// line-reading name has an address as well.
template <int I> uint32_t ReadLine(MenuFile* file, char*, uint32_t) {
  Log(I).file = file;
  return 0;
}
template <int I> int Seek(MenuFile* file, uint32_t position) {
  Call& c = Log(I);
  c.file = file, c.value = position;
  return 1;
}
// The position carries the index of the fake: 1008 from FAT_Tell and 1019 from TellFile, so the
// output value also shows which one ran.
template <int I> int Tell(MenuFile* file, uint32_t* position) {
  Log(I).file = file;
  *position = 1000 + I;
  return 1;
}
template <int I> uint32_t Size(MenuFile* file) {
  Log(I).file = file;
  return 2000 + I;
}

// Parallel to kNames: each template argument equals its index in the table, and Log stores that
// index for looking the name up again. Address keeps 32 bits, so the functions must lie within a
// 32-bit address space.
const uint32_t kFunctions[2 * kOps] = {
    Address(&LoaderOpen<0>), Address(&LoaderByName<1>), Address(&LoaderRename<2>), Address(&OnFile<3>),
    Address(&Read<4>),       Address(&ReadLine<5>),     Address(&Write<6>),        Address(&Seek<7>),
    Address(&Tell<8>),       Address(&OnFile<9>),       Address(&Size<10>),
    Address(&HostOpen<11>),  Address(&HostByName<12>),  Address(&HostRename<13>),  Address(&OnFile<14>),
    Address(&Read<15>),      Address(&ReadLine<16>),    Address(&Write<17>),       Address(&Seek<18>),
    Address(&Tell<19>),      Address(&OnFile<20>),      Address(&Size<21>)};

// Sets of offered names as bit masks over kNames.
constexpr uint32_t kLoaderSet = (1u << kOps) - 1;
// The eleven low bits moved up by eleven: 0x7FF becomes 0x3FF800.
constexpr uint32_t kHostSet = kLoaderSet << kOps;
// The bit of one operation in each half, for taking a name out of a set or adding it. For kSeek
// these are 0x80 here and 0x40000 from Alt.
constexpr uint32_t Loader(int op) { return 1u << op; }
constexpr uint32_t Alt(int op) { return 1u << (kOps + op); }

// Starts from a new FakeHost, so neither exports nor recorded lookups survive from an earlier
// offer. It does not touch what the menu has already bound; that changes only with the next
// BindFileFunctions.
void Offer(uint32_t names, bool loaded = true) {
  Host() = FakeHost();
  Host().loaded = loaded;
  for (int i = 0; i < 2 * kOps; ++i)
    if (names & (1u << i)) Host().exports[kNames[i]] = kFunctions[i];
}

// The outcome a case expects from binding; there is no value for a mixture, since the two sets
// must not be combined.
enum Uses { kUsesLoader, kUsesHost, kUsesNothing };

// Every operation the menu has a call for, once; the results must come back from the fakes.
void CallEverything(Uses uses) {
  g_calls.clear();
  const bool bound = uses != kUsesNothing;
  // Moves the expected indices to the half in use. With the host's set, the position expected from
  // MenuTell is 1000 + 11 + 8 = 1019.
  const int base = uses == kUsesHost ? kOps : 0;
  EXPECT_EQ(MenuOpen("CONFIG.TAR", "rb"), bound ? kFile : nullptr);
  EXPECT_EQ(MenuDelete("OLD.CFG"), bound);
  EXPECT_EQ(MenuRename("A.CFG", "B.CFG"), bound);
  EXPECT_EQ(MenuClose(kFile), bound);
  char buffer[16] = {};
  // The fake reports one byte less than asked, so 9 for 10 proves that the menu returns the
  // function's result and not the requested length.
  EXPECT_EQ(MenuRead(kFile, buffer, 10), bound ? 9u : 0u);
  EXPECT_EQ(MenuWrite(kFile, buffer, 12), bound ? 11u : 0u);
  EXPECT_EQ(MenuSeek(kFile, 77), bound);
  uint32_t position = 0;
  EXPECT_EQ(MenuTell(kFile, &position), bound);
  EXPECT_EQ(position, bound ? 1000u + base + kTell : 0u);
  EXPECT_EQ(MenuFileSize(kFile), bound ? 2000u + base + kSize : 0u);
  // Without a binding each wrapper has to return its failure value and call nothing. The return
  // also keeps the checks below from indexing an empty list.
  if (!bound) {
    EXPECT_TRUE(g_calls.empty()) << "a call reached " << kNames[g_calls[0].fn];
    return;
  }
  // The sequence of the calls above, without kReadLine and kAtEof. The size is asserted because
  // fixed indices into g_calls follow.
  const int order[] = {kOpen, kDelete, kRename, kClose, kRead, kWrite, kSeek, kTell, kSize};
  ASSERT_EQ(g_calls.size(), sizeof(order) / sizeof(order[0]));
  const uint32_t drive = uses == kUsesLoader ? HALDRUNE_DEFAULT_DRIVE : kNoDrive;
  for (size_t i = 0; i < g_calls.size(); ++i) {
    const Call& c = g_calls[i];
    EXPECT_STREQ(kNames[c.fn], kNames[base + order[i]]);
    // Only open, delete and rename name a file, so only they may carry a drive, and only with the
    // loader's set; the rest must pass the handle through.
    const bool by_name = order[i] == kOpen || order[i] == kDelete || order[i] == kRename;
    EXPECT_EQ(c.drive, by_name ? drive : kNoDrive) << kNames[c.fn];
    EXPECT_EQ(c.file, by_name ? nullptr : kFile) << kNames[c.fn];
  }
  // These indices are places in the call sequence and not enum values: the write is g_calls[5]
  // although kWrite is 6, because no line is read.
  EXPECT_EQ(g_calls[0].name, "CONFIG.TAR");
  EXPECT_EQ(g_calls[1].name, "OLD.CFG");
  EXPECT_EQ(g_calls[2].name, "A.CFG");
  EXPECT_EQ(g_calls[2].name2, "B.CFG");
  EXPECT_EQ(g_calls[4].value, 10u);
  EXPECT_EQ(g_calls[5].value, 12u);
  EXPECT_EQ(g_calls[6].value, 77u);
}

struct BindCase {
  std::string what;
  uint32_t offered;
  bool loaded;
  Uses uses;
};

// The cases encode one rule: if OpenFile is offered, the alternative set is chosen, otherwise the
// loader's, and the chosen set must then be complete. A gap is not filled from the other set, even
// when the matching name is there.
std::vector<BindCase> BindCases() {
  std::vector<BindCase> cases = {
      {"loader names", kLoaderSet, true, kUsesLoader},
      {"alternative names", kHostSet, true, kUsesHost},
      {"both sets: OpenFile decides", kLoaderSet | kHostSet, true, kUsesHost},
      {"alternatives without OpenFile beside the loader names", kLoaderSet | (kHostSet & ~Alt(kOpen)), true,
       kUsesLoader},
      {"OpenFile without SeekFile", kHostSet & ~Alt(kSeek), true, kUsesNothing},
      {"OpenFile without SeekFile, FAT_Seek there", kLoaderSet | (kHostSet & ~Alt(kSeek)), true, kUsesNothing},
      {"no OpenFile, FAT_Seek missing, SeekFile there", (kLoaderSet & ~Loader(kSeek)) | Alt(kSeek), true,
       kUsesNothing},
      {"nothing offered", 0, true, kUsesNothing},
      {"loader module not found", kLoaderSet | kHostSet, false, kUsesNothing},
  };
  // Removes each operation in turn, which adds 33 cases to the nine above. In the "neither" case
  // for kOpen the missing OpenFile selects the loader's set, which then fails for want of
  // FAT_Open; for the other operations the alternative set is chosen and is incomplete.
  for (int op = 0; op < kOps; ++op) {
    const std::string loader = kNames[op], alt = kNames[kOps + op];
    cases.push_back({"loader names without " + loader, kLoaderSet & ~Loader(op), true, kUsesNothing});
    cases.push_back({"alternatives without " + alt, kHostSet & ~Alt(op), true, kUsesNothing});
    cases.push_back({"neither " + loader + " nor " + alt, (kLoaderSet | kHostSet) & ~Loader(op) & ~Alt(op), true,
                     kUsesNothing});
  }
  return cases;
}

TEST(MenuFiles, BindsOneWholeSetOrNothing) {
  for (const BindCase& c : BindCases()) {
    SCOPED_TRACE(c.what);
    // Bound to a complete host first: a failed binding must not leave the earlier functions behind.
    Offer(kLoaderSet | kHostSet);
    ASSERT_TRUE(BindFileFunctions());
    Offer(c.offered, c.loaded);
    EXPECT_EQ(BindFileFunctions(), c.uses != kUsesNothing);
    // Offer has emptied the list, so it holds only the lookups of the second binding. The check
    // for a non-empty list keeps this loop from passing without having compared anything.
    for (const std::string& module : Host().modules_asked) EXPECT_EQ(module, HALDRUNE_MODULE_NAME);
    EXPECT_FALSE(Host().modules_asked.empty());
    CallEverything(c.uses);
  }
}

TEST(MenuFiles, OpenModesAndTheDriveArgument) {
  struct Mode {
    const char* mode;
    uint32_t flags;
  };
  const Mode modes[] = {
      {"rb", FAT_OPEN_READ},
      {"rb+", 0x10u},
      {"wb+", 0x70u},
      {"ab", 0x4Au},
  };
  // Ties the literal flags in the table to the named constants, so a changed constant shows up
  // here apart from a wrong translation of the mode string.
  EXPECT_EQ(FAT_OPEN_READWRITE | FAT_OPEN_ALWAYS | FAT_OPEN_REPLACE, 0x70u);
  EXPECT_EQ(FAT_OPEN_WRITE | FAT_OPEN_ALWAYS | FAT_OPEN_APPEND, 0x4Au);
  for (Uses uses : {kUsesLoader, kUsesHost}) {
    Offer(uses == kUsesLoader ? kLoaderSet : kHostSet);
    ASSERT_TRUE(BindFileFunctions());
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(m.mode) + (uses == kUsesLoader ? " through FAT_Open" : " through OpenFile"));
      g_calls.clear();
      EXPECT_EQ(MenuOpen("USERS.DB", m.mode), kFile);
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_STREQ(kNames[g_calls[0].fn], uses == kUsesLoader ? "FAT_Open" : "OpenFile");
      EXPECT_EQ(g_calls[0].drive, uses == kUsesLoader ? HALDRUNE_DEFAULT_DRIVE : kNoDrive);
      // Pins the default drive to 0xFF by value, which the comparison with HALDRUNE_DEFAULT_DRIVE
      // alone would not do.
      EXPECT_EQ(g_calls[0].drive == 0xFFu, uses == kUsesLoader);
      EXPECT_EQ(g_calls[0].name, "USERS.DB");
      EXPECT_EQ(g_calls[0].flags, m.flags);
    }
  }
}

}  // namespace
