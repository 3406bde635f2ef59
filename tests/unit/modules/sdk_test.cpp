// Each exported declaration is written once: the export list and the SDK's family headers name
// the same functions, and no loader file declares one of them again. The loader's sources are
// built with -Werror=missing-declarations, and they see the SDK's declarations through their
// subsystem headers, so a definition whose signature differs from the SDK's does not compile.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// Files below dir (relative to the source root) whose names end in one of the suffixes.
void ListFiles(const std::string& dir, const std::vector<std::string>& suffixes, std::vector<std::string>* out) {
  DIR* d = opendir((SourceRoot() + "/" + dir).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      ListFiles(rel, suffixes, out);
      continue;
    }
    for (const std::string& s : suffixes)
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) out->push_back(rel);
  }
  closedir(d);
}

struct Export {
  std::string name;
  bool data;
};

std::vector<Export> ExportList() {
  std::vector<Export> list;
  std::istringstream in(ReadText(SourceRoot() + "/loader/exports.txt"));
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    Export e;
    std::string attribute;
    if (!(words >> e.name)) continue;
    words >> attribute;
    e.data = attribute == "data";
    list.push_back(e);
  }
  return list;
}

std::string SdkText() {
  std::vector<std::string> headers;
  ListFiles("sdk/haldrune", {".h"}, &headers);
  std::string all;
  for (const std::string& h : headers) all += ReadText(SourceRoot() + "/" + h);
  return all;
}

// A declaration starts a line (at file scope) with a return type and ends in ';'.
std::regex Declaration(const std::string& name) {
  return std::regex("(^|\\n)(extern \"C\" )?(\\[\\[noreturn\\]\\] |HALDRUNE_NORETURN )?[A-Za-z_][\\w \\*]*[ \\*]" +
                    name + "\\s*\\([^;{]*\\)\\s*;");
}

TEST(SdkHeader, DeclaresEveryExportOnce) {
  const std::string sdk = SdkText();
  const std::vector<Export> exports = ExportList();
  ASSERT_GT(exports.size(), 100u);
  for (const Export& e : exports) {
    const std::regex declared = e.data ? std::regex("extern [^;\\n]*\\b" + e.name + ";") : Declaration(e.name);
    auto begin = std::sregex_iterator(sdk.begin(), sdk.end(), declared);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 1) << e.name << " is not declared once in sdk/haldrune/";
  }
}

TEST(SdkHeader, DeclaresNothingTheLoaderDoesNotExport) {
  const std::string sdk = SdkText();
  std::set<std::string> names;
  for (const Export& e : ExportList()) names.insert(e.name);
  const std::regex function("(^|\\n)(HALDRUNE_NORETURN )?[A-Za-z_][\\w \\*]*[ \\*]([A-Za-z_]\\w*)\\s*\\([^;{]*\\)\\s*;");
  size_t seen = 0;
  for (auto it = std::sregex_iterator(sdk.begin(), sdk.end(), function); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[3];
    if (it->str().find("typedef") != std::string::npos) continue;  // function pointer types
    ++seen;
    EXPECT_TRUE(names.count(name)) << name << " is declared in the SDK but not in loader/exports.txt";
  }
  EXPECT_GT(seen, 100u);
}

TEST(SdkHeader, NoLoaderFileDeclaresAnExportAgain) {
  std::vector<std::string> files;
  ListFiles("loader", {".h", ".cpp"}, &files);
  ASSERT_FALSE(files.empty());
  const std::vector<Export> exports = ExportList();
  for (const std::string& f : files) {
    const std::string text = ReadText(SourceRoot() + "/" + f);
    for (const Export& e : exports) {
      if (text.find(e.name) == std::string::npos) continue;
      const std::regex declared =
          e.data ? std::regex("(^|\\n)extern [^;\\n(]*\\b" + e.name + ";") : Declaration(e.name);
      EXPECT_FALSE(std::regex_search(text, declared)) << f << " declares " << e.name << " again";
    }
  }
}

// The check must see a declaration where there is one, or the tests above prove nothing.
TEST(SdkHeader, DeclarationPatternFindsTheUsualForms) {
  const struct {
    const char* text;
    bool declaration;
  } cases[] = {
      {"int FAT_Close(HandleHeader* handle);", true},
      {"\nextern \"C\" uint32_t FAT_Close();", true},
      {"\n[[noreturn]] void FAT_Close(uint32_t unused);", true},
      {"\nHandleHeader* FAT_Close(uint32_t drive,\n                         const char* name);", true},
      {"\nint FAT_Close(HandleHeader* h) {\n  return 0;\n}", false},
      {"\n  if (!FAT_Close(handle)) return;", false},
      {"\n  FAT_Close(h);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.text, Declaration("FAT_Close")), c.declaration) << c.text;
}

}  // namespace
