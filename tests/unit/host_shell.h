// Shared by the unit tests that check images with the host's tools (mtools, mkfs.fat, fsck.fat).
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

// Runs a shell command; its exit status, and its output (with the error output unless told not to).
// mkfs.fat and fsck.fat live in sbin, which an ordinary user's PATH lacks; mtools must not refuse
// images whose geometry it finds odd.
inline int Shell(const std::string& command, std::string* output = nullptr, bool with_errors = true) {
  std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + command +
                     (with_errors ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(line.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) text.append(chunk, n);
  int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The names in the root directory of an mtools target ("image@@offset").
inline std::vector<std::string> MdirNames(const std::string& target) {
  std::string out;
  Shell("mdir -b -i " + target + " ::", &out, false);
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("::/", 0) == 0) names.push_back(line.substr(3));
  }
  return names;
}

// fsck.fat -n over the volume at sector lba of image, copied to part first unless lba is 0: the exit
// status, with the report in *report.
inline int FsckVolume(const std::string& image, uint32_t lba, const std::string& part, std::string* report) {
  std::string volume = image;
  if (lba != 0) {
    volume = part;
    std::string cmd = "dd if=" + Quote(image) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(lba) +
                      " status=none";
    if (Shell(cmd, report) != 0) return -1;
  }
  return Shell("fsck.fat -n " + Quote(volume), report);
}

// What fsck.fat -n may report about a volume after a power cut: its own heading and summary,
// clusters no entry names (lost, or a chain longer than its file's size, which the checker gives
// back), and FAT copies caught between their two writes.
inline bool FsckLineHarmlessAfterCut(const std::string& raw) {
  size_t first = raw.find_first_not_of(' ');
  std::string line = first == std::string::npos ? "" : raw.substr(first);
  auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
  auto has = [&](const char* p) { return line.find(p) != std::string::npos; };
  if (line.empty() || starts("fsck.fat ") || has(" files, ") || line == "Leaving filesystem unchanged.") return true;
  if (starts("Reclaimed ") && has(" unused cluster")) return true;
  if (starts("File size is ") && has(" bytes, cluster chain length is > ")) return true;
  if (starts("Truncating file to ") && line.size() > 7 && line.compare(line.size() - 7, 7, " bytes.") == 0) return true;
  if (line == "FATs differ but appear to be intact." || line == "Using first FAT.") return true;
  if (starts("Free cluster summary wrong") || line == "Auto-correcting.") return true;
  // The name line fsck prints before a file's own complaint.
  return starts("/") && line.find(' ') == std::string::npos;
}

// The build tree of a test program in <build>/tests/, and the source tree of a test source file.
inline std::string BuildDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = 0;
  std::string exe(path);
  std::string tests = exe.substr(0, exe.rfind('/'));
  return tests.substr(0, tests.rfind('/'));
}
inline std::string SourceRoot(const std::string& source_file = __FILE__) {
  return source_file.substr(0, source_file.rfind("/tests/unit/"));
}
