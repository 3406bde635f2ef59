// The module table: 16 slots, the loader's own entry, the queries, the export search, the module
// information entries, the loaded-modules report and the handle integration.
#include <string.h>

#include <ctype.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/modules/module_fixture.h"

namespace pe_test {
namespace {

// Loads small built images into the module table and checks what the table's queries say of them:
// lookups by name and address, exported symbols, information entries and the text report. The
// fixture's loader entry already takes one of the 16 slots, so the free counts start at 15. Most
// tests go through Load, which stores a file and calls PeLdr_Load; Addr turns pointers into the
// 32-bit addresses the table works with. Two tests empty the table first with ModuleTableInit. At
// the end _ftol is called through inline assembly, without the fixture.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class TableTest : public ModuleTest {
 protected:
  // The name serves twice, for the stored file and for later lookups of the module. A failed load
  // gives null and leaves the reason in GetLastError.
  ModuleRecord* Load(const std::string& name, const ModuleShape& shape = {}) {
    PutFile(name, Container(BuildModule(shape).image));
    return PeLdr_Load(name.c_str(), nullptr);
  }
  // Every handle on the list is linked both ways and the count matches.
  void ExpectConsistentHandles() {
    HandleList& list = SystemHandles();
    uint32_t n = 0;
    HandleHeader* prev = nullptr;
    for (HandleHeader* h = list.head; h; h = h->next) {
      EXPECT_EQ(h->prev, prev);
      EXPECT_EQ(h->list, &list);
      prev = h;
      // Stops at a list that runs in a circle; as an assertion in a helper it ends only the
      // helper, not the calling test.
      ASSERT_LE(++n, 1000u);
    }
    EXPECT_EQ(list.tail, prev);
    EXPECT_EQ(list.count, n);
  }
};

TEST_F(TableTest, LoaderIsTheFirstModule) {
  EXPECT_TRUE(ModuleTableReady());
  EXPECT_EQ(ModuleFreeSlots(), 15u);
  EXPECT_EQ(PeLdr_FindModule("Haldrune.lmd"), loader());
  EXPECT_EQ(PeLdr_FindModule("hAlDrUnE.LMD"), loader());
  const ModuleDescriptor d = SimLoaderDescriptor();
  EXPECT_EQ(loader()->image_base, d.image_base);
  EXPECT_EQ(loader()->image_size, d.image_size);
  EXPECT_EQ(loader()->data_directories[0].rva, d.data_dirs[0].rva);
  EXPECT_EQ(loader()->header.kind, HANDLE_MODULE);
  EXPECT_EQ(loader()->header.list, &SystemHandles());
  // The loader's own entry is never unloaded, neither directly nor as a handle.
  SetLastError(0);
  EXPECT_EQ(PeLdr_Unload(loader()), 0);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
  EXPECT_EQ(PeLdr_FindModule("HALDRUNE.LMD"), loader());
  // Its exports are found by the same search that binds imports.
  EXPECT_EQ(PeLdr_GetProcAddress(loader(), "GetLastError"), Addr(reinterpret_cast<void*>(&GetLastError)));
  EXPECT_EQ(PeLdr_GetProcAddress(loader(), "_fltused"), Addr(&_fltused));
  // Module names ignore letter case, export names do not.
  EXPECT_EQ(PeLdr_GetProcAddress(loader(), "getlasterror"), 0u);
}

TEST_F(TableTest, SixteenSlots) {
  std::vector<ModuleRecord*> loaded;
  for (int i = 0; i < 15; ++i) {
    ModuleRecord* m = Load("m" + std::to_string(i) + ".lmd");
    ASSERT_NE(m, nullptr) << i << " error " << GetLastError();
    loaded.push_back(m);
  }
  EXPECT_EQ(ModuleFreeSlots(), 0u);
  const uint32_t user_free = GetFreeMemoryHigh();
  SetLastError(0);
  EXPECT_EQ(Load("full.lmd"), nullptr);
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_RESOURCES);
  // The refused load has to give back whatever memory it took.
  EXPECT_EQ(GetFreeMemoryHigh(), user_free);
  std::set<ModuleRecord*> distinct(loaded.begin(), loaded.end());
  EXPECT_EQ(distinct.size(), 15u);
  EXPECT_EQ(PeLdr_Unload(loaded[7]), 1);
  // Records live in the slots themselves: the new module gets the address of the old one, and a
  // pointer kept across the unload would now mean another module.
  ModuleRecord* again = Load("again.lmd");
  EXPECT_EQ(again, loaded[7]);  // the slot freed last is the only free one
  EXPECT_EQ(PeLdr_FindModule("m7.lmd"), nullptr);
  EXPECT_EQ(PeLdr_FindModule("AGAIN.LMD"), again);
  ExpectConsistentHandles();
}

