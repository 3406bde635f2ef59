// The editor's logic on the simulated PC: key sequences against the text and cursor, line ends kept
// byte for byte, big files, and saves that go through a temporary file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "editor.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/machine.h"

namespace {

constexpr uint32_t kUp = 0x101, kDown = 0x102, kLeft = 0x103, kRight = 0x104, kPgUp = 0x105, kPgDn = 0x106,
                   kHome = 0x107, kEnd = 0x108, kIns = 0x109, kDel = 0x10A;
constexpr uint32_t kBs = 0x08, kEnter = 0x0D, kCtrlS = 0x13, kCtrlQ = 0x11;

typedef std::vector<uint8_t> Bytes;

Bytes ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string Text(const Buffer& b) {
  std::string s;
  for (uint32_t i = 0; i < b.count; ++i) {
    s.append(b.lines[i].text ? b.lines[i].text : "", b.lines[i].length);
    s += b.lines[i].end == kEndCrLf ? "\r\n" : b.lines[i].end == kEndLf ? "\n" : "";
  }
  return s;
}

class EditorTest : public ::testing::Test {
 protected:
  // A FAT12 volume of the given size made by mkfs.fat on drive 0x80, the boot drive.
  void Boot(uint32_t kib = 4096, uint32_t user_pool = 0x04000000) {
    StartPlatform();
    StorageReset();
    SimDiskDetachAll();
    SimDiskResetDevices();
    ASSERT_EQ(PoolInit(KernelPool(), 0x01000000, 0x01000000), 1);
    ASSERT_EQ(PoolInit(UserPool(), 0x02000000, user_pool), 1);
    ASSERT_EQ(PoolInit(LowPool(), LOW_POOL_START, 0x9F000 - LOW_POOL_START), 1);
    char path[] = "/tmp/editvol_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    image_ = path;
    std::string command = "truncate -s " + std::to_string(kib) + "K " + image_ + " && mkfs.fat -F 12 -n EDIT " +
                          image_ + " >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_TRUE(SimDiskAttachFile(0x80, image_));  // writes reach the host file
    DiskProbe();
    StorageInit(0x80);
    ConsoleClear();
    ASSERT_TRUE(BufferInit(&b_));
    ViewInit(&v_, "TEST.CFG");
  }
  void TearDown() override {
    BufferFree(&b_);
    StorageReset();
    SimDiskDetachAll();
    if (!image_.empty()) unlink(image_.c_str());
  }
  void Put(const char* name, const std::string& data) {
    HandleHeader* h = FAT_Open(0xFF, name, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FAT_Write(h, data.data(), static_cast<uint32_t>(data.size())), data.size());
    ASSERT_NE(FAT_Close(h), 0);
  }
  bool Get(const char* name, std::string* data) {
    HandleHeader* h = FAT_Open(0xFF, name, FAT_OPEN_READ);
    if (!h) return false;
    data->assign(FAT_FileSize(h), 0);
    uint32_t got = FAT_Read(h, &(*data)[0], static_cast<uint32_t>(data->size()));
    FAT_Close(h);
    return got == data->size();
  }
  bool Exists(const char* name) {
    FatDirEntry e;
    return FAT_FileExists(0xFF, name, &e) != 0;
  }
  // The file as mtools reads it from the image.
  std::string Mtype(const char* name) {
    std::string out = image_ + ".file";
    std::string command = "mtype -i " + image_ + " ::" + name + " >" + out + " 2>/dev/null";
    std::string data;
    if (system(command.c_str()) == 0) {
      Bytes bytes = ReadHost(out);
      data.assign(bytes.begin(), bytes.end());
    } else {
      data = "<mcopy failed>";
    }
    unlink(out.c_str());
    return data;
  }
  void Keys(const std::vector<uint32_t>& keys) {
    for (uint32_t k : keys) EditorKey(&b_, &v_, k);
  }
  Buffer b_;
  View v_;
  std::string image_;
};

struct KeyCase {
  const char* start;
  std::vector<uint32_t> keys;
  const char* text;
  uint32_t row, column;
};

std::vector<uint32_t> Typed(const char* s) {
  std::vector<uint32_t> k;
  for (; *s; ++s) k.push_back(static_cast<uint8_t>(*s));
  return k;
}
std::vector<uint32_t> Cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(EditorTest, KeySequencesGiveTextAndCursor) {
  const KeyCase cases[] = {
      {"", Typed("abc"), "abc", 0, 3},
      {"", Cat(Typed("ab"), {kEnter, 'c'}), "ab\r\nc", 1, 1},
      {"x\n", Cat(Typed("ab"), {kEnter}), "ab\nx\n", 1, 0},  // Enter uses the file's LF
      {"abc\r\n", {kEnd, kBs, kBs}, "a\r\n", 0, 1},
      {"ab\r\ncd\r\n", {kDown, kBs}, "abcd\r\n", 0, 2},    // Backspace at column 0 joins
      {"ab\r\ncd\r\n", {kEnd, kDel}, "abcd\r\n", 0, 2},    // Delete at the end joins
      {"ab\r\ncd\n", {kEnd, kDel}, "abcd\n", 0, 2},        // the joined line keeps the lower end
      {"abc", {kRight, kDel}, "ac", 0, 1},
      {"abc", {kBs, kDel, kDel, kDel, kDel}, "", 0, 0},    // nothing to erase is no fault
      {"abc", {kIns, 'X', 'Y', 'Z', 'W'}, "XYZW", 0, 4},    // overwrite, then append at the end
      {"abc", {kIns, kIns, 'X'}, "Xabc", 0, 1},
      {"long line\nx\n", {kEnd, kDown}, "long line\nx\n", 1, 1},  // column clipped to the line
      {"long line\nx\nlong line\n", {kEnd, kDown, kDown}, "long line\nx\nlong line\n", 2, 9},  // and kept
      {"ab\ncd\n", {kDown, kLeft}, "ab\ncd\n", 0, 2},       // Left at column 0 goes up
      {"ab\ncd\n", {kEnd, kRight}, "ab\ncd\n", 1, 0},       // Right at the end goes down
      {"ab\ncd\n", {kDown, kDown, kDown, kUp, kUp, kUp}, "ab\ncd\n", 0, 0},
      {"a\tb", {kEnd, kUp}, "a\tb", 0, 3},
      {"ab", {kEnd, 0x7F}, "a", 0, 1},                      // DEL from a serial terminal erases
      {"ab", {0x1B, 0x80, 0x10B, 0xFFFF}, "ab", 0, 0},      // keys without a meaning change nothing
      // Ctrl letters for the keys a serial terminal cannot send: Home, End, Delete, Insert.
      {"abc", {0x05, 'x', 0x01, 'y'}, "yabcx", 0, 1},
      {"abc", {0x04, 0x16, 'X'}, "Xc", 0, 1},
      // Delete after a move down that clipped the column: the next move down keeps the column.
      {"abcdefgh\nxy\nabcdefgh\nabcdefgh\n", {kEnd, kDown, kDel, kDown}, "abcdefgh\nxyabcdefgh\nabcdefgh\n", 2, 2},
      {"abcdefgh\nxy\nabcdefgh\n", {kEnd, kDown, kLeft, kDel, kDown}, "abcdefgh\nx\nabcdefgh\n", 2, 1},
  };
  for (const KeyCase& c : cases) {
    Boot();
    Put("TEST.CFG", c.start);
    ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
    Keys(c.keys);
    EXPECT_EQ(Text(b_), c.text) << "start " << c.start;
    EXPECT_EQ(b_.row, c.row) << c.start;
    EXPECT_EQ(b_.column, c.column) << c.start;
    BufferFree(&b_);
    TearDown();
  }
}

TEST_F(EditorTest, PagesAndHomeEnd) {
  Boot();
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + "\r\n";
  Put("TEST.CFG", text);
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  uint32_t page = v_.rows - 2;
  Keys({kPgDn});
  EXPECT_EQ(b_.row, page);
  Keys({kPgDn, kPgDn, kPgDn, kPgDn, kPgDn});
  EXPECT_EQ(b_.row, 100u);  // the empty line after the last line end
  Keys({kPgUp, kEnd});
  EXPECT_EQ(b_.row, 100u - page);
  EXPECT_EQ(b_.column, std::string("line ").size() + 2);
  Keys({kHome});
  EXPECT_EQ(b_.column, 0u);
  Keys({kPgUp, kPgUp, kPgUp, kPgUp, kPgUp});
  EXPECT_EQ(b_.row, 0u);
  Keys({0x03, 0x03, 0x12});  // Ctrl+C and Ctrl+R page too
  EXPECT_EQ(b_.row, page);
  EXPECT_FALSE(b_.changed);
  EXPECT_EQ(Text(b_), text);
}

TEST_F(EditorTest, LineEndsRoundTripByteForByte) {
  const char* files[] = {"a\r\nb\r\n", "a\nb\n", "a\r\nb\nc", "no end", "", "\r\n\r\n", "cr\ralone\r",
                         "\r", "x\r\r\n"};
  for (const char* f : files) {
    Boot();
    Put("TEST.CFG", f);
    ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
    EXPECT_EQ(Text(b_), f);
    EXPECT_EQ(BufferByteSize(&b_), std::string(f).size());
    b_.changed = true;
    ASSERT_EQ(EditorSave(&b_, "TEST.CFG"), nullptr);
    EXPECT_FALSE(b_.changed);
    EXPECT_EQ(Mtype("TEST.CFG"), f);
    EXPECT_FALSE(Exists("TEST.$$$"));
    BufferFree(&b_);
    TearDown();
  }
}

TEST_F(EditorTest, BigFileLoadsAndSavesIdentically) {
  Boot();
  std::string text;
  for (uint32_t i = 0; text.size() < 300 * 1024; ++i) {
    text += "rule " + std::to_string(i * 7919u) + std::string(i % 90, 'x');
    text += i % 3 ? "\r\n" : "\n";
  }
  Put("BIG.DAT", text);
  ASSERT_EQ(EditorLoad(&b_, "BIG.DAT"), kLoaded);
  EXPECT_EQ(Text(b_), text);
  Keys({kPgDn, kPgDn, kEnd, 'Z', kBs});
  EXPECT_TRUE(b_.changed);
  ASSERT_EQ(EditorSave(&b_, "BIG.DAT"), nullptr);
  EXPECT_EQ(Mtype("BIG.DAT"), text);
}

TEST_F(EditorTest, FileTooBigForMemoryIsRefusedAndKept) {
  Boot(4096, 0x40000);  // a 256 KiB pool for a file of 300 KiB
  std::string text(300 * 1024, 'q');
  for (size_t i = 50; i < text.size(); i += 51) text[i] = '\n';
  Put("BIG.DAT", text);
  EXPECT_EQ(EditorLoad(&b_, "BIG.DAT"), kLoadNoMemory);
  EXPECT_EQ(b_.count, 1u);
  EXPECT_EQ(b_.lines[0].length, 0u);
  EXPECT_EQ(Mtype("BIG.DAT"), text);
}

TEST_F(EditorTest, InsertedLineIsSavedAndOnlyThen) {
  Boot();
  Put("TEST.CFG", "one\r\ntwo\r\n");
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  Keys(Cat(Cat({kDown}, Typed("new")), {kEnter}));
  EXPECT_EQ(Mtype("TEST.CFG"), "one\r\ntwo\r\n");
  Keys({kCtrlS});
  EXPECT_EQ(std::string(v_.message), "Saved");
  EXPECT_EQ(Mtype("TEST.CFG"), "one\r\nnew\r\ntwo\r\n");
  Keys({'#', 0x17});  // Ctrl+W saves as well
  EXPECT_EQ(Mtype("TEST.CFG"), "one\r\nnew\r\n#two\r\n");
  EXPECT_EQ(EditorKey(&b_, &v_, 0x18), kKeyQuit);  // and Ctrl+X quits
}

TEST_F(EditorTest, QuitAsksOnlyWhenChanged) {
  Boot();
  Put("TEST.CFG", "one\r\n");
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  EXPECT_EQ(EditorKey(&b_, &v_, kCtrlQ), kKeyQuit);
  Keys({'x'});
  EXPECT_EQ(EditorKey(&b_, &v_, kCtrlQ), kKeyGoOn);   // asks
  EXPECT_EQ(EditorKey(&b_, &v_, 0x1B), kKeyGoOn);     // any other key: go on editing
  EXPECT_EQ(Text(b_), "xone\r\n");
  EXPECT_EQ(EditorKey(&b_, &v_, kCtrlQ), kKeyGoOn);
  EXPECT_EQ(EditorKey(&b_, &v_, 'n'), kKeyQuit);      // without saving
  EXPECT_EQ(Mtype("TEST.CFG"), "one\r\n");
  EXPECT_EQ(EditorKey(&b_, &v_, kCtrlQ), kKeyGoOn);
  EXPECT_EQ(EditorKey(&b_, &v_, 'y'), kKeyQuit);      // save and quit
  EXPECT_EQ(Mtype("TEST.CFG"), "xone\r\n");
}

TEST_F(EditorTest, FailedWriteLeavesTheOldFile) {
  Boot(720);  // room for the file once, not twice
  std::string text;
  for (int i = 0; text.size() < 400 * 1024; ++i) text += "entry " + std::to_string(i) + "\r\n";
  Put("BIG.DAT", text);
  ASSERT_EQ(EditorLoad(&b_, "BIG.DAT"), kLoaded);
  Keys({'!'});
  const char* error = EditorSave(&b_, "BIG.DAT");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(b_.changed);
  EXPECT_FALSE(Exists("BIG.$$$"));
  EXPECT_EQ(Mtype("BIG.DAT"), text);
}

TEST_F(EditorTest, TemporaryLeftBetweenDeleteAndRenameIsTakenUp) {
  Boot();
  Put("TEST.$$$", "complete\r\n");
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  EXPECT_EQ(Text(b_), "complete\r\n");
  EXPECT_FALSE(Exists("TEST.$$$"));
  // With the file itself present, a temporary is an unfinished write and is not read.
  Put("TEST.$$$", "half");
  BufferFree(&b_);
  ASSERT_TRUE(BufferInit(&b_));
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  EXPECT_EQ(Text(b_), "complete\r\n");
}

TEST_F(EditorTest, MissingFileStartsEmptyAndIsCreatedOnSave) {
  Boot();
  ASSERT_EQ(EditorLoad(&b_, "NEW.CFG"), kLoadedNew);
  Keys(Cat(Typed("a"), {kEnter}));
  ASSERT_EQ(EditorSave(&b_, "NEW.CFG"), nullptr);
  EXPECT_EQ(Mtype("NEW.CFG"), "a\r\n");  // no file to copy from: CR LF
}

TEST(EditorNames, Temporary) {
  const char* cases[][2] = {{"brevon.cfg", "brevon.$$$"}, {"idssigs.dat", "idssigs.$$$"}, {"NOEXT", "NOEXT.$$$"},
                            {"longername.txt", "longerna.$$$"}};
  for (auto& c : cases) {
    char temp[16];
    TempName(c[0], temp, sizeof(temp));
    EXPECT_STREQ(temp, c[1]);
  }
}

}  // namespace

