// Shared by the unit tests that check images with the host's tools (mtools, mkfs.fat, fsck.fat).
#pragma once
#include <stdio.h>
#include <sys/wait.h>
#include <string>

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
