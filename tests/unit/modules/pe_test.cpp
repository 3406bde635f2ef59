// PE images: headers, section order and bounds, base relocations and import binding, and that a
// failed load leaves nothing behind.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "loader/base/errors.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"
#include "tests/unit/modules/module_fixture.h"

namespace pe_test {
namespace {

uint8_t* At(const ModuleRecord* m, uint32_t rva) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m->image_base + rva));
}
uint32_t Word(const ModuleRecord* m, uint32_t rva) { return Get32(At(m, rva)); }
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class PeTest : public ModuleTest {
 protected:
  // Loads the image expecting the error (0: success); a failure must leave every resource as it was.
  ModuleRecord* Expect(const Bytes& image, uint32_t error) {
    PutFile("case.lmd", Container(image));
    const Resources before = Snapshot();
    SetLastError(error ? 0u : static_cast<uint32_t>(ERR_SHARING));
    ModuleRecord* m = PeLdr_Load("case.lmd", nullptr);
    if (error == 0) {
      EXPECT_NE(m, nullptr) << "error " << GetLastError();
      if (m) {
        EXPECT_EQ(ModuleFreeSlots(), before.free_slots - 1);
        EXPECT_EQ(GetLastError(), ERR_SHARING);  // success leaves the last error alone
      }
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(GetLastError(), error);
      EXPECT_EQ(Snapshot(), before);
    }
    return m;
  }
};

struct HeaderCase {
  const char* what;
  std::function<void(PeSpec&)> change;
  uint32_t error;
};

TEST_F(PeTest, HeaderAndSectionRules) {
  const HeaderCase cases[] = {
      {"valid image", [](PeSpec&) {}, 0},
      {"machine 0x14D", [](PeSpec& s) { s.machine = 0x14D; }, 0},
      {"machine x86-64", [](PeSpec& s) { s.machine = 0x8664; }, ERR_BAD_FORMAT},
      {"PE signature wrong", [](PeSpec& s) { s.signature = 0x00014550; }, ERR_BAD_FORMAT},
      {"e_lfanew inside the DOS header", [](PeSpec& s) { s.e_lfanew = 0x20; }, ERR_BAD_FORMAT},
      {"e_lfanew exactly 64", [](PeSpec& s) { s.e_lfanew = 64; }, 0},
      {"optional header of 223 bytes", [](PeSpec& s) { s.optional_size = 223; }, ERR_BAD_FORMAT},
      {"optional header of 240 bytes (table still at +248)", [](PeSpec& s) { s.optional_size = 240; }, 0},
      {"SizeOfImage 0", [](PeSpec& s) { s.image_size = 0; }, ERR_BAD_FORMAT},
      {"section beyond SizeOfImage", [](PeSpec& s) { s.image_size = 0x2000; }, ERR_BAD_FORMAT},
      {"section data past SizeOfImage", [](PeSpec& s) { s.image_size = 0x3100; s.sections[1].raw_size = 0x1200; },
       ERR_BAD_FORMAT},
      {"virtual size past SizeOfImage",
       [](PeSpec& s) { s.image_size = 0x4000; s.sections[1].virtual_size = 0x2100; }, ERR_BAD_FORMAT},
      {"virtual size beyond the data, inside", [](PeSpec& s) { s.sections[1].virtual_size = 0xF00; }, 0},
      {"section data inside the section table",
       [](PeSpec& s) { s.sections[0].raw_at = 0x100; s.sections[0].raw_size = 0x20; }, ERR_BAD_FORMAT},
      {"section data in decreasing file order",
       [](PeSpec& s) { s.sections[0].raw_at = 0x2000; s.sections[1].raw_at = 0x1000; }, ERR_BAD_FORMAT},
      {"section data in increasing file order, sections out of VA order",
       [](PeSpec& s) { std::swap(s.sections[0], s.sections[1]); }, 0},
      {"section without file data", [](PeSpec& s) { s.sections[1].raw_at = 0; }, 0},
      {"SizeOfImage larger than the user pool", [](PeSpec& s) { s.image_size = 0x7FFF0000; }, ERR_OUT_OF_MEMORY},
      {"section table larger than the low pool", [](PeSpec& s) {
         for (int i = 0; i < 12000; ++i) s.sections.push_back({".pad", 0x1000, 0x10, {}, 0, 0});
       },
       ERR_OUT_OF_MEMORY},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltModule m = BuildModule({});
    c.change(m.layout);
    ModuleRecord* r = Expect(BuildPe(m.layout), c.error);
    if (r) {
      EXPECT_EQ(Word(r, kCodeRva), 0x2AB8u);  // the code page landed where it belongs
      EXPECT_EQ(PeLdr_Unload(r), 1);
    }
  }
}

