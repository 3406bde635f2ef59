// Host-side helpers of the benchmark programs: a monotonic clock, whole files, little-endian words,
// child processes, the common command line.
#pragma once
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/wait.h>
#include <time.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "tests/unit/pattern.h"

extern char** environ;

inline double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

inline std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// False when the file could not be written whole.
inline bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Runs a program without a shell, so that its own run time is what is measured: stdout to out,
// stderr to err, or to out as well when err is empty. The exit status, or -1.
inline int Run(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
               const std::string& err = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv with its output in log. False with *why naming the program and holding its output.
inline bool RunLogged(const std::vector<std::string>& argv, const std::string& log, std::string* why) {
  if (Run(argv, log) == 0) return true;
  std::vector<uint8_t> text = ReadHostFile(log);
  *why = argv[0] + " failed: " + std::string(text.begin(), text.end());
  return false;
}

// A scratch folder /tmp/NAME_XXXXXX; empty when it cannot be made.
inline std::string MakeScratchDir(const std::string& name) {
  std::string path = "/tmp/" + name + "_XXXXXX";
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back(0);
  return mkdtemp(tmpl.data()) ? std::string(tmpl.data()) : std::string();
}

// What a storage benchmark needs to know: the source tree (for tools/mkimage), the build tree (the
// boot sectors mkimage installs) and the rounds to take the best of.
struct BenchSetup {
  std::string root, build;
  int rounds;
};

// [--rounds N] [--build DIR]; the build tree defaults to the one this program lies in
// (<build>/bench/NAME). False after printing the usage.
inline bool ParseBenchSetup(int argc, char** argv, int default_rounds, BenchSetup* out) {
  auto parent = [](const std::string& p) { return p.substr(0, p.find_last_of('/')); };
  out->rounds = default_rounds;
  out->root = parent(parent(__FILE__));
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len > 0) out->build = parent(parent(std::string(exe, static_cast<size_t>(len))));
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc && atoi(argv[i + 1]) > 0) {
      out->rounds = atoi(argv[++i]);
    } else if (a == "--build" && i + 1 < argc) {
      out->build = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--rounds N] [--build DIR]\n", argv[0]);
      return false;
    }
  }
  return true;
}