TEST_F(TableTest, LoadAndUnloadTwentyTimes) {
  PutFile("cycle.lmd", Container(BuildModule({}).image));
  // Taken before the first load, so anything a single round leaves behind would add up over 20
  // rounds and show at the end.
  const Resources before = Snapshot();
  for (int i = 0; i < 20; ++i) {
    ModuleRecord* m = PeLdr_Load("cycle.lmd", nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ModuleFreeSlots(), 14u);
    if (i % 2) {
      ASSERT_EQ(PeLdr_Unload(m), 1);
    } else {
      ASSERT_EQ(CloseHandle(&m->header), 1);  // the close operation of kind 4 is the unload
    }
  }
  EXPECT_EQ(ModuleFreeSlots(), 15u);
  EXPECT_EQ(Snapshot(), before);
  ExpectConsistentHandles();
}

TEST_F(TableTest, NoModuleHandles) {
  ModuleRecord* m = Load("gone.lmd");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(PeLdr_Unload(m), 1);
  ModuleRecord fake;
  memset(&fake, 0, sizeof(fake));
  // The record has the right kind but lies outside the table, so the kind alone must not be
  // enough.
  fake.header.kind = HANDLE_MODULE;
  // Points into the loader's slot, 4 bytes past its start: lying inside the table is not enough
  // either, a handle has to be the start of a slot.
  ModuleRecord* inside = reinterpret_cast<ModuleRecord*>(reinterpret_cast<uint8_t*>(loader()) + 4);
  // m was valid until its unload, so the address of a slot counts only while the slot is in use.
  for (ModuleRecord* bad : {static_cast<ModuleRecord*>(nullptr), m, &fake, inside}) {
    SetLastError(0);
    EXPECT_EQ(PeLdr_Unload(bad), 0);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(PeLdr_GetEntryPoint(bad), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(PeLdr_GetProcAddress(bad, "GetLastError"), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(GetStackSize(bad), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Rsrc_IdToStr(bad, 1, 0), nullptr);
    EXPECT_EQ(PeLdr_SetModuleVersion(bad, "1"), 0);
  }
  SetLastError(0);
  EXPECT_EQ(PeLdr_GetProcAddress(loader(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
}

TEST_F(TableTest, FindByNameAndAddress) {
  ModuleRecord* a = Load("First.lmd");
  ModuleRecord* b = Load("second.lmd");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Serves as a marker that the misses below have to leave unchanged.
  SetLastError(ERR_SHARING);
  EXPECT_EQ(PeLdr_FindModule("FIRST.LMD"), a);
  EXPECT_EQ(PeLdr_FindModule("Second.Lmd"), b);
  // The comparison ignores case but wants the whole name, extension included.
  EXPECT_EQ(PeLdr_FindModule("second"), nullptr);
  EXPECT_EQ(PeLdr_FindModule("second.lmdx"), nullptr);
  EXPECT_EQ(PeLdr_FindModule(nullptr), nullptr);
  EXPECT_EQ(PeLdr_FindModuleByAddr(a->image_base), a);
  EXPECT_EQ(PeLdr_FindModuleByAddr(a->image_base + a->image_size / 2), a);
  EXPECT_EQ(PeLdr_FindModuleByAddr(a->image_base + a->image_size), a);  // the end counts
  EXPECT_EQ(PeLdr_FindModuleByAddr(b->image_base + b->image_size), b);
  EXPECT_EQ(PeLdr_FindModuleByAddr(loader()->image_base + 100), loader());
  EXPECT_EQ(PeLdr_FindModuleByAddr(0x10), nullptr);
  EXPECT_EQ(PeLdr_FindModuleByAddr(0xFFFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERR_SHARING);  // lookups that find nothing leave the error alone
  EXPECT_EQ(PeLdr_GetEntryPoint(a), a->image_base + kCodeRva);
  EXPECT_EQ(GetStackSize(a), 0x10000u);
}

// Export names of many lengths and characters, sorted bytewise by the image builder.
std::vector<std::string> ExportNames(size_t n, uint32_t seed) {
  // The caller gives the seed, so every run gets the same names. The set drops duplicates, so the
  // loop runs until n different names exist, each 1 to 12 characters long; it also orders them by
  // unsigned byte value, which puts \x80 and above after the letters.
  std::mt19937 rng(seed);
  const std::string chars = "ABCXYZabcxyz_0129@\x80\xe9\xfe";
  std::set<std::string> names;
  while (names.size() < n) {
    std::string s(1 + rng() % 12, ' ');
    for (char& c : s) c = chars[rng() % chars.size()];
    names.insert(s);
  }
  return {names.begin(), names.end()};
}

TEST_F(TableTest, ExportBinarySearch) {
  // With 1, 2 and 3 names a binary search easily misses an end of its range; 1000 names give it
  // about ten steps.
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(1000)}) {
    SCOPED_TRACE(n);
    const std::vector<std::string> names = ExportNames(n, static_cast<uint32_t>(n));
    ModuleShape shape;
    // Each name gets its own address, 4 bytes after the one before, so a hit on a neighbour is
    // noticed: of 1000 names the last lies at 0x1000 + 3996 = 0x1F9C.
    for (size_t i = 0; i < n; ++i) shape.exports.push_back({names[i], static_cast<uint32_t>(0x1000 + 4 * i)});
    ModuleRecord* m = Load("exports.lmd", shape);
    ASSERT_NE(m, nullptr) << GetLastError();
    SetLastError(ERR_SHARING);
    for (size_t i : {size_t(0), n / 2, n - 1}) {
      EXPECT_EQ(PeLdr_GetProcAddress(m, names[i].c_str()), m->image_base + 0x1000 + 4 * i) << names[i];
    }
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(PeLdr_GetProcAddress(m, names[i].c_str()), m->image_base + 0x1000 + 4 * i) << names[i];
    }
    EXPECT_EQ(PeLdr_GetProcAddress(m, "!"), 0u);  // sorts before every name
    EXPECT_EQ(PeLdr_GetProcAddress(m, ""), 0u);
    EXPECT_EQ(PeLdr_GetProcAddress(m, (names.back() + "\x7f").c_str()), 0u);  // after every name
    EXPECT_EQ(PeLdr_GetProcAddress(m, "\xff"), 0u);  // unsigned comparison: after them too
    // "!" is in no name, so names[i] + "!" lies strictly between names[i] and names[i + 1].
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(PeLdr_GetProcAddress(m, (names[i] + "!").c_str()), 0u) << names[i];
    // Letter case counts.
    for (size_t i = 0; i < n; ++i) {
      std::string other = names[i];
      for (char& c : other) {
        // isupper and its kind take the value of an unsigned char; a byte such as \xe9 in a signed
        // char would be negative and out of their range.
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(isupper(u) ? tolower(u) : toupper(u));
      }
      // Swapping the case can give another exported name, and a name such as "0129" stays itself;
      // both would rightly be found, so they are left out.
      if (!std::binary_search(names.begin(), names.end(), other)) {
        ASSERT_EQ(PeLdr_GetProcAddress(m, other.c_str()), 0u) << other;
      }
    }
    // A symbol that is not found is no error, unlike a bad handle or a null name.
    EXPECT_EQ(GetLastError(), ERR_SHARING);
    ASSERT_EQ(PeLdr_Unload(m), 1);
  }
}

TEST_F(TableTest, ExportDirectoryOutsideTheImage) {
  ModuleShape shape;
  shape.exports = {{"Alpha", 0x1000}};
  BuiltModule b = BuildModule(shape);
  struct Case {
    // A 0 in the first two columns leaves that field as built, and 0 in both clears the
    // directory's address.
    uint32_t rva, name_table_value;
    uint32_t error;
  } cases[] = {
      {0x7FFFFFFF, 0, ERR_BAD_FORMAT},            // directory RVA above the image size
      {0, 0x7FFFFFF0, ERR_BAD_FORMAT},            // name table outside
      {0, 0, 0},                                  // no export directory: no symbols
  };
  for (const Case& c : cases) {
    BuiltModule m = b;
    if (c.rva) m.layout.dirs[0][0] = c.rva;
    if (c.name_table_value) {
      for (Section& s : m.layout.sections) {
        // Offset 32 of an export directory holds the address of its name table.
        if (s.name == ".edata") Put32(s.data, 32, c.name_table_value);
      }
    }
    if (!c.rva && !c.name_table_value) m.layout.dirs[0][0] = 0;
    PutFile("exp.lmd", Container(BuildPe(m.layout)));
    ModuleRecord* r = PeLdr_Load("exp.lmd", nullptr);
    // The load succeeds with a damaged export directory; it is the lookup that meets the damage
    // and sets the error.
    ASSERT_NE(r, nullptr);
    SetLastError(0);
    EXPECT_EQ(PeLdr_GetProcAddress(r, "Alpha"), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    PeLdr_Unload(r);
  }
}

TEST_F(TableTest, ModuleInfoEntries) {
  uint8_t buffer[5 * 100];
  memset(buffer, 0xEE, sizeof(buffer));
  // An entry is 80 bytes: its size at 0, a 64-byte name at 4, the image size at 68, the base at 72
  // and the entry point at 76.
  EXPECT_EQ(PeLdr_GetModuleInfo(buffer, 5, 80), 1u);
  EXPECT_EQ(Get32(buffer), 80u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer + 4), "Haldrune.lmd");
  EXPECT_EQ(buffer[4 + 63], 0);
  EXPECT_EQ(Get32(buffer + 68), loader()->image_size);
  EXPECT_EQ(Get32(buffer + 72), loader()->image_base);
  EXPECT_EQ(Get32(buffer + 76), loader()->image_base + loader()->entry_rva);
  EXPECT_EQ(buffer[80], 0xEE);

  struct Bad {
    void* buffer;
    uint32_t count, size;
  } bad[] = {{buffer, 5, 79}, {nullptr, 5, 80}, {buffer, 0, 80}};
  // 79 is one byte too small for an entry; a null buffer and a count of 0 are refused in the same
  // way.
  for (const Bad& b : bad) {
    SetLastError(0);
    EXPECT_EQ(PeLdr_GetModuleInfo(b.buffer, b.count, b.size), 0u);
    EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
  }

  ModuleRecord* a = Load("a.lmd");
  ASSERT_NE(a, nullptr);
  memset(buffer, 0xEE, sizeof(buffer));
  // The caller's size is the step between entries: with 100 the second entry starts at 100 and its
  // name at 104, though each still fills 80 bytes and says so.
  EXPECT_EQ(PeLdr_GetModuleInfo(buffer, 5, 100), 2u);
  EXPECT_EQ(buffer[80], 0xEE);  // the gap between entries is left alone
  EXPECT_EQ(Get32(buffer + 100), 80u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer + 104), "a.lmd");
  EXPECT_EQ(Get32(buffer + 168), a->image_size);
  EXPECT_EQ(Get32(buffer + 172), a->image_base);
  EXPECT_EQ(Get32(buffer + 176), a->image_base + kCodeRva);
  EXPECT_EQ(buffer[200], 0xEE);
  EXPECT_EQ(PeLdr_GetModuleInfo(buffer, 1, 100), 1u);
}

TEST_F(TableTest, LoaderNameIsCutTo63Characters) {
  // Empties the table, so that the loader can be registered again under the long name.
  ModuleTableInit();
  ModuleDescriptor d = SimLoaderDescriptor();
  memset(d.name, 'h', sizeof(d.name));  // not terminated
  ModuleRecord* r = RegisterLoaderModule(d);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->name), std::string(63, 'h'));
  uint8_t entry[80];
  ASSERT_EQ(PeLdr_GetModuleInfo(entry, 1, 80), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry + 4)), std::string(63, 'h'));
}