namespace {
// The screen as the simulated VGA shows it: the text rows, the status line, and sideways scrolling.
TEST_F(EditorTest, ScreenShowsTextStatusAndScrollsSideways) {
  Boot();
  Put("TEST.CFG", "first\r\n" + std::string(100, 'a') + "Z\r\n");
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  ViewDraw(&v_, &b_);
  std::string screen = SimScreenText();
  EXPECT_NE(screen.find("first"), std::string::npos) << screen;
  EXPECT_NE(screen.find("TEST.CFG    Line 1/3 Col 1 INS  ^S Save ^Q Quit ^G Keys"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('Z'), std::string::npos);  // beyond the right edge
  Keys({kDown, kEnd, 'q'});
  ViewDraw(&v_, &b_);
  screen = SimScreenText();
  EXPECT_NE(screen.find("aZq"), std::string::npos) << screen;
  EXPECT_NE(screen.find("TEST.CFG *  Line 2/3 Col 103"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("first"), std::string::npos);  // the view moved right
  Keys({kHome});
  ViewDraw(&v_, &b_);
  EXPECT_NE(SimScreenText().find("first"), std::string::npos);
}
}  // namespace

namespace {
// A redraw writes only cells whose wanted content differs from what the editor last drew: text put
// on the screen behind its back stays until a change of the text covers those cells.
TEST_F(EditorTest, RedrawWritesOnlyChangedCells) {
  Boot();
  Put("TEST.CFG", "alpha\r\nbeta\r\n");
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  ViewDraw(&v_, &b_);
  ConsoleMoveXY(40, 1);
  ConsoleTextOut("MARK");
  ConsoleMoveXY(0, 0);
  ConsoleTextOut("ALPHA");
  ViewDraw(&v_, &b_);  // nothing changed
  std::string screen = SimScreenText();
  EXPECT_NE(screen.find("MARK"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ALPHA"), std::string::npos) << screen;
  Keys({'x'});  // row 0 changes in every cell from the cursor on
  ViewDraw(&v_, &b_);
  screen = SimScreenText();
  EXPECT_NE(screen.find("xalpha"), std::string::npos) << screen;
  EXPECT_NE(screen.find("MARK"), std::string::npos) << screen;
}
}  // namespace

namespace {
// Only the file name on the status line is inverse: moving and typing change plain cells alone, so
// they need no attribute switch on the terminal; the attribute is switched only between runs that
// need the other one and left as it is afterwards. What the terminal shows is read back through pyte,
// an independent VT100 emulator: the text rows plain, the name inverse, the same characters as the
// local screen.
class EditorTerminalTest : public EditorTest {
 protected:
  void StartConsole() {
    TimerInstall();
    SettingsLoadDefaults();
    LoaderConfig().serial_console = 1;
    SerialEnumeratePorts();
    ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    HwEnableInterrupts();
    sent_.clear();
  }
  void TearDown() override {
    HwDisableInterrupts();
    LoaderConfig().serial_console = 0;
    SerialConsoleClose();
    EditorTest::TearDown();
  }
  // COM1 bytes since the last call; all of them are kept for the terminal.
  std::string Sent() {
    std::string s = SimUartTakeTransmitted(0);
    sent_ += s;
    return s;
  }
  // The terminal after every byte sent so far: one line per row, a final line of the rows shown
  // in inverse (r) or not (-), each row counted inverse when any of its non-blank cells is.
  std::string Terminal() {
    Sent();
    const std::string bytes = image_ + ".com1";
    std::ofstream(bytes, std::ios::binary) << sent_;
    const std::string script =
        "import pyte,sys\n"
        "s=pyte.Screen(80,25); s.set_mode(pyte.modes.LNM); st=pyte.Stream(s)\n"
        "st.feed(open(sys.argv[1],'rb').read().decode('latin-1'))\n"
        "for y in range(25): print(''.join(s.buffer[y][x].data for x in range(80)).rstrip())\n"
        "print(''.join('r' if any(s.buffer[y][x].reverse for x in range(80) if s.buffer[y][x].data!=' ') else '-' "
        "for y in range(25)))\n";
    const std::string py = image_ + ".py", out = image_ + ".txt";
    std::ofstream(py) << script;
    std::string command = "/usr/bin/python3 " + py + " " + bytes + " >" + out;
    EXPECT_EQ(system(command.c_str()), 0);
    Bytes text = ReadHost(out);
    unlink(bytes.c_str());
    unlink(py.c_str());
    unlink(out.c_str());
    return std::string(text.begin(), text.end());
  }
  std::string sent_;
};

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST_F(EditorTerminalTest, AttributeSwitchesOnlyBetweenTextAndStatus) {
  Boot();
  StartConsole();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " allow tcp from any to any port 22\r\n";
  Put("TEST.CFG", text);
  ASSERT_EQ(EditorLoad(&b_, "TEST.CFG"), kLoaded);
  ViewDraw(&v_, &b_);
  std::string first = Sent();
  EXPECT_EQ(first.rfind("\x1b[0m\x1b[2J", 0), 0u) << "a full redraw starts from the plain attribute";
  const std::string inverse_on = "\x1b[7m", inverse_off = "\x1b[0m";
  EXPECT_EQ(Count(first, inverse_on), 1u) << "the name on, then plain again for the rest of the line";
  EXPECT_EQ(Count(first, inverse_off), 2u) << first;
  // Moving, typing at the end of a line and in the middle: no attribute switch.
  const std::vector<uint32_t> steps[] = {{kDown}, {kDown}, {kEnd, 'x'}, {kUp}, {kDown, 'y'}, {kDown}, {kUp}};
  for (const std::vector<uint32_t>& keys : steps) {
    Keys(keys);
    ViewDraw(&v_, &b_);
    std::string s = Sent();
    EXPECT_EQ(Count(s, inverse_on) + Count(s, inverse_off), 0u) << s;
    // What the terminal shows: the local screen's characters, only the status line's name in inverse.
    std::string term = Terminal();
    std::string shown = term.substr(0, term.rfind('\n', term.size() - 2));
    std::string vga = SimScreenText();
    std::string expected_rows;
    size_t at = 0;
    for (int row = 0; row < 25; ++row) {
      size_t end = vga.find('\n', at);
      std::string line = vga.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      expected_rows += (row ? "\n" : "") + line;
      at = end == std::string::npos ? vga.size() : end + 1;
    }
    EXPECT_EQ(shown, expected_rows);
    EXPECT_EQ(term.substr(term.rfind('\n', term.size() - 2) + 1), std::string(24, '-') + "r\n");
  }
  EXPECT_EQ(b_.row, 2u);
  EXPECT_NE(SimScreenText().find("Line 3/41"), std::string::npos);
}
}  // namespace
