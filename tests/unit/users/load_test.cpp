// The passwd reader's field rules and the writer's form, case by case: what loads, what is skipped,
// and what the next save writes (read back with mtype).
#include <string>
#include <vector>

#include "tests/unit/users/users_fixture.h"

namespace users_test {
namespace {

const std::string kHash = "0a1b" + std::string("0123456789abcdef0123456789abcdef");

struct LoadCase {
  const char* label;
  std::string content;
  std::vector<std::string> users;  // as Describe shows them
  std::string written;             // passwd after a save
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

std::string U(const std::string& name, uint32_t uid, const std::string& hash_id, const std::string& hash,
              const std::string& groups) {
  return name + "|" + std::to_string(uid) + "|" + hash_id + "|" + hash + "|" + groups + "|408";
}

std::vector<LoadCase> Cases() {
  const std::string n64(64, 'n'), n65(65, 'n'), g256(256, 'g'), g257(257, 'g'), h64(64, 'f'), h65(65, 'f');
  // A line of exactly the longest length the reader takes: 1432 bytes and the line feed.
  std::string longest = "long:1:MD5::g:";
  longest += std::string(1432 - longest.size(), 'x');
  // One byte more, followed by what would be a user if the line's tail were read as a line.
  std::string overlong = "over:1:MD5::g:";
  overlong += std::string(1433 - overlong.size(), 'x');
  std::string far_tail = "far:1:MD5::g:" + std::string(3000, 'y');
  std::string with_nul = std::string("a\0b:1:MD5::\n", 12) + "c:2:MD5::\n";
  return {
      {"five_fields", "alice:1000:MD5:" + kHash + ":admins;ops\n", {U("alice", 1000, "MD5", kHash, "admins;ops")},
       "alice:1000:MD5:" + kHash + ":admins;ops\n"},
      {"four_fields_get_empty_groups", "bob:7:MD5:" + kHash + "\n", {U("bob", 7, "MD5", kHash, "")},
       "bob:7:MD5:" + kHash + ":\n"},
      {"octal_uid", "carol:010:MD5::\n", {U("carol", 8, "MD5", "", "")}, "carol:8:MD5::\n"},
      {"octal_uid_stops_at_a_non_octal_digit", "c:09:MD5::\n", {U("c", 0, "MD5", "", "")}, "c:0:MD5::\n"},
      {"uid_beyond_32_bits_is_the_largest", "c:9999999999:MD5::\n", {U("c", 4294967295u, "MD5", "", "")},
       "c:4294967295:MD5::\n"},
      {"uid_with_a_letter", "dave:1a:MD5::\nok:1:MD5::\n", {U("ok", 1, "MD5", "", "")}, "ok:1:MD5::\n"},
      {"uid_too_long_or_empty_or_signed", "a:12345678901:MD5::\nb::MD5::\nc:-1:MD5::\nd:+1:MD5::\n", {}, ""},
      {"name_empty", ":1:MD5::\n", {}, ""},
      {"name_of_64_and_65", n64 + ":1:MD5::\n" + n65 + ":2:MD5::\n", {U(n64, 1, "MD5", "", "")},
       n64 + ":1:MD5::\n"},
      {"too_few_fields", "eve\neve:1\neve:1:MD5\n", {}, ""},
      {"hash_id_empty_or_too_long", "a:1::x\nb:1:ABCDEFGHIJK:\nc:1:ABCDEFGHIJ:\n",
       {U("c", 1, "ABCDEFGHIJ", "", "")}, "c:1:ABCDEFGHIJ::\n"},
      {"password_hash_of_64_and_65", "a:1:MD5:" + h64 + "\nb:1:MD5:" + h65 + "\n", {U("a", 1, "MD5", h64, "")},
       "a:1:MD5:" + h64 + ":\n"},
      {"groups_of_256_and_257", "a:1:MD5::" + g256 + "\nb:1:MD5::" + g257 + "\n", {U("a", 1, "MD5", "", g256)},
       "a:1:MD5::" + g256 + "\n"},
      {"sixth_field_with_colons_kept", "frank:5:MD5::g:x:y::z\n", {U("frank", 5, "MD5", "", "g")},
       "frank:5:MD5::g:x:y::z\n"},
      {"empty_sixth_field_kept", "gina:5:MD5::g:\n", {U("gina", 5, "MD5", "", "g")}, "gina:5:MD5::g:\n"},
      {"last_line_without_line_feed", "a:1:MD5::\nb:2:MD5::", {U("a", 1, "MD5", "", ""), U("b", 2, "MD5", "", "")},
       "a:1:MD5::\nb:2:MD5::\n"},
      {"cr_lf_stays_in_the_last_field", "a:1:MD5::g\r\nb:2:MD5:h\r\n",
       {U("a", 1, "MD5", "", "g\r"), U("b", 2, "MD5", "h\r", "")}, "a:1:MD5::g\r\nb:2:MD5:h\r:\n"},
      {"longest_line", longest + "\n", {U("long", 1, "MD5", "", "g")}, longest + "\n"},
      {"overlong_line_skipped_with_its_tail", overlong + "administrator:0:MD5::\nb:2:MD5::\n",
       {U("b", 2, "MD5", "", "")}, "b:2:MD5::\n"},
      {"overlong_last_line", "b:2:MD5::\n" + far_tail, {U("b", 2, "MD5", "", "")}, "b:2:MD5::\n"},
      {"overlong_last_line_of_exactly_the_limit", "b:2:MD5::\n" + longest + "x", {U("b", 2, "MD5", "", "")},
       "b:2:MD5::\n"},
      {"nul_in_a_line", with_nul, {U("c", 2, "MD5", "", "")}, "c:2:MD5::\n"},
      {"blank_and_junk_lines", "\n\nnot a user\n:::::\na:1:MD5::\n\n", {U("a", 1, "MD5", "", "")}, "a:1:MD5::\n"},
      {"names_differing_in_case_both_kept", "a:1:MD5::\nA:2:MD5::\n",
       {U("a", 1, "MD5", "", ""), U("A", 2, "MD5", "", "")}, "a:1:MD5::\nA:2:MD5::\n"},
      {"empty_file", "", {}, ""},
  };
}

class LoadRules : public UsersTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadRules, LoadsSavesAndLoadsAgain) {
  const LoadCase& c = GetParam();
  DiskWithPasswd(c.content);
  EXPECT_EQ(Enumerate(), c.users);
  ASSERT_EQ(User_SaveDB(), 1);
  EXPECT_EQ(Passwd(), c.written);
  // What was written loads as what it came from.
  Restart();
  EXPECT_EQ(Enumerate(), c.users);
  EXPECT_TRUE(Files().size() > 0);
  for (const std::string& f : Files()) EXPECT_NE(f, "PASSWD.TMP");
}

INSTANTIATE_TEST_SUITE_P(Lines, LoadRules, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.label); });

// The database rejects nothing that it wrote itself: a user whose line the writer cannot fit makes
// the save fail before passwd is touched.
TEST_F(UsersTest, SaveRefusesALineTheReaderCouldNotTake) {
  std::string line = "long:1:MD5::g:" + std::string(1432 - 14, 'x') + "\n";
  DiskWithPasswd(line);
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "long"), 1);
  strcpy(r.groups, "a longer group list");
  ASSERT_EQ(User_Modify(&r, sizeof(r)), 1);
  EXPECT_EQ(User_SaveDB(), 0);
  EXPECT_EQ(GetLastError(), 56u);
  EXPECT_EQ(Passwd(), line);
  for (const std::string& f : Files()) EXPECT_NE(f, "PASSWD.TMP");
}

}  // namespace
}  // namespace users_test
