// Modules built by the SDK with MinGW, checked from outside with python3-pefile and bzip2, then
// loaded, bound against the loader's exports and run in the simulator. Also the loader's own export
// directory in HALDRUNE.BIN, and mkmodule.
#include <string.h>

#include <string>
#include <vector>

#include "loader/base/bootinfo.h"
#include "loader/base/errors.h"
#include "loader/console/console.h"
#include "loader/modules/modules_internal.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/modules/module_fixture.h"

// Calls fn(arg) with ESP 4 (mod 16) before the call: only the 4-byte alignment MinGW code keeps.
extern "C" uint32_t CallWithWordAlignedStack(uint32_t fn, void* arg);
asm(R"(
	.pushsection .text
	.globl CallWithWordAlignedStack
	.type CallWithWordAlignedStack, @function
CallWithWordAlignedStack:
	pushl %ebp
	movl %esp, %ebp
	movl 8(%ebp), %eax
	movl 12(%ebp), %ecx
	andl $-16, %esp
	subl $8, %esp
	pushl %ecx
	call *%eax
	movl %ebp, %esp
	popl %ebp
	ret
	.popsection
)");

namespace pe_test {
namespace {

struct Args {
  ModuleRecord* module;
  uint32_t argc;
  char** argv;
};

std::string SourceRoot() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/unit/modules/"));
}
std::string ModuleFile(const std::string& name) { return BuildDir() + "/modules/test/" + name + ".lmd"; }
// The image a container carries: NAME.dll without its debug sections.
std::string ModuleImage(const std::string& name) {
  return BuildDir() + "/modules/" + name + ".dir/" + name + ".stripped.dll";
}
std::string Mkmodule() { return "/usr/bin/python3 " + SourceRoot() + "/tools/mkmodule"; }

const char kPefileScript[] = R"(
import pefile, sys
p = pefile.PE(sys.argv[1])
o = p.OPTIONAL_HEADER
print("machine %#x base %#x stack %#x version %d.%d entry %#x size %#x" % (p.FILE_HEADER.Machine, o.ImageBase,
      o.SizeOfStackReserve, o.MajorImageVersion, o.MinorImageVersion, o.AddressOfEntryPoint, o.SizeOfImage))
for e in p.DIRECTORY_ENTRY_IMPORT:
    print("import", e.dll.decode(), " ".join(sorted(i.name.decode() for i in e.imports)))
print("relocations", sum(len(b.entries) for b in getattr(p, "DIRECTORY_ENTRY_BASERELOC", [])))
at = 0
for s in p.sections:
    if s.PointerToRawData:
        assert s.PointerToRawData >= at, "section data out of file order"
        at = s.PointerToRawData + s.SizeOfRawData
print("file order ok")
)";

class MingwTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    WriteHostFile(Dir() + "/pe.py", Bytes(kPefileScript, kPefileScript + sizeof(kPefileScript) - 1));
  }
  std::string Pefile(const std::string& image) {
    std::string out;
    EXPECT_EQ(Shell("/usr/bin/python3 " + Dir() + "/pe.py " + image, &out), 0) << out;
    return out;
  }
  bool Install(const std::string& name) {
    const Bytes file = ReadHostFile(ModuleFile(name));
    EXPECT_FALSE(file.empty()) << ModuleFile(name) << " is missing: build the module_" << name << " target";
    if (file.empty()) return false;
    PutFile(name + ".lmd", file);
    return true;
  }
};

