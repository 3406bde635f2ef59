// The module container: header records, the version text, requirements, and the image reader over
// good, truncated and corrupt bzip2 streams.
#include <string.h>

#include <string>
#include <vector>

#include "loader/base/errors.h"
#include "loader/modules/modules_internal.h"
#include "loader/storage/storage.h"
#include "tests/unit/modules/module_fixture.h"

namespace pe_test {
namespace {

// Takes the value bytes as they are, so a record can be too short, too long or of an unknown type,
// which the helpers taking ready numbers cannot express.
Record Rec(uint16_t type, Bytes value) { return {type, std::move(value)}; }
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Lays out a requirement's value: the component name, its NUL, then the tail where the version
// bytes belong. A tail of 3 or 6 bytes gives the short and the overlong forms.
Bytes WithNul(const std::string& s, std::initializer_list<uint8_t> tail) {
  Bytes b = Raw(s);
  b.push_back(0);
  b.insert(b.end(), tail);
  return b;
}

// One header and the verdict expected of it. The version stays null for a rejected file, because
// the text is compared only after an accepted check.
struct HeaderCase {
  const char* what;
  Bytes file;
  bool accepted;
  const char* version;  // expected text when accepted
};

// The default tail stands in for the start of a bzip2 stream. It keeps the file 3 bytes longer
// than its header, so Header({}) is 15 bytes: 12 of header and 3 of tail.
Bytes Header(const std::vector<Record>& records, const Bytes& tail = {'B', 'Z', 'h'}) {
  Bytes b = ContainerHeader(records);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Overwrites the header length, kept big-endian in bytes 8 to 11, without touching the records.
// Length 16 becomes 00 00 00 10, one byte more than the 15-byte file from Header({}), while 11 is
// less than the fixed part of the header.
Bytes WithLength(Bytes b, uint32_t length) {
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return b;
}

// The rules behind the table: an unknown record is skipped when the top bit of its type is clear
// and rejects the file when it is set. A requirement counts only if its name is Haldrune, in any
// letter case and up to a semicolon, and then passes up to 0x02000C00. Its form is checked even
// for other components. A record is stepped over by its own length, so the two spare bytes of a
// 6-byte version are not taken for the next record's head.
std::vector<HeaderCase> HeaderCases() {
  // Sized for the longest requirement accepted: 251 characters, the NUL and 4 version bytes make
  // 256. One more character makes 257, which is refused.
  std::string other(251, 'c');
  return {
      {"header of exactly 12 bytes", Header({}), true, ""},
      {"header is the whole file", ContainerHeader({VersionRecord(1, 2, 3, 4)}), true, "1.2.3.4"},
      {"wrong magic", [] { Bytes b = Header({}); b[3] = 0x0D; return b; }(), false, nullptr},
      {"plain PE image", Raw(std::string("MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff", 14)), false, nullptr},
      {"header length 11", WithLength(Header({}), 11), false, nullptr},
      {"header length beyond the file", WithLength(Header({}), 16), false, nullptr},
      {"file shorter than 12 bytes", Bytes{0x00, 0x0E, 0x0F, 0x0C, 0, 0, 0, 1, 0, 0, 0}, false, nullptr},
      {"version record", Header({VersionRecord(2, 0, 12, 0)}), true, "2.0.12.0"},
      {"version record of 6 bytes, then an ignorable record",
       Header({Rec(0x8002, {2, 0, 12, 0, 0xAA, 0xBB}), Rec(0x0005, {1})}), true, "2.0.12.0"},
      {"version record of 6 bytes, then a record that must be understood",
       Header({Rec(0x8002, {2, 0, 12, 0, 0xAA, 0xBB}), Rec(0x8005, {})}), false, nullptr},
      {"widest version text", Header({VersionRecord(255, 255, 255, 255)}), true, "255.255.255.255"},
      {"version record of 3 bytes", Header({Rec(0x8002, {2, 0, 12})}), false, nullptr},
      {"0x8000 empty", Header({Rec(0x8000, {})}), true, ""},
      {"0x8000 with a value", Header({Rec(0x8000, {0})}), false, nullptr},
      {"0x0001, 0x8001, 0x8003 are skipped",
       Header({Rec(0x0001, {1, 2}), Rec(0x8001, {3}), Rec(0x8003, Bytes(300, 7)), VersionRecord(9, 8, 7, 6)}), true,
       "9.8.7.6"},
      {"unknown 0x0005 is skipped", Header({Rec(0x0005, {1, 2, 3}), VersionRecord(1, 0, 0, 0)}), true, "1.0.0.0"},
      {"unknown 0x7FFF is skipped", Header({Rec(0x7FFF, Bytes(1000, 0))}), true, ""},
      {"unknown 0x8005 rejects", Header({Rec(0x8005, {1})}), false, nullptr},
      {"unknown 0xFFFF rejects", Header({Rec(0xFFFF, {})}), false, nullptr},
      {"record longer than the header",
       WithLength(Header({Rec(0x0001, Bytes(8, 0))}), 12 + 4 + 4), false, nullptr},
      {"3 bytes left for a record head", WithLength(Header({}, {1, 2, 3, 'B', 'Z'}), 15), false, nullptr},
      {"requirement Haldrune 0x02000C00", Header({RequirementRecord("Haldrune", 0x02000C00)}), true, ""},
      {"requirement Haldrune 0x02000BFF", Header({RequirementRecord("Haldrune", 0x02000BFF)}), true, ""},
      {"requirement Haldrune 0x02000D00", Header({RequirementRecord("Haldrune", 0x02000D00)}), false, nullptr},
      {"requirement HALDRUNE 0x03000000", Header({RequirementRecord("HALDRUNE", 0x03000000)}), false, nullptr},
      {"requirement haldrune;loader 0x02000D00", Header({RequirementRecord("haldrune;loader", 0x02000D00)}), false,
       nullptr},
      {"requirement Haldrunes (another component)", Header({RequirementRecord("Haldrunes", 0xFFFFFFFF)}), true, ""},
      {"requirement of another component", Header({RequirementRecord("Tolvanri", 0x7F000000)}), true, ""},
      {"requirement with more than 4 bytes after the text",
       Header({Rec(0x8004, WithNul("Haldrune", {0x00, 0x0C, 0x00, 0x02, 0xEE, 0xEE}))}), true, ""},
      {"requirement with 3 bytes after the text", Header({Rec(0x8004, WithNul("Haldrune", {0x00, 0x0C, 0x00}))}),
       false, nullptr},
      {"requirement of another component with 3 bytes after the text",
       Header({Rec(0x8004, WithNul("Other", {1, 2, 3}))}), false, nullptr},
      {"requirement without NUL", Header({Rec(0x8004, Raw("Haldrune0000"))}), false, nullptr},
      {"requirement of 256 bytes", Header({Rec(0x8004, WithNul(other, {1, 2, 3, 4}))}), true, ""},
      {"requirement of 257 bytes", Header({Rec(0x8004, WithNul(other + "c", {1, 2, 3, 4}))}), false, nullptr},
      {"requirement after the version", Header({VersionRecord(3, 1, 0, 0), RequirementRecord("Haldrune", 0x02000C00)}),
       true, "3.1.0.0"},
  };
}

class ContainerTest : public ModuleTest {
 protected:
  // Writes the bytes to the disk and opens them, so the check reads through the real file layer. A
  // failed open is reported here but still returns null, so callers that go on must test the
  // handle; they also close it.
  HandleHeader* Open(const Bytes& file) {
    PutFile("probe.lmd", file);
    HandleHeader* h = FAT_Open(0x80, "probe.lmd", FAT_OPEN_READWRITE);
    EXPECT_NE(h, nullptr);
    return h;
  }
};

// Each header is checked twice on the same handle, with and without a version buffer. The first
// pass moves the file position, hence the seek back to 0 between them.
TEST_F(ContainerTest, HeaderRules) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.what);
    HandleHeader* h = Open(c.file);
    ASSERT_NE(h, nullptr);
    char version[16];
    // The filler tells a buffer the check never wrote from one holding text; no version text
    // begins with 'z'.
    memset(version, 'z', sizeof(version));
    EXPECT_EQ(CheckContainerHeader(h, version, sizeof(version)), c.accepted);
    if (c.accepted) {
      // With no version record the check may leave the buffer alone or write an empty string; both
      // count as "".
      EXPECT_STREQ(version[0] == 'z' ? "" : version, c.version);
      uint32_t at = 0;
      ASSERT_TRUE(FAT_Tell(h, &at));
      // An accepted check leaves the file at the first byte after the header, where the stream
      // begins. With a single version record that is 12 + 8 = 20.
      EXPECT_EQ(at, (uint32_t(c.file[8]) << 24 | c.file[9] << 16 | c.file[10] << 8 | c.file[11]));
    }
    // Without a buffer (the check before an exec) the answer is the same.
    ASSERT_TRUE(FAT_Seek(h, 0));
    EXPECT_EQ(CheckContainerHeader(h, nullptr, 0), c.accepted);
    FAT_Close(h);
  }
}