TEST_F(TableTest, ModuleVersionAndReport) {
  ModuleRecord* a = Load("fwcore.lmd");
  ASSERT_NE(a, nullptr);
  PutFile("editor.lmd", Container(BuildModule({}).image, {VersionRecord(1, 5, 0, 2)}));
  ModuleRecord* b = PeLdr_Load("editor.lmd", nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PeLdr_SetModuleVersion(a, nullptr), 0);
  EXPECT_EQ(PeLdr_SetModuleVersion(nullptr, "x"), 0);
  EXPECT_EQ(PeLdr_SetModuleVersion(a, "core 9.1 build 0123456789abcdefghij"), 1);
  EXPECT_STREQ(a->module_version, "core 9.1 build 0123456789abcdef");  // 31 characters
  EXPECT_EQ(PeLdr_SetModuleVersion(loader(), "ignored in the report"), 1);

  char text[1024];
  // The third member is the last byte of the buffer, kept for the terminator.
  TextCursor cursor{text, text, text + sizeof(text) - 1};
  ModuleListReport(&cursor);
  char expected[1024];
  // The report gives the entry point as an offset, where PeLdr_GetModuleInfo adds the image base.
  // The loader's line keeps 2.00.12 although another version was set above.
  snprintf(expected, sizeof(expected),
           "List of loaded PE-modules:\r\n"
           "Haldrune(2.00.12): BA:0x%08x, EP:0x%08x, SS:0x0, IS:0x%x\r\n"
           "fwcore(core 9.1 build 0123456789abcdef): BA:0x%08x, EP:0x00001000, SS:0x10000, IS:0x%x\r\n"
           "editor(1.5.0.2): BA:0x%08x, EP:0x00001000, SS:0x10000, IS:0x%x\r\n"
           "\r\n",
           loader()->image_base, loader()->entry_rva, loader()->image_size, a->image_base, a->image_size,
           b->image_base, b->image_size);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(cursor.position, text + strlen(expected));

  // A short buffer is cut and stays terminated; later appends change nothing.
  char small[40];
  memset(small, 'Q', sizeof(small));
  TextCursor tight{small, small, small + sizeof(small) - 1};
  ModuleListReport(&tight);
  EXPECT_EQ(strlen(small), sizeof(small) - 1);
  // 40 bytes leave room for the first 39 characters of the full report.
  EXPECT_EQ(std::string(small), std::string(expected, sizeof(small) - 1));
  TextCursorAppend(&tight, "more");
  EXPECT_EQ(strlen(small), sizeof(small) - 1);
  ModuleListReport(nullptr);
}