TEST_F(MingwTest, ModulesParseWithPefile) {
  struct Case {
    const char* name;
    const char* header;
    const char* imports;
  } cases[] = {
      {"hello", "machine 0x14c base 0x10000000 stack 0x10000 version 1.2",
       "import Haldrune.lmd ConsoleTextOut ErrorCodeToStr FreeHigh GetFirewallLoaderVersion GetLastError MallocHigh "
       "PeLdr_FindModule PeLdr_FindModuleByAddr PeLdr_GetProcAddress PeLdr_Unload SetLastError _fltused _ftol "
       "_msize\n"},
      {"current", "machine 0x14c base 0x400000 stack 0x8000 version 2.0",
       "import Haldrune.lmd ConsoleTextOut GetFirewallLoaderVersion\n"},
      {"noimport", "machine 0x14c base 0x10000000 stack 0x10000 version 2.0", "NoSuchExport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Pefile(ModuleImage(c.name));
    EXPECT_NE(out.find(c.header), std::string::npos) << out;
    EXPECT_NE(out.find(c.imports), std::string::npos) << out;
    EXPECT_NE(out.find("file order ok"), std::string::npos) << out;
    EXPECT_EQ(out.find("relocations 0\n"), std::string::npos) << out;
  }
}

// What the loader reads from the image agrees with pefile.
TEST_F(MingwTest, LoaderAgreesWithPefile) {
  ASSERT_TRUE(Install("hello"));
  ModuleRecord* m = PeLdr_Load("hello.lmd", nullptr);
  ASSERT_NE(m, nullptr) << GetLastError();
  char expected[128];
  snprintf(expected, sizeof(expected), "stack %#x version 1.2 entry %#x size %#x", m->stack_size, m->entry_rva,
           m->image_size);
  EXPECT_NE(Pefile(ModuleImage("hello")).find(expected), std::string::npos) << expected;
  EXPECT_STREQ(m->container_version, "1.2.3.4");
  EXPECT_NE(m->image_base, 0x10000000u);  // relocated into the user pool
}

TEST_F(MingwTest, ModuleRunsAndCallsBack) {
  ASSERT_TRUE(Install("hello"));
  ModuleRecord* m = PeLdr_Load("hello.lmd", nullptr);
  ASSERT_NE(m, nullptr) << GetLastError();
  char one[] = "one", two[] = "-ff";
  char* argv[] = {one, two};
  Args args{m, 2, argv};
  ConsoleClear();
  const uint32_t entry = PeLdr_GetEntryPoint(m);
  ASSERT_EQ(PeLdr_FindModuleByAddr(entry), m);
  const uint32_t result = CallWithWordAlignedStack(entry, &args);
  EXPECT_EQ(result, 0x1FFu) << std::hex << result;
  const std::string screen = SimScreenText();
  EXPECT_NE(screen.find("hello: module running\nhello: argument one\nhello: argument -ff\n"), std::string::npos)
      << screen;
  char text[64];
  ErrorCodeToStr(text, sizeof(text), ERR_UNRESOLVED_IMPORT);
  EXPECT_NE(screen.find(std::string("hello: ") + text), std::string::npos) << screen;
  // Run twice: nothing of the first run is left in the way.
  EXPECT_EQ(CallWithWordAlignedStack(entry, &args), 0x1FFu);
  EXPECT_EQ(PeLdr_Unload(m), 1);
}

TEST_F(MingwTest, ModulesThatCannotLoad) {
  ASSERT_TRUE(Install("noimport"));
  ASSERT_TRUE(Install("newer"));
  ASSERT_TRUE(Install("current"));
  const Resources before = Snapshot();
  EXPECT_EQ(PeLdr_Load("noimport.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_UNRESOLVED_IMPORT);
  EXPECT_EQ(PeLdr_Load("newer.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_BAD_FORMAT);
  EXPECT_EQ(Snapshot(), before);
  ModuleRecord* m = PeLdr_Load("current.lmd", nullptr);
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_EQ(GetStackSize(m), 0x8000u);
  Args args{m, 0, nullptr};
  EXPECT_EQ(CallWithWordAlignedStack(PeLdr_GetEntryPoint(m), &args), 0x02000C00u);
  EXPECT_NE(SimScreenText().find("version check passed"), std::string::npos);
}

// The export directory the build generates for HALDRUNE.BIN: wrapped in a minimal PE header at the
// descriptor's place, pefile reads the names (sorted bytewise) and their RVAs, which must be the
// symbols of haldrune.elf.
const char kExportScript[] = R"(
import pefile, struct, subprocess, sys
bin_path, elf, exports, out = sys.argv[1:5]
data = bytearray(open(bin_path, "rb").read())
magic, header_size, entry, memory_size = struct.unpack_from("<IIII", data, 0)
assert magic == 0x52444C48, "no loader header"
base, size, entry_rva = struct.unpack_from("<III", data, 16)
export_rva, export_size = struct.unpack_from("<II", data, 28)
name = data[28 + 128:28 + 128 + 64].split(b"\0")[0].decode()
# Headers over the first bytes (the loader header and the start of .text are not needed here).
raw = (len(data) + 0x1FF) & ~0x1FF
data += bytes(raw - len(data))
pe = bytearray(0x178 + 40)
pe[0:2] = b"MZ"
struct.pack_into("<I", pe, 0x3C, 0x40)
struct.pack_into("<4sHHIIIHH", pe, 0x40, b"PE\0\0", 0x14C, 1, 0, 0, 0, 224, 0x2102)
opt = 0x58
struct.pack_into("<HBBIIIIII", pe, opt, 0x10B, 1, 0, 0, 0, 0, entry_rva, 0x1000, 0)
struct.pack_into("<III", pe, opt + 28, base, 0x1000, 0x200)
struct.pack_into("<I", pe, opt + 56, (size + 0xFFF) & ~0xFFF)
struct.pack_into("<I", pe, opt + 60, 0x1000)
struct.pack_into("<I", pe, opt + 92, 16)
struct.pack_into("<II", pe, opt + 96, export_rva, export_size)
struct.pack_into("<8sIIII", pe, opt + 224, b".image", raw - 0x1000, 0x1000, raw - 0x1000, 0x1000)
data[0:len(pe)] = pe
open(out, "wb").write(data)
p = pefile.PE(out)
d = p.DIRECTORY_ENTRY_EXPORT
got = [(s.name.decode(), s.address) for s in d.symbols]
names = []
for line in open(exports):
    line = line.split("#", 1)[0].split()
    if line:
        names.append(line[0])
want = sorted(names, key=lambda n: n.encode())
symbols = {}
for line in subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3:
        symbols[parts[2]] = int(parts[0], 16) - base
problems = []
if p.get_string_at_rva(d.struct.Name).decode() != name:
    problems.append("dll name")
if [n for n, _ in got] != want:
    problems.append("names differ from the export list")
for n, rva in got:
    if symbols.get(n) != rva:
        problems.append("%s at %#x, symbol at %s" % (n, rva, symbols.get(n)))
print("exports %d %s %s" % (len(got), name, "ok" if not problems else "; ".join(problems)))
)";

TEST_F(MingwTest, LoaderExportDirectoryParsesWithPefile) {
  WriteHostFile(Dir() + "/exports.py", Bytes(kExportScript, kExportScript + sizeof(kExportScript) - 1));
  std::string out;
  const std::string dist = BuildDir() + "/dist";
  ASSERT_EQ(Shell("/usr/bin/python3 " + Dir() + "/exports.py " + dist + "/HALDRUNE.BIN " + dist + "/haldrune.elf " +
                      SourceRoot() + "/loader/exports.txt " + Dir() + "/wrapped.dll",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find(" Haldrune.lmd ok"), std::string::npos) << out;
}

TEST_F(MingwTest, MkmoduleWritesABzip2Stream) {
  std::string out;
  ASSERT_EQ(Shell(Mkmodule() + " --help", &out), 0);
  EXPECT_NE(out.find("usage: mkmodule"), std::string::npos) << out;
  const std::string container = Dir() + "/out.lmd";
  ASSERT_EQ(Shell(Mkmodule() + " " + ModuleImage("hello") + " -o " + container +
                      " --version 9.8.7.6 --require-loader 2.0.12 --require Tolvanri=0x01000000",
                  &out),
            0)
      << out;
  const Bytes file = ReadHostFile(container);
  ASSERT_GT(file.size(), 12u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x00, 0x0E, 0x0F, 0x0C}));
  const uint32_t h = file[8] << 24 | file[9] << 16 | file[10] << 8 | file[11];
  Bytes expected_records = {0x80, 0x02, 0x00, 0x04, 9, 8, 7, 6, 0x80, 0x04, 0x00, 13};
  AppendText(expected_records, "Haldrune");
  Append32(expected_records, 0x02000C00);
  expected_records.insert(expected_records.end(), {0x80, 0x04, 0x00, 13});
  AppendText(expected_records, "Tolvanri");
  Append32(expected_records, 0x01000000);
  ASSERT_EQ(h, 12 + expected_records.size());
  EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + h), expected_records);
  // The rest is a plain bzip2 stream of the image.
  ASSERT_EQ(Shell("tail -c +" + std::to_string(h + 1) + " " + container + " | bzip2 -d > " + Dir() + "/back.dll && cmp " +
                      Dir() + "/back.dll " + ModuleImage("hello"),
                  &out),
            0)
      << out;
  // And the loader takes it.
  PutFile("out.lmd", file);
  ModuleRecord* m = PeLdr_Load("out.lmd", nullptr);
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_STREQ(m->container_version, "9.8.7.6");
}

TEST_F(MingwTest, MkmoduleRefusesBadInput) {
  WriteHostFile(Dir() + "/text.dll", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'});
  ModuleShape shape;
  BuiltModule reversed = BuildModule(shape);
  reversed.layout.sections[0].raw_at = 0x3000;
  reversed.layout.sections[1].raw_at = 0x2000;
  WriteHostFile(Dir() + "/reversed.dll", BuildPe(reversed.layout));
  const std::string hello = ModuleImage("hello");
  const std::string cases[] = {
      Dir() + "/text.dll",
      Dir() + "/reversed.dll",
      hello + " --version 1.2.3",
      hello + " --version 1.2.3.256",
      hello + " --require-loader 2.0",
      hello + " --require Tolvanri",
      Dir() + "/absent.dll",
  };
  for (const std::string& args : cases) {
    std::string out;
    EXPECT_EQ(Shell(Mkmodule() + " " + args + " -o " + Dir() + "/x.lmd", &out), 1) << args << "\n" << out;
    EXPECT_NE(out.find("mkmodule: "), std::string::npos) << out;
  }
  EXPECT_TRUE(ReadHostFile(Dir() + "/x.lmd").empty());
}

}  // namespace
}  // namespace pe_test
