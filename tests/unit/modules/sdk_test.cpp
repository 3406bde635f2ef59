// The SDK header against the loader: this file compiles only when every function the SDK declares
// has exactly the loader's signature (two C-linkage declarations of one name must agree), and the
// test checks that every name of the export list is declared there.
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"
#include "loader/users/users.h"

#define HALDRUNE_SDK_NO_TYPES
#include "sdk/haldrune.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string SourceRoot() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/unit/modules/"));
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SdkHeader, DeclaresEveryExport) {
  const std::string header = ReadText(SourceRoot() + "/sdk/haldrune.h");
  std::istringstream list(ReadText(SourceRoot() + "/loader/exports.txt"));
  ASSERT_FALSE(header.empty());
  std::string line;
  bool saw_first = false, saw_modules = false;
  while (std::getline(list, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name, attribute;
    if (!(words >> name)) continue;
    words >> attribute;
    saw_first |= name == "GetLastError";
    saw_modules |= name == "PeLdr_Load";
    // A function is declared as NAME(...), data as "extern ... NAME;".
    const std::regex declared(attribute == "data" ? "extern [^;\n]*\\b" + name + ";" : "\\b" + name + "\\(");
    EXPECT_TRUE(std::regex_search(header, declared)) << name << " is not declared in sdk/haldrune.h";
  }
  EXPECT_TRUE(saw_first && saw_modules);
}

}  // namespace