TEST_F(ContainerTest, VersionTextIsCutToTheBuffer) {
  HandleHeader* h = Open(Header({VersionRecord(2, 0, 12, 0), Rec(0x0001, {5})}));
  char version[6];
  ASSERT_TRUE(CheckContainerHeader(h, version, sizeof(version)));
  EXPECT_STREQ(version, "2.0.1");
  uint32_t at = 0;
  FAT_Tell(h, &at);
  // 12 bytes of fixed header, 4 + 4 for the version record and 4 + 1 for the one after it. Cutting
  // the text must not stop the walk over the remaining records.
  EXPECT_EQ(at, 12u + 8 + 5);
  FAT_Close(h);
}

// Loads fail with 41 when the header says no; the loader's own version decides requirements.
TEST_F(ContainerTest, LoadsFollowTheHeaderCheck) {
  const Bytes image = BuildModule({}).image;
  // Every case carries this same good stream, so only the header records can decide whether it
  // loads.
  const Bytes stream = Compress(image);
  struct Case {
    std::vector<Record> records;
    bool loads;
  } cases[] = {
      {{}, true},
      {{RequirementRecord("Haldrune", 0x02000C00)}, true},
      {{RequirementRecord("Haldrune", 0x02000D00)}, false},
      {{RequirementRecord("Fwcore", 0x09000000)}, true},
      {{Rec(0x8000, {1})}, false},
      {{Rec(0x8002, {1, 2})}, false},
  };
  for (const Case& c : cases) {
    Bytes file = ContainerHeader(c.records);
    file.insert(file.end(), stream.begin(), stream.end());
    PutFile("req.lmd", file);
    const Resources before = Snapshot();
    SetLastError(0);
    ModuleRecord* m = PeLdr_Load("req.lmd", nullptr);
    EXPECT_EQ(m != nullptr, c.loads);
    if (m) {
      // Unloaded before the snapshots are compared, since a module still loaded would hold
      // resources.
      EXPECT_EQ(PeLdr_Unload(m), 1);
    } else {
      EXPECT_EQ(GetLastError(), ERR_BAD_FORMAT);
    }
    EXPECT_EQ(Snapshot(), before);
  }
  // The same image that loads from a container is refused as a bare PE file.
  PutFile("plain.lmd", image);
  EXPECT_EQ(PeLdr_Load("plain.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_BAD_FORMAT);
}

// The file layer's own code must come through, not a format error, and neither failed load may
// leave resources behind; one snapshot covers both.
TEST_F(ContainerTest, MissingFileKeepsTheFileLayersError) {
  const Resources before = Snapshot();
  EXPECT_EQ(PeLdr_Load("absent.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_FILE_NOT_FOUND);
  SetLastError(0);
  EXPECT_EQ(PeLdr_Load(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ContainerTest, ReaderDecompressesFrontToBack) {
  Bytes image(300000);
  // The low byte of i * 7 repeats every 256 bytes, but i >> 9 changes every 512, so data taken
  // from a nearby wrong offset does not match. The whole pattern repeats only after 131072 bytes.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  PutFile("data.lmd", Container(image, {VersionRecord(4, 3, 2, 1)}));
  ImageReader* r = ImageReaderOpen("data.lmd", nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(ImageReaderVersion(r), "4.3.2.1");
  EXPECT_TRUE(ImageReaderBusy());
  Bytes got(1000);
  uint32_t n = 0;
  ASSERT_TRUE(ImageReaderRead(r, got.data(), 1000, &n));
  EXPECT_EQ(n, 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin()));
  ASSERT_TRUE(ImageReaderSkip(r, 200000));
  // Skipped bytes count towards the position like read ones: 1000 + 200000.
  EXPECT_EQ(ReaderPosition(r), 201000u);
  // A read of nothing succeeds and must not move the reader; the next read still starts at 201000.
  ASSERT_TRUE(ImageReaderRead(r, got.data(), 0, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(ImageReaderRead(r, got.data(), 1000, &n));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 201000));
  // The end of the stream gives a short read, then nothing.
  Bytes rest(200000);
  ASSERT_TRUE(ImageReaderRead(r, rest.data(), static_cast<uint32_t>(rest.size()), &n));
  // 202000 bytes are used up by now, so 98000 of the 200000 asked for arrive. The read still
  // returns true, so a caller has to look at the count to notice the end.
  EXPECT_EQ(n, image.size() - 202000);
  ASSERT_TRUE(ImageReaderRead(r, rest.data(), 10, &n));
  EXPECT_EQ(n, 0u);
  // Unlike a read, a skip that cannot be made in full fails.
  EXPECT_FALSE(ImageReaderSkip(r, 1));
  // One reader at a time.
  SetLastError(0);
  EXPECT_EQ(ImageReaderOpen("data.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
  // The busy state belongs to the program, not to one reader: until this close no other image can
  // be opened.
  ImageReaderClose(r);
  EXPECT_FALSE(ImageReaderBusy());
}

// A load while the reader is busy (a load from inside a load's callback) is refused with 37.
TEST_F(ContainerTest, SecondReaderIsRefused) {
  PutFile("one.lmd", Container(BuildModule({}).image));
  ImageReader* r = ImageReaderOpen("one.lmd", nullptr);
  ASSERT_NE(r, nullptr);
  // Counted while the first reader is open, so the comparison shows only whether the refused load
  // kept a module slot.
  const uint32_t slots = ModuleFreeSlots();
  EXPECT_EQ(PeLdr_Load("one.lmd", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
  EXPECT_EQ(ModuleFreeSlots(), slots);
  ImageReaderClose(r);
}

struct StreamCase {
  const char* what;
  // A plain function pointer, so the lambdas below cannot capture; each gets the good stream and
  // returns a damaged copy.
  Bytes (*make)(const Bytes& stream);
  uint32_t error;  // 0: any of 41, 42, 43
};

TEST_F(ContainerTest, BadStreamsFailCleanly) {
  ModuleShape shape;
  shape.exports = {{"fn", 0x1000}};
  shape.imports = {{"Haldrune.lmd", {"GetLastError"}}};
  shape.absolute_words = {kDataRva + 8};
  const Bytes image = BuildModule(shape).image;
  // In a bzip2 stream byte 2 is the 'h', byte 3 the block size digit from '1' to '9', and bytes 4
  // to 9 the first block's magic. The end marker and its checksum take 10 bytes plus bit padding,
  // so cutting 12 removes them and a little block data.
  const StreamCase cases[] = {
      {"empty stream", [](const Bytes&) { return Bytes(); }, ERR_DECOMPRESSION},
      {"cut in half", [](const Bytes& s) { return Bytes(s.begin(), s.begin() + s.size() / 2); }, ERR_DECOMPRESSION},
      {"cut before the end marker", [](const Bytes& s) { return Bytes(s.begin(), s.end() - 12); }, 0},
      {"bad stream magic", [](const Bytes& s) { Bytes b = s; b[2] = 'x'; return b; }, ERR_DECOMPRESSION},
      {"bad block size", [](const Bytes& s) { Bytes b = s; b[3] = '0'; return b; }, ERR_DECOMPRESSION},
      {"bad block magic", [](const Bytes& s) { Bytes b = s; b[5] ^= 0xFF; return b; }, ERR_DECOMPRESSION},
      {"flipped bits in the block", [](const Bytes& s) { Bytes b = s; b[40] ^= 0x55; b[41] ^= 0x0F; return b; }, 0},
      {"garbage", [](const Bytes& s) { Bytes b(s.size(), 0x5A); return b; }, ERR_DECOMPRESSION},
  };
  const Bytes stream = Compress(image);
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = ContainerHeader({VersionRecord(1, 0, 0, 0)});
    Bytes bad = c.make(stream);
    file.insert(file.end(), bad.begin(), bad.end());
    PutFile("bad.lmd", file);
    const Resources before = Snapshot();
    SetLastError(0);
    ModuleRecord* m = PeLdr_Load("bad.lmd", nullptr);
    if (m) {
      // Damage the loader never needs to decode may go unseen.
      EXPECT_EQ(c.error, 0u);
      PeLdr_Unload(m);
    } else if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      EXPECT_TRUE(GetLastError() >= 41 && GetLastError() <= 43) << GetLastError();
    }
    // Holds for both outcomes: a failed load gives back what it took, and a successful one was
    // unloaded above.
    EXPECT_EQ(Snapshot(), before);
  }
}

// A stream that ends before the last section's data is a malformed image (41), not a stream error.
TEST_F(ContainerTest, StreamShorterThanTheImage) {
  const Bytes image = BuildModule({}).image;
  for (size_t keep : {size_t(40), size_t(300), image.size() - 100}) {
    SCOPED_TRACE(keep);
    // The image is cut before it is compressed, so the stream itself is complete and valid. At 40
    // bytes even the 64-byte DOS header is incomplete; at 100 bytes short of the full size only
    // the end is lacking.
    PutFile("short.lmd", Container(Bytes(image.begin(), image.begin() + keep)));
    const Resources before = Snapshot();
    EXPECT_EQ(PeLdr_Load("short.lmd", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERR_BAD_FORMAT);
    EXPECT_EQ(Snapshot(), before);
  }
}

uint32_t g_events[3];
uint32_t g_context;
// Counts events 0 to 2 by number; the bound keeps a higher event from writing past the array. The
// context is noted for every event.
void Progress(uint32_t context, uint32_t event) {
  g_context = context;
  if (event < 3) ++g_events[event];
}

TEST_F(ContainerTest, ProgressOptionsReachTheFileLayer) {
  Bytes big(150000);
  // Scrambled values rather than a constant fill, which bzip2 would shrink to almost nothing,
  // leaving little to read and report on.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  BuiltModule m = BuildModule({});
  m.layout.sections.push_back({".big", 0x10000, 0, big});
  // Built again from the layout, because m.image was made before the section was added.
  PutFile("prog.lmd", Container(BuildPe(m.layout)));
  memset(g_events, 0, sizeof(g_events));
  // A value the options do not hold, so the 0 expected below can only come from the callback.
  g_context = 99;
  LoadOptions options{Progress, FAT_PROGRESS_READS, 0, {0, 0, 20}};
  ModuleRecord* r = PeLdr_Load("prog.lmd", &options);
  ASSERT_NE(r, nullptr) << GetLastError();
  EXPECT_GE(g_events[0], 1u);
  // The 20 in the options caps how often event 0 is reported; event 2 comes exactly once.
  EXPECT_LE(g_events[0], 20u);
  EXPECT_EQ(g_events[2], 1u);
  EXPECT_EQ(g_context, 0u);
  PeLdr_Unload(r);

  // The file layer refuses progress without a read or write mode, setting no error code.
  const Resources before = Snapshot();
  // Set beforehand to a code this failure would not produce: finding it unchanged shows that
  // neither the file layer nor the loader set one.
  SetLastError(ERR_SHARING);
  LoadOptions none{Progress, 0, 0, {0, 0, 20}};
  EXPECT_EQ(PeLdr_Load("prog.lmd", &none), nullptr);
  EXPECT_EQ(GetLastError(), ERR_SHARING);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ContainerTest, ContainerVersionIsKept) {
  PutFile("ver.lmd", Container(BuildModule({}).image, {VersionRecord(7, 0, 3, 1)}));
  ModuleRecord* r = PeLdr_Load("ver.lmd", nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->container_version, "7.0.3.1");
  // Loaded after a module with a version, so text left over from that load would show up here
  // instead of the empty string.
  PutFile("nover.lmd", Container(BuildModule({}).image, {}));
  ModuleRecord* q = PeLdr_Load("nover.lmd", nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->container_version, "");
}

}  // namespace
}  // namespace pe_test