TEST_F(PeTest, ShortHeadersAreMalformed) {
  const Bytes image = BuildModule({}).image;
  Bytes long_table = image;
  Put16(long_table, 0x80 + 6, 1000);  // the section table runs past the end of the image
  Expect(long_table, ERR_BAD_FORMAT);
  Bytes far_header = image;
  Put32(far_header, 0x3C, 0x100000);  // the PE header past the end of the image
  Expect(far_header, ERR_BAD_FORMAT);
  for (size_t keep : {size_t(0), size_t(10), size_t(63), size_t(0x80 + 100), size_t(0x80 + 247)}) {
    SCOPED_TRACE(keep);
    Expect(Bytes(image.begin(), image.begin() + keep), ERR_BAD_FORMAT);
  }
  Bytes not_mz = image;
  not_mz[1] = 'X';
  Expect(not_mz, ERR_BAD_FORMAT);
}

TEST_F(PeTest, SectionsAreMappedAndTheRestZeroed) {
  BuiltModule m = BuildModule({});
  m.layout.sections[1].data = Bytes(0x40, 0xAB);
  m.layout.sections[1].raw_size = 0x40;
  m.layout.sections[1].virtual_size = 0x800;
  // Stored after the relocations in the file, though lower in memory.
  m.layout.sections.push_back({".late", 0x1800, 0, Bytes(16, 0xCD)});
  ModuleRecord* r = Expect(BuildPe(m.layout), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(At(r, kDataRva)[0x3F], 0xAB);
  for (uint32_t i = 0x40; i < 0x800; ++i) ASSERT_EQ(At(r, kDataRva)[i], 0) << i;
  EXPECT_EQ(At(r, 0x1800)[15], 0xCD);
  EXPECT_EQ(r->image_size, Get32(&BuildPe(m.layout)[0x80 + 80]));
  EXPECT_EQ(r->stack_size, 0x10000u);
  EXPECT_EQ(r->entry_rva, kCodeRva);
  EXPECT_EQ(PeLdr_GetEntryPoint(r), r->image_base + kCodeRva);
}

// ApplyRelocations on a buffer that stands for an image at its actual place.
struct RelocCase {
  const char* what;
  std::vector<RelocBlock> blocks;
  bool ok;
  uint32_t word16_at_0x10, word_at_0x20;  // expected after a delta of 0x00123450 (when ok)
};

TEST_F(PeTest, RelocationTypes) {
  const uint32_t delta = 0x00123450;
  const RelocCase cases[] = {
      {"type 0 only", {{0x0, {0x0000, 0x0010}}}, true, 0x1234, 0x11223344},
      {"type 1 adds the high half", {{0x0, {0x1010, 0x0000}}}, true, 0x1234 + 0x0012, 0x11223344},
      {"type 2 adds the low half", {{0x0, {0x2010, 0x0000}}}, true, static_cast<uint16_t>(0x1234 + 0x3450),
       0x11223344},
      {"type 3 adds the delta", {{0x0, {0x3020, 0x0000}}}, true, 0x1234, 0x11223344 + delta},
      {"two blocks", {{0x0, {0x3020, 0x1010}}, {0x100, {0x3000, 0x0000}}}, true, 0x1234 + 0x12, 0x11223344 + delta},
      {"a zero page ends the walk", {{0x0, {0x3020, 0}}, {0x0, {0x4000, 0x4000}}}, true, 0x1234,
       0x11223344 + delta},
      {"type 4", {{0x0, {0x4020, 0}}}, false, 0, 0},
      {"type 5", {{0x0, {0x5020, 0}}}, false, 0, 0},
      {"type 10", {{0x0, {0xA020, 0}}}, false, 0, 0},
      {"type 15", {{0x0, {0xF020, 0}}}, false, 0, 0},
      {"block smaller than 8 bytes", {{0x0, {0x3020, 0}, 7}}, false, 0, 0},
      {"block larger than the directory", {{0x0, {0x3020, 0}, 64}}, false, 0, 0},
      {"target past the image", {{0x1000, {0x3000, 0}}}, false, 0, 0},
      {"word straddling the end of the image", {{0xF00, {0x3000, 0}}}, false, 0, 0},
  };
  for (const RelocCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image(0x1000, 0);
    Put16(image, 0x10, 0x1234);
    Put32(image, 0x20, 0x11223344);
    const Bytes dir = RelocDirectory(c.blocks);
    const uint32_t rva = 0x800;
    std::copy(dir.begin(), dir.end(), image.begin() + rva);
    const uint32_t actual = Addr(image.data());
    const bool ok = ApplyRelocations(image.data(), 0xF02, rva, static_cast<uint32_t>(dir.size()), actual - delta);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(image[0x10] | image[0x11] << 8, c.word16_at_0x10);
      EXPECT_EQ(Get32(&image[0x20]), c.word_at_0x20);
    }
  }
}

