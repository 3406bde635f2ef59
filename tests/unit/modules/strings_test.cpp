// String resources: the string blocks of ".rsrc", their slots, the lookup and its in-place conversion.
#include <string.h>

#include <string>
#include <vector>

#include "loader/base/errors.h"
#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/modules/module_fixture.h"

namespace pe_test {
namespace {

// Builds module images whose resource section holds string blocks, loads them through PeLdr_Load
// and checks both the recorded string_tables slots and what Rsrc_IdToStr returns for an id and a
// language. LoadStrings does the work for most tests: it makes room in a built image, adds the
// directory, lets a patch damage it and loads the file. Leaves finds the data entries that such a
// patch overwrites. The last two tests turn to a directory that loops and to the resources given
// back by an unload or a failed load.
constexpr uint32_t kEnglish = 0x409, kGerman = 0x407;

// Offsets of the data entries of a resource directory, in walk order.
void Leaves(const Bytes& r, uint32_t dir, int depth, std::vector<uint32_t>* out) {
  // The words at offsets 12 and 14 count the named and the numbered entries; both kinds are 8
  // bytes long and follow from offset 16, so one loop over the sum covers them.
  const uint32_t n = (r[dir + 12] | r[dir + 13] << 8) + (r[dir + 14] | r[dir + 15] << 8);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t target = Get32(&r[dir + 16 + 8 * i + 4]);
    if (target & 0x80000000u) {
      // The callers start at depth 1, so at most five levels are visited and a damaged directory
      // cannot recurse without end.
      if (depth < 5) Leaves(r, target & 0x7FFFFFFFu, depth + 1, out);
    } else {
      out->push_back(target);
    }
  }
}

class StringsTest : public ModuleTest {
 protected:
  // A module whose ".rsrc" section (at its usual place) holds the directory, changed by patch.
  ModuleRecord* LoadStrings(const std::vector<StringBlock>& blocks, const std::vector<uint32_t>& other = {},
                            void (*patch)(Bytes& rsrc) = nullptr) {
    BuiltModule m = BuildModule({});
    const uint32_t va = 0x3000;
    for (Section& s : m.layout.sections) {
      if (s.va >= va) s.va += 0x10000;  // make room below
    }
    // Entry 5 is the base relocation directory; its address is kept apart from the section list
    // and has to move by the same amount.
    m.layout.dirs[5][0] += 0x10000;
    Directory d = ResourceDirectory(va, blocks, other);
    if (patch) patch(d.data);
    m.layout.sections.insert(m.layout.sections.begin() + 2, Section{".rsrc", va, 0, d.data});
    m.layout.dirs[2][0] = va;
    m.layout.dirs[2][1] = d.size;
    PutFile("strings.lmd", Container(BuildPe(m.layout)));
    SetLastError(0);
    return PeLdr_Load("strings.lmd", nullptr);
  }
  std::string Text(ModuleRecord* m, uint32_t id, uint32_t language) {
    // A missing string becomes the text "<null>", since a std::string must not be built from a
    // null pointer.
    const char* t = Rsrc_IdToStr(m, id, language);
    return t ? std::string(t) : std::string("<null>");
  }
};

TEST_F(StringsTest, ThreeStringsFromId100) {
  ModuleRecord* m = LoadStrings({{100, kEnglish, {"Starting", "System...", "Ready"}}});
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_EQ(m->string_tables[0].used, 1u);
  EXPECT_EQ(m->string_tables[0].first_id, 100u);
  EXPECT_EQ(m->string_tables[0].language, kEnglish);
  EXPECT_EQ(m->string_tables[0].count, 3u);
  EXPECT_EQ(Text(m, 100, kEnglish), "Starting");
  EXPECT_EQ(Text(m, 101, kEnglish), "System...");
  EXPECT_EQ(Text(m, 102, kEnglish), "Ready");
  // With first id 100 and count 3 the block covers 100 to 102, so 99 and 103 are the nearest ids
  // outside.
  EXPECT_EQ(Rsrc_IdToStr(m, 103, kEnglish), nullptr);
  EXPECT_EQ(Rsrc_IdToStr(m, 99, kEnglish), nullptr);
  EXPECT_EQ(Rsrc_IdToStr(m, 100, kGerman), nullptr);
  // The text is converted in place once: the second lookup gives the same bytes at the same place.
  const char* first = Rsrc_IdToStr(m, 101, kEnglish);
  EXPECT_EQ(Rsrc_IdToStr(m, 101, kEnglish), first);
  EXPECT_STREQ(first, "System...");
  EXPECT_TRUE(PeLdr_FindModuleByAddr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first))) == m);
}

