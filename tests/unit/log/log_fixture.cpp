#include "tests/unit/log/log_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "loader/base/handles.h"
#include "loader/config/config.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/platform/clock_internal.h"
#include "loader/time/timezone.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "tests/unit/machine.h"

namespace log_test {

namespace {
constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x04000000;

std::vector<uint8_t> ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteHost(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One empty image per size and test program; every test works on a copy.
std::string BaseImage(uint32_t megabytes) {
  static std::map<uint32_t, std::string> images;
  auto it = images.find(megabytes);
  if (it != images.end()) return it->second;
  std::string path = "/tmp/log_base_" + std::to_string(getpid()) + "_" + std::to_string(megabytes) + ".img";
  // The partition stays clear of the last cylinder (16 heads of 63 sectors), which the BIOS keeps.
  uint32_t sectors = megabytes * 2048 - kPartitionLba - 2 * 1008;
  std::string out;
  int rc = Shell("rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " + Quote(path) +
                     " && printf 'label: dos\\nstart=" + std::to_string(kPartitionLba) + ", size=" +
                     std::to_string(sectors) + ", type=6, bootable\\n' | sfdisk -q " + Quote(path) +
                     " && mkfs.fat -F 16 -R 1 -a -s " + (megabytes <= 8 ? "1" : "4") + " -h " +
                     std::to_string(kPartitionLba) + " --offset=" + std::to_string(kPartitionLba) + " " + Quote(path) +
                     " " + std::to_string(sectors / 2),
                 &out);
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return "";
  if (images.empty()) {
    atexit([] {
      for (const auto& i : images) unlink(i.second.c_str());
    });
  }
  images[megabytes] = path;
  return path;
}
}  // namespace



std::string SourceRoot() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/unit/"));
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<uint8_t> Record(const std::string& time, const std::string& name, const std::string& text) {
  uint32_t length = static_cast<uint32_t>(24 + name.size() + text.size());
  std::vector<uint8_t> r = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            static_cast<uint8_t>(name.size())};
  std::string t = time;
  t.resize(19, ' ');
  r.insert(r.end(), t.begin(), t.end());
  r.insert(r.end(), name.begin(), name.end());
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

std::string Line(const std::string& time, const std::string& name, const std::string& text) {
  std::string padded = name;
  if (padded.size() < 16) padded.resize(16, ' ');
  return time + " " + padded + " " + text;
}

std::vector<ReadLine> ReadAll(uint32_t buffer_size, size_t limit) {
  std::vector<ReadLine> lines;
  uint32_t key = DCon_Open();
  EXPECT_NE(key, 0u);
  if (!key) return lines;
  std::vector<char> buffer(buffer_size);
  do {
    ReadLine l;
    l.size = DCon_GetEntrySize(key);
    l.importance = DCon_GetEntryImportance(key);
    if (DCon_GetEntry(key, buffer.data(), buffer_size)) {
      l.text = buffer.data();
      lines.push_back(l);
    }
  } while (lines.size() < limit && DCon_NextEntry(key));
  DCon_Close(key);
  return lines;
}

std::vector<std::string> ReadTexts(uint32_t buffer_size) {
  std::vector<std::string> texts;
  for (const ReadLine& l : ReadAll(buffer_size)) texts.push_back(l.text);
  return texts;
}

const ClockTime LogTest::kBootTime = {0, 0, 12, 4, 20, 5, 2009};
const char LogTest::kBootTimeText[] = "2009-05-20 12:00:00";

void LogTest::SetUp() {
  RegistryLoadText("", nullptr, 0);
  StorageReset();
  StartPlatform();
  SimDiskDetachAll();
  SimDiskResetDevices();
  char tmpl[] = "/tmp/log_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void LogTest::TearDown() {
  RegistryLoadText("", nullptr, 0);
  StorageReset();
  SimDiskDetachAll();
  if (!dir_.empty()) Shell("rm -rf " + Quote(dir_));
}

std::string LogTest::Target() const {
  return Quote(image_ + "@@" + std::to_string(static_cast<uint64_t>(kPartitionLba) * 512));
}

void LogTest::Boot(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files, uint32_t megabytes) {
  std::string base = BaseImage(megabytes);
  ASSERT_FALSE(base.empty());
  image_ = dir_ + "/disk.img";
  ASSERT_EQ(Shell("cp " + Quote(base) + " " + Quote(image_)), 0);
  for (const auto& f : files) {
    std::string host = dir_ + "/in.bin";
    WriteHost(host, f.second);
    std::string out;
    ASSERT_EQ(Shell("mcopy -o -i " + Target() + " " + Quote(host) + " ::" + Quote(f.first), &out), 0) << out;
  }
  ASSERT_TRUE(SimDiskAttachFile(kDrive, image_));
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  Restart();
}

void LogTest::Remount() {
  RegistryLoadText("", nullptr, 0);
  StorageReset();
  HandleListInit();
  SimDiskClearFaults(kDrive);
  SimDiskResetDevices();
  DiskProbe();
  StorageInit(kDrive);
}

void LogTest::Restart() {
  StorageReset();
  ASSERT_EQ(PoolInit(KernelPool(), kPoolStart, kPoolLength), 1);
  Remount();
  ClockReset();
  TimeZoneReset();
  ClockInit();
  ASSERT_TRUE(DConInit());
}

bool LogTest::GetFile(const std::string& name, std::vector<uint8_t>* data) {
  std::string host = dir_ + "/out.bin";
  unlink(host.c_str());
  if (Shell("mcopy -n -o -i " + Target() + " ::" + Quote(name) + " " + Quote(host)) != 0) return false;
  *data = ReadHost(host);
  return true;
}

void LogTest::PutFile(const std::string& name, const std::vector<uint8_t>& data) {
  std::string host = dir_ + "/in.bin";
  WriteHost(host, data);
  std::string out;
  ASSERT_EQ(Shell("mcopy -o -i " + Target() + " " + Quote(host) + " ::" + Quote(name), &out), 0) << out;
  Remount();
}

std::vector<std::string> LogTest::Files() { return MdirNames(Target()); }

int LogTest::Fsck(std::string* report) {
  return FsckVolume(image_, kPartitionLba, dir_ + "/part.img", report);
}

std::vector<std::string> LogTest::ToolLines(int* status, std::string* errors) {
  std::vector<uint8_t> data;
  std::string host = dir_ + "/dcon.out";
  if (!GetFile("dcon.bin", &data)) data.clear();
  WriteHost(host, data);
  std::string err_path = dir_ + "/tool.err";
  std::string command = "/usr/bin/python3 " + Quote(SourceRoot() + "/tools/dcon-print") + " " + Quote(host) + " 2>" +
                        Quote(err_path);
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) out.append(chunk, n);
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (errors) *errors = Text(ReadHost(err_path));
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace log_test