TEST_F(TableTest, ReportNamesUpToTheFirstDot) {
  ModuleRecord* m = Load("avery.lmd");
  ASSERT_NE(m, nullptr);
  // Names longer than 16 characters or without a dot are cut by the format to 8.
  StrCopyBounded(m->name, "abcdefghijklmnopqrstuvwxyz", sizeof(m->name));
  char text[512];
  TextCursor cursor{text, text, text + sizeof(text) - 1};
  ModuleListReport(&cursor);
  EXPECT_NE(strstr(text, "\r\nabcdefgh(2.0.12.0): BA:"), nullptr) << text;
  EXPECT_NE(strstr(text, "\r\nHaldrune(2.00.12)"), nullptr);
}

TEST_F(TableTest, ModulesLoadedByAModuleCloseWithIt) {
  // The load looks at the stack selector: with a module's stack in SS the new handle is marked
  // module_owned.
  SimSetSs(SEL_MODULE_STACK);
  ModuleRecord* m = Load("child.lmd");
  // Put back before the assertion, which could leave the test early with the wrong selector in
  // place.
  SimSetSs(0x10);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->header.module_owned, 1u);
  ModuleRecord* own = Load("own.lmd");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->header.module_owned, 0u);
  // Closes the handles marked as owned and leaves the others, so own.lmd stays; 16 slots less the
  // loader and own.lmd make 14.
  CloseModuleHandles();
  EXPECT_EQ(PeLdr_FindModule("child.lmd"), nullptr);
  EXPECT_EQ(PeLdr_FindModule("own.lmd"), own);
  EXPECT_EQ(ModuleFreeSlots(), 14u);
  ExpectConsistentHandles();
}