TEST_F(PeTest, RelocationDirectorySizes) {
  Bytes image(0x1000, 0);
  const uint32_t actual = Addr(image.data());
  const Bytes good = RelocDirectory({{0x0, {0x3020, 0}}});
  std::copy(good.begin(), good.end(), image.begin() + 0x800);
  // Below 9 bytes fails whether or not the image moved.
  EXPECT_FALSE(ApplyRelocations(image.data(), 0x1000, 0x800, 8, actual));
  EXPECT_FALSE(ApplyRelocations(image.data(), 0x1000, 0x800, 8, actual - 0x1000));
  // At its preferred base nothing is read, even a bad type.
  const Bytes bad = RelocDirectory({{0x0, {0x7020, 0x7020}}});
  std::copy(bad.begin(), bad.end(), image.begin() + 0x800);
  EXPECT_TRUE(ApplyRelocations(image.data(), 0x1000, 0x800, 12, actual));
  EXPECT_FALSE(ApplyRelocations(image.data(), 0x1000, 0x800, 12, actual - 0x1000));
  // A directory running off the image is not walked.
  EXPECT_FALSE(ApplyRelocations(image.data(), 0x1000, 0xFFC, 12, actual - 0x1000));
  // Trailing bytes too short for a block header.
  const Bytes tail = RelocDirectory({{0x0, {0x3020, 0}}});
  std::copy(tail.begin(), tail.end(), image.begin() + 0x800);
  image[0x80C] = 1;
  EXPECT_FALSE(ApplyRelocations(image.data(), 0x1000, 0x800, 14, actual - 0x1000));
}

TEST_F(PeTest, ImagesAreRelocatedToWhereThePoolPutsThem) {
  ModuleShape shape;
  shape.absolute_words = {kDataRva + 0x10, kDataRva + 0x24};
  ModuleRecord* r = Expect(BuildModule(shape).image, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->image_base, kDefaultBase);
  EXPECT_EQ(Word(r, kDataRva + 0x10), r->image_base + kDataRva + 0x10);
  EXPECT_EQ(Word(r, kDataRva + 0x24), r->image_base + kDataRva + 0x24);
  const uint32_t landed = r->image_base;
  ASSERT_EQ(PeLdr_Unload(r), 1);

  // Built for that very address: loaded as it is, without reading the relocations.
  shape.image_base = landed;
  BuiltModule at_home = BuildModule(shape);
  const uint32_t reloc_rva = at_home.layout.dirs[5][0];
  for (Section& s : at_home.layout.sections) {
    if (s.va == reloc_rva) Put16(s.data, 8, 0x7010);  // a type the loader would refuse
  }
  r = Expect(BuildPe(at_home.layout), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->image_base, landed);
  EXPECT_EQ(Word(r, kDataRva + 0x10), landed + kDataRva + 0x10);
  ASSERT_EQ(PeLdr_Unload(r), 1);

  // ... but a directory under 9 bytes fails even there.
  at_home.layout.dirs[5][1] = 8;
  Expect(BuildPe(at_home.layout), ERR_BAD_FORMAT);

  // No relocations (and the same SizeOfImage, so the pool puts it at the same place): only at the
  // preferred base.
  shape.relocations = false;
  BuiltModule fixed = BuildModule(shape);
  fixed.layout.image_size = Get32(&at_home.image[0x80 + 80]);
  r = Expect(BuildPe(fixed.layout), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->image_base, landed);
  ASSERT_EQ(PeLdr_Unload(r), 1);
  fixed.layout.image_base = kDefaultBase;
  Expect(BuildPe(fixed.layout), ERR_BAD_FORMAT);
}

