// The loader's tar extractor against archives made by GNU tar: member sizes around the block size,
// a member of several MiB, archives cut short, and members that must not be written.
#include <gtest/gtest.h>
#include "loader/archive/archive.h"
#include "loader/storage/storage.h"
#include "tests/unit/archive/archive_fixture.h"

namespace archive_test {
namespace {
using storage_test::Bytes;
using storage_test::Pattern;

class Formats : public ArchiveTest, public ::testing::WithParamInterface<const char*> {};

const Files kSizes = {{"s511.bin", Pattern(511, 1)},  {"s512.bin", Pattern(512, 2)},
                      {"s513.bin", Pattern(513, 3)},  {"big.bin", Pattern(3u << 20 | 777, 4)},
                      {"core.cfg", Bytes("[x]\r\n")}, {"empty.txt", {}}};

TEST_P(Formats, EveryRegularMemberArrivesByteForByte) {
  Volume({{"FACTORY.DEF", Tar(kSizes, GetParam())}, {"EMPTY.TXT", Bytes("kept")}, {"OTHER.TXT", Bytes("o")}});
  ASSERT_TRUE(ExtractArchive("factory.def", "", nullptr));
  auto files = RootFiles();
  for (const auto& f : kSizes) {
    if (f.second.empty()) {
      continue;
    }
    std::string upper;
    for (char c : f.first) upper += static_cast<char>(toupper(c));
    EXPECT_EQ(files[upper], f.second) << f.first;
  }
  // An empty member creates nothing and leaves an existing file alone.
  EXPECT_EQ(files["EMPTY.TXT"], Bytes("kept"));
  EXPECT_EQ(files["OTHER.TXT"], Bytes("o"));
  EXPECT_EQ(files.count("EXTRACT.TMP"), 0u);
  ExpectClean();
}

TEST_P(Formats, MissingEndBlocksStillEndTheArchive) {
  const std::vector<uint8_t> full = Tar({{"a.txt", Bytes("alpha")}, {"b.txt", Pattern(1500, 9)}}, GetParam());
  // Two headers and their data: with the last block's padding, and ending with the data itself.
  for (size_t length : {size_t{512 + 512 + 512 + 1536}, size_t{512 + 512 + 512 + 1500}}) {
    SCOPED_TRACE(length);
    StorageReset();
    Volume({{"FACTORY.DEF", std::vector<uint8_t>(full.begin(), full.begin() + length)}});
    ASSERT_TRUE(ExtractArchive("factory.def", "", nullptr));
    auto files = RootFiles();
    EXPECT_EQ(files["A.TXT"], Bytes("alpha"));
    EXPECT_EQ(files["B.TXT"], Pattern(1500, 9));
  }
}

// Cut points in a two-member archive: in the second member's data, in its header, and right after
// the first header. What was complete before the cut arrives; the cut member leaves its old file.
struct Cut {
  const char* label;
  size_t length;
};

TEST_P(Formats, CutArchivesFailAndLeaveNoHalfFile) {
  std::vector<uint8_t> full = Tar({{"a.txt", Bytes("alpha")}, {"b.bin", Pattern(70000, 5)}}, GetParam());
  for (Cut cut : {Cut{"in data", 1024 + 512 + 40000}, Cut{"in header", 1024 + 100}, Cut{"data missing", 512}}) {
    SCOPED_TRACE(cut.label);
    std::vector<uint8_t> tar(full.begin(), full.begin() + cut.length);
    StorageReset();
    Volume({{"FACTORY.DEF", tar}, {"B.BIN", Bytes("old b")}});
    EXPECT_FALSE(ExtractArchive("factory.def", "", nullptr));
    auto files = RootFiles();
    EXPECT_EQ(files["B.BIN"], Bytes("old b"));
    EXPECT_EQ(files.count("EXTRACT.TMP"), 0u);
    if (cut.length > 1024) {
      EXPECT_EQ(files["A.TXT"], Bytes("alpha"));
    }
    ExpectClean();
  }
}

INSTANTIATE_TEST_SUITE_P(GnuTar, Formats, ::testing::Values("ustar", "gnu"));

// Members that would land outside the root directory or under a name the volume cannot hold fail the
// extraction; nothing is written under any other name, and no directory appears.
struct Unsafe {
  const char* label;
  std::string tar_args;
  Files files;
};

TEST_F(ArchiveTest, NamesOutsideTheRootDirectoryAreRefused) {
  const std::vector<Unsafe> cases = {
      {"directory part", "", {{"sub/x.txt", Bytes("x")}}},
      {"dot slash", "", {{"./x.txt", Bytes("x")}}},
      {"dot dot", "-P", {{"../x.txt", Bytes("x")}}},
      {"absolute", "-P", {{"/x.txt", Bytes("x")}}},
      {"not 8.3", "", {{"toolongname.txt", Bytes("x")}}},
      {"two dots", "", {{"x.t.xt", Bytes("x")}}},
      {"the temporary's name", "", {{"extract.tmp", Bytes("x")}}},
      {"the temporary's name with a trailing dot", "", {{"EXTRACT.TMP.", Bytes("x")}}},
  };
  for (const Unsafe& c : cases) {
    SCOPED_TRACE(c.label);
    StorageReset();
    Files files = c.files;
    std::string args = c.tar_args;
    if (c.label == std::string("dot dot") || c.label == std::string("absolute")) {
      // tar keeps such names only when told to, and reads them from outside its folder: archive a
      // plain file under a rewritten name.
      std::string name = files[0].first;
      files[0].first = "x.txt";
      args += " --transform=s,^x.txt$," + name + ",";
    }
    std::vector<uint8_t> tar = Tar(files, "ustar", args);
    Volume({{"FACTORY.DEF", tar}});
    EXPECT_FALSE(ExtractArchive("factory.def", "", nullptr));
    auto root = RootFiles();
    EXPECT_EQ(root.size(), 1u) << "only FACTORY.DEF may be there";
    ExpectClean();
  }
}

TEST_F(ArchiveTest, ATrailingDotNamesTheFileWithoutExtension) {
  Volume({{"FACTORY.DEF", Tar({{"a.", Bytes("dot")}}, "ustar")}});
  ASSERT_TRUE(ExtractArchive("factory.def", "", nullptr));
  EXPECT_EQ(RootFiles()["A"], Bytes("dot"));
}

TEST_F(ArchiveTest, UstarPrefixCountsAsDirectoryPart) {
  std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
  std::vector<uint8_t> tar = Tar({{deep + "/p.txt", Bytes("p")}}, "ustar");
  ASSERT_NE(tar[345], 0) << "tar did not use the prefix field";
  Volume({{"FACTORY.DEF", tar}});
  EXPECT_FALSE(ExtractArchive("factory.def", "", nullptr));
  EXPECT_EQ(RootFiles().count("P.TXT"), 0u);
}

TEST_F(ArchiveTest, LinksFifosDevicesAndDirectoriesAreSkipped) {
  std::string src = Dir() + "/special";
  ASSERT_EQ(Shell("mkdir -p " + src + "/sub && cd " + src + " && printf target > t.txt && ln -s t.txt sym.txt && "
                  "ln t.txt hard.txt && mkfifo fifo.txt && "
                  "tar --format=gnu -cf ../special.tar sub t.txt sym.txt hard.txt fifo.txt"),
            0);
  std::vector<uint8_t> tar = storage_test::ReadHostFile(Dir() + "/special.tar");
  // A character device member needs no device on the host: tar's header for one, made by Python.
  ASSERT_EQ(Shell("python3 -c \"import tarfile; t = tarfile.open('" + Dir() +
                  "/dev.tar', 'w', format=tarfile.USTAR_FORMAT); i = tarfile.TarInfo('dev.txt'); "
                  "i.type = tarfile.CHRTYPE; i.devmajor, i.devminor = 1, 3; t.addfile(i); t.close()\""),
            0);
  std::vector<uint8_t> dev = storage_test::ReadHostFile(Dir() + "/dev.tar");
  dev.resize(512);  // the device's header only, then the gnu archive
  tar.insert(tar.begin(), dev.begin(), dev.end());
  Volume({{"FACTORY.DEF", tar}});
  ASSERT_TRUE(ExtractArchive("factory.def", "", nullptr));
  auto root = RootFiles();
  EXPECT_EQ(root["T.TXT"], Bytes("target"));
  // A hard link repeats no data (size 0), so it is passed over as an empty member.
  for (const char* absent : {"SYM.TXT", "HARD.TXT", "FIFO.TXT", "DEV.TXT", "SUB"}) EXPECT_EQ(root.count(absent), 0u) << absent;
  ExpectClean();
}

TEST_F(ArchiveTest, NameListPicksMembersWithoutRegardToCase) {
  std::vector<uint8_t> tar = Tar({{"fwldr.cfg", Bytes("f")}, {"core.cfg", Bytes("c")}}, "ustar");
  Volume({{"FACTORY.DEF", tar}});
  const char* const core[] = {"CORE.CFG", nullptr};
  EXPECT_TRUE(ExtractArchive("factory.def", "", core));
  auto root = RootFiles();
  EXPECT_EQ(root["CORE.CFG"], Bytes("c"));
  EXPECT_EQ(root.count("FWLDR.CFG"), 0u);
  const char* const missing[] = {"core.cfg", "passwd", nullptr};
  EXPECT_FALSE(ExtractArchive("factory.def", "", missing));
}

TEST_F(ArchiveTest, SizesBeyondTheArchiveAndMissingArchivesFail) {
  std::vector<uint8_t> tar = Tar({{"a.txt", Bytes("alpha")}}, "ustar");
  memcpy(&tar[124], "77777777777", 11);  // 8 GiB
  Volume({{"FACTORY.DEF", tar}});
  EXPECT_FALSE(ExtractArchive("factory.def", "", nullptr));
  EXPECT_EQ(RootFiles().count("A.TXT"), 0u);
  EXPECT_FALSE(ExtractArchive("nothere.def", "", nullptr));
}

TEST_F(ArchiveTest, FactoryResetDeletesTheStateFilesThenUnpacks) {
  const char* state[] = {"FWCORE.CFG", "FWCORE_N.CFG", "CERTDB.DAT", "CERTDB_N.DAT", "PASSWD", "WEBAUTH.TAR",
                         "BREVON.CFG", "BREVON_N.CFG", "LEASE.DAT", "LEASE.TMP", "DHCPSERV.DAT", "DHCPRELY.DAT",
                         "CLUSTER.CFG", "ZONEDEF.DAT", "NODEID.DAT", "HACFG.TMP", "IDSSIGS.DAT",
                         "CERTDB.CPY", "CERTDB.NEW"};
  Files root = {{"FACTORY.DEF", Tar({{"fwldr.cfg", Bytes("factory fwldr")}, {"passwd", Bytes("p:0:MD5::\n")}}, "gnu")},
                {"FWLDR.CFG", Bytes("mine")}, {"KEEP.TXT", Bytes("keep")}};
  for (const char* s : state) root.push_back({s, Bytes(s)});
  Volume(root);
  ASSERT_TRUE(FactoryReset("factory.def"));
  auto files = RootFiles();
  for (const char* s : state)
    if (std::string(s) != "PASSWD") {
      EXPECT_EQ(files.count(s), 0u) << s;
    }
  EXPECT_EQ(files["PASSWD"], Bytes("p:0:MD5::\n"));
  EXPECT_EQ(files["FWLDR.CFG"], Bytes("factory fwldr"));
  EXPECT_EQ(files["KEEP.TXT"], Bytes("keep"));
  ExpectClean();
}

TEST_F(ArchiveTest, FactoryResetWithoutArchiveStillDeletes) {
  Volume({{"FWCORE.CFG", Bytes("x")}, {"IDSSIGS.DAT", Bytes("y")}});
  EXPECT_FALSE(FactoryReset("factory.def"));
  EXPECT_TRUE(RootFiles().empty());
}

}  // namespace
}  // namespace archive_test