TEST_F(TableTest, EmptyTableReportsNothing) {
  ModuleTableInit();
  EXPECT_EQ(ModuleFreeSlots(), 16u);
  EXPECT_EQ(PeLdr_FindModule("Haldrune.lmd"), nullptr);
  char text[64] = "unchanged";
  TextCursor cursor{text, text, text + sizeof(text) - 1};
  ModuleListReport(&cursor);  // nothing loaded: nothing appended
  EXPECT_STREQ(text, "unchanged");
}

// _ftol truncates toward zero in any rounding mode, pops st(0) and keeps the control word.
int64_t CallFtol(double value, uint16_t control, uint16_t* control_after, uint32_t* depth_change) {
  uint32_t lo, hi;
  uint16_t cw_in = control, cw_out, sw_before, sw_after, saved;
  // _ftol takes its argument in st(0) and returns edx:eax. The control word is stored before the
  // old one is restored, as it would otherwise show the restored one. The status words from before
  // the push and after the call hold the top of the register stack in bits 11 to 13: equal tops
  // give 0, while a value left behind would lower the top by one and give 7.
  asm volatile(
      "fnstcw %[saved]\n\t"
      "fldcw %[cw_in]\n\t"
      "fnstsw %[swb]\n\t"
      "fldl %[v]\n\t"
      "call _ftol\n\t"
      "fnstsw %[swa]\n\t"
      "fnstcw %[cw_out]\n\t"
      "fldcw %[saved]\n\t"
      : "=a"(lo), "=d"(hi), [cw_out] "=m"(cw_out), [swb] "=m"(sw_before), [swa] "=m"(sw_after),
        [saved] "+m"(saved)
      : [cw_in] "m"(cw_in), [v] "m"(value)
      : "ecx", "memory", "cc");
  *control_after = cw_out;
  *depth_change = (((sw_after >> 11) & 7) - ((sw_before >> 11) & 7)) & 7;
  return static_cast<int64_t>(static_cast<uint64_t>(hi) << 32 | lo);
}

TEST(Ftol, TruncatesTowardZero) {
  struct Case {
    double value;
    int64_t result;
  } cases[] = {{0.0, 0}, {2.75, 2}, {-2.75, -2}, {-0.5, 0}, {1e9 + 0.9, 1000000000}, {-2147483648.0, -2147483648LL},
               {4294967295.0, 4294967295LL}, {12345678901.5, 12345678901LL}};
  // Bits 10 and 11 of the control word choose the rounding: nearest, down, up and toward zero.
  // Rounding up would turn 2.75 into 3 and rounding down would turn -0.5 into -1, so _ftol must
  // not rely on the mode it finds.
  for (uint16_t rounding : {0x0000, 0x0400, 0x0800, 0x0C00}) {
    const uint16_t control = static_cast<uint16_t>(0x037F & ~0x0C00) | rounding;
    for (const Case& c : cases) {
      uint16_t after = 0;
      uint32_t depth = 0;
      EXPECT_EQ(CallFtol(c.value, control, &after, &depth), c.result) << c.value << " mode " << rounding;
      EXPECT_EQ(after, control);
      EXPECT_EQ(depth, 0u);  // the value pushed for the call was popped
    }
  }
}

}  // namespace
}  // namespace pe_test