TEST_F(PeTest, BadRelocationBlocksFailTheLoad) {
  const std::vector<std::vector<RelocBlock>> bad = {
      {{kDataRva, {0x3010, 0}, 4}},     // block below 8 bytes
      {{kDataRva, {0x3010, 0}, 0x400}},  // block past the directory
      {{kDataRva, {0x9010, 0}}},         // unknown type
      {{0x7FFFF000, {0x3010, 0}}},       // target outside the image
  };
  for (const auto& blocks : bad) {
    BuiltModule m = BuildModule({});
    Bytes dir = RelocDirectory(blocks);
    for (Section& s : m.layout.sections) {
      if (s.va == m.layout.dirs[5][0]) s.data = dir;
    }
    m.layout.dirs[5][1] = static_cast<uint32_t>(dir.size());
    Expect(BuildPe(m.layout), ERR_BAD_FORMAT);
  }
}

struct ImportCase {
  const char* what;
  std::vector<ImportModule> imports;
  uint32_t error;
};

TEST_F(PeTest, ImportNamesAndModuleNames) {
  const ImportCase cases[] = {
      {"exact names", {{"Haldrune.lmd", {"GetLastError", "SetLastError", "PeLdr_FindModule"}}}, 0},
      {"module name in capitals", {{"HALDRUNE.LMD", {"GetLastError"}}}, 0},
      {"module name in small letters", {{"haldrune.lmd", {"GetLastError"}}}, 0},
      {"import name in other letter case", {{"Haldrune.lmd", {"getLastError"}}}, ERR_UNRESOLVED_IMPORT},
      {"import name not exported", {{"Haldrune.lmd", {"GetLastError", "NoSuchExport"}}}, ERR_UNRESOLVED_IMPORT},
      {"module not loaded", {{"other.lmd", {"GetLastError"}}}, ERR_UNRESOLVED_IMPORT},
      {"module name without extension", {{"Haldrune", {"GetLastError"}}}, ERR_UNRESOLVED_IMPORT},
      {"by ordinal", {{"Haldrune.lmd", {"#5", "GetLastError"}}}, 0},
      {"two descriptors", {{"Haldrune.lmd", {"MallocHigh"}}, {"haldrune.LMD", {"FreeHigh"}}}, 0},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleShape shape;
    shape.imports = c.imports;
    BuiltModule m = BuildModule(shape);
    ModuleRecord* r = Expect(m.image, c.error);
    if (!r) continue;
    size_t slot = 0;
    for (const ImportModule& im : c.imports) {
      for (const std::string& name : im.names) {
        const uint32_t value = Word(r, m.iat[slot++]);
        if (name[0] == '#') {
          EXPECT_EQ(value, 0x80000000u | std::stoul(name.substr(1)));
        } else {
          bool bad = false;
          EXPECT_EQ(value, FindExport(loader(), name.c_str(), &bad)) << name;
          EXPECT_NE(value, 0u);
        }
      }
    }
    EXPECT_EQ(PeLdr_Unload(r), 1);
  }
  // The addresses are the loader's own functions.
  ModuleShape shape;
  shape.imports = {{"Haldrune.lmd", {"GetLastError", "PeLdr_Load"}}};
  BuiltModule m = BuildModule(shape);
  ModuleRecord* r = Expect(m.image, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Word(r, m.iat[0]), Addr(reinterpret_cast<void*>(&GetLastError)));
  EXPECT_EQ(Word(r, m.iat[1]), Addr(reinterpret_cast<void*>(&PeLdr_Load)));
}

