// The simulated PC as start-up leaves it before the shell loop: pools, timer, a FAT16 boot volume
// made by mkfs.fat, the module table with the loader registered, and the run state empty.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "loader/boot/exec.h"

namespace exec_test {

std::string Screen();
size_t Count(const std::string& text, const std::string& needle);
std::string ModulePath(const std::string& name);  // a built module container

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Copies a host file to the boot volume under the given name.
  void PutHostFile(const std::string& host_path, const std::string& name);
  void PutText(const std::string& name, const std::string& text);
  void PutModule(const std::string& module, const std::string& name) { PutHostFile(ModulePath(module), name); }
  // Keys typed on the local keyboard when the tick count reaches tick.
  void TypeAt(uint32_t tick, uint8_t make_code);
  // Pools from the BIOS memory probe as start-up sets them up (and with it the physical memory
  // size), instead of fixed ranges.
  bool probe_memory_ = false;
};

}  // namespace exec_test