TEST_F(StringsTest, OnlyTheFirstBlockOfALanguageIsConsulted) {
  ModuleRecord* m = LoadStrings({{100, kGerman, {"Hallo"}}, {100, kEnglish, {"Hello", "World"}},
                                 {200, kEnglish, {"Later"}}});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m, 100, kGerman), "Hallo");
  EXPECT_EQ(Text(m, 101, kEnglish), "World");
  // The block at 200 is recorded in slot 2, yet the lookup stops at the first English block, whose
  // ids end at 101.
  EXPECT_EQ(Rsrc_IdToStr(m, 200, kEnglish), nullptr);
  EXPECT_EQ(m->string_tables[2].first_id, 200u);
  EXPECT_EQ(m->string_tables[2].used, 1u);
}

TEST_F(StringsTest, SixBlocksOverflowTheSlots) {
  std::vector<StringBlock> blocks;
  // Each block has a language of its own, so the failed lookup of the sixth, id 16 * 5 = 80, comes
  // from the missing slot and not from the rule that only the first block of a language counts.
  for (uint32_t i = 0; i < 6; ++i) blocks.push_back({16 * i, kEnglish + i, {"block " + std::to_string(i)}});
  ConsoleClear();
  ModuleRecord* m = LoadStrings(blocks);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(SimScreenText().find("Error: Out of Resourcespace!"), std::string::npos) << SimScreenText();
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Text(m, 16 * i, kEnglish + i), "block " + std::to_string(i));
  EXPECT_EQ(Rsrc_IdToStr(m, 80, kEnglish + 5), nullptr);
}

TEST_F(StringsTest, LeadingZeroWordsAreSkipped) {
  StringBlock b{7, kEnglish, {"first", "second"}, 4};
  ModuleRecord* m = LoadStrings({b});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m, 7, kEnglish), "first");
  EXPECT_EQ(Text(m, 8, kEnglish), "second");
}

TEST_F(StringsTest, OtherResourceTypesArePassedOver) {
  ModuleRecord* m = LoadStrings({{1, kEnglish, {"one"}}}, {3, 5, 16});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m, 1, kEnglish), "one");
  // Slot 0 has the string block, so a free slot 1 shows that types 3, 5 and 16 took none.
  EXPECT_EQ(m->string_tables[1].used, 0u);
}

TEST_F(StringsTest, EmptyBlockLeavesItsSlotFree) {
  ModuleRecord* m = LoadStrings({{10, kEnglish, {}}, {20, kGerman, {"zwanzig"}}});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Rsrc_IdToStr(m, 10, kEnglish), nullptr);
  EXPECT_EQ(m->string_tables[0].language, kGerman);
  EXPECT_EQ(Text(m, 20, kGerman), "zwanzig");
}