TEST_F(PeTest, ImportsBindAgainstOtherModules) {
  ModuleShape lib;
  lib.exports = {{"Add", 0x1000}, {"Sub", 0x1004}, {"add", 0x1008}};
  PutFile("mathlib.lmd", Container(BuildModule(lib).image));
  ModuleRecord* a = PeLdr_Load("MathLib.lmd", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "MathLib.lmd");  // the name given to the load
  ModuleShape user;
  user.imports = {{"MATHLIB.LMD", {"Sub", "add", "Add"}}, {"Haldrune.lmd", {"GetLastError"}}};
  BuiltModule m = BuildModule(user);
  ModuleRecord* b = Expect(m.image, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Word(b, m.iat[0]), a->image_base + 0x1004);
  EXPECT_EQ(Word(b, m.iat[1]), a->image_base + 0x1008);
  EXPECT_EQ(Word(b, m.iat[2]), a->image_base + 0x1000);
  // Once the library is gone the same module no longer binds.
  ASSERT_EQ(PeLdr_Unload(b), 1);
  ASSERT_EQ(PeLdr_Unload(a), 1);
  Expect(m.image, ERR_UNRESOLVED_IMPORT);
}

TEST_F(PeTest, ImportTablesOutsideTheImage) {
  struct Case {
    const char* what;
    std::function<void(BuiltModule&, Bytes& idata)> change;
    uint32_t error;
  };
  const Case cases[] = {
      {"directory under 20 bytes", [](BuiltModule& m, Bytes&) { m.layout.dirs[1][1] = 19; }, ERR_UNRESOLVED_IMPORT},
      {"directory at the image end", [](BuiltModule& m, Bytes&) { m.layout.dirs[1][0] = m.layout.image_size - 8; },
       ERR_UNRESOLVED_IMPORT},
      {"directory past the image", [](BuiltModule& m, Bytes&) { m.layout.dirs[1][0] = 0x7FFFFFF0; },
       ERR_UNRESOLVED_IMPORT},
      {"module name outside", [](BuiltModule&, Bytes& d) { Put32(d, 12, 0xFFFFFF00); }, ERR_UNRESOLVED_IMPORT},
      {"lookup table outside", [](BuiltModule&, Bytes& d) { Put32(d, 0, 0x7FFFFFF0); }, ERR_UNRESOLVED_IMPORT},
      {"address table outside", [](BuiltModule&, Bytes& d) { Put32(d, 16, 0xFFFFFFFC); }, ERR_UNRESOLVED_IMPORT},
      {"hint/name outside", [](BuiltModule&, Bytes& d) { Put32(d, 40, 0x7FFFFFFE); }, ERR_UNRESOLVED_IMPORT},
      {"first lookup entry 0: nothing to bind", [](BuiltModule&, Bytes& d) { Put32(d, 0, 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleShape shape;
    shape.imports = {{"Haldrune.lmd", {"GetLastError"}}};
    BuiltModule m = BuildModule(shape);
    m.layout.image_size = 0x6000;
    for (Section& s : m.layout.sections) {
      if (s.va == m.layout.dirs[1][0]) c.change(m, s.data);
    }
    Expect(BuildPe(m.layout), c.error);
  }
}

TEST_F(PeTest, FailedLoadsKeepTheSlotCount) {
  const uint32_t free_before = ModuleFreeSlots();
  ModuleShape good;
  good.imports = {{"Haldrune.lmd", {"GetLastError"}}};
  ModuleShape bad_import;
  bad_import.imports = {{"Haldrune.lmd", {"Nothing"}}};
  for (int round = 0; round < 20; ++round) {
    Expect(BuildModule(bad_import).image, ERR_UNRESOLVED_IMPORT);
    ModuleRecord* r = Expect(BuildModule(good).image, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(PeLdr_Unload(r), 1);
  }
  EXPECT_EQ(ModuleFreeSlots(), free_before);
}

}  // namespace
}  // namespace pe_test