TEST_F(StringsTest, BadDataEntries) {
  // A data entry holds the address of its data at offset 0 and the size at 4. Four patches damage
  // the first data entry; the other one sends the first root entry out of the section, which loses
  // id 11 too, as both blocks hang below it.
  struct Case {
    const char* what;
    void (*patch)(Bytes& r);
    const char* text_of_11;  // what id 11 gives afterwards (the second block)
  } cases[] = {
      {"size 0 ends the directory's walk",
       [](Bytes& r) { std::vector<uint32_t> l; Leaves(r, 0, 1, &l); Put32(r, l[0] + 4, 0); }, "kept"},
      {"data outside the image",
       [](Bytes& r) { std::vector<uint32_t> l; Leaves(r, 0, 1, &l); Put32(r, l[0], 0x7FFFFF00); }, "kept"},
      {"size past the image",
       [](Bytes& r) { std::vector<uint32_t> l; Leaves(r, 0, 1, &l); Put32(r, l[0] + 4, 0x10000000); }, "kept"},
      {"data entry outside the section",
       [](Bytes& r) { Put32(r, 16 + 4, 0x80000000u | 0x7FFF0); }, "<null>"},
      {"string longer than the block",
       [](Bytes& r) {
         std::vector<uint32_t> l;
         Leaves(r, 0, 1, &l);
         // That makes 10 bytes, so "abc" fits whole while "defgh" has a length but no characters.
         Put32(r, l[0] + 4, 2 + 2 * 3 + 2);  // the first string and the length word of the second
       },
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleRecord* m = LoadStrings({{1, kEnglish, {"abc", "defgh"}}, {11, kGerman, {"kept"}}}, {}, c.patch);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m, 11, kGerman), c.text_of_11);
    // Whatever was recorded of the first block points inside the image.
    if (m->string_tables[0].used && m->string_tables[0].language == kEnglish) {
      // Slot 0 can hold the German block instead when the damaged one was dropped, hence the
      // language test above.
      EXPECT_EQ(Text(m, 1, kEnglish), "abc");
      EXPECT_EQ(m->string_tables[0].count, 1u);
    }
    PeLdr_Unload(m);
  }
}

TEST_F(StringsTest, DirectoryPointingAtItself) {
  // A root of 1000 entries, each a type 6 subdirectory that is the root again.
  ModuleRecord* m = LoadStrings({{1, kEnglish, {"x"}}}, {}, [](Bytes& r) {
    Bytes loop(16 + 8 * 1000, 0);
    Put16(loop, 14, 1000);
    for (uint32_t i = 0; i < 1000; ++i) {
      Put32(loop, 16 + 8 * i, 6);
      // The high bit marks a subdirectory and offset 0 is the root. A depth limit alone would not
      // do: three levels already mean 1000 * 1000 * 1000 entries.
      Put32(loop, 20 + 8 * i, 0x80000000u);
    }
    r = loop;
  });
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->string_tables[0].used, 0u);
}

TEST_F(StringsTest, StringTablesGoWithTheModule) {
  PutFile("warmup.lmd", Container(BuildModule({}).image));
  const Resources before = Snapshot();
  ModuleRecord* m = LoadStrings({{1, kEnglish, {"a", "b"}}, {5, kGerman, {"c"}}});
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(PeLdr_Unload(m), 1);
  EXPECT_EQ(Snapshot(), before);
  // A load that fails after recording the strings frees them as well.
  BuiltModule b = BuildModule({});
  b.layout.sections.push_back({".rsrc", 0x8000, 0, ResourceDirectory(0x8000, {{1, kEnglish, {"lost"}}}).data});
  b.layout.dirs[1][0] = 0x8000;  // an import directory that is no such thing
  b.layout.dirs[1][1] = 40;
  // The import directory starts on the same bytes as the resource data; its first field gets a
  // non-zero value without touching the entry counts at 12 and 14.
  Put32(b.layout.sections.back().data, 0, 0x8000);
  PutFile("fails.lmd", Container(BuildPe(b.layout)));
  const Resources again = Snapshot();
  EXPECT_EQ(PeLdr_Load("fails.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_UNRESOLVED_IMPORT);
  EXPECT_EQ(Snapshot(), again);
}

}  // namespace
}  // namespace pe_test
