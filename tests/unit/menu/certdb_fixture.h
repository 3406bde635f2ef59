// The certificate menu on a FAT disk image: the menu's file functions bound to the simulator's own
// FAT functions, keys typed from a script, the console read back from COM1.
#pragma once
#include <string>
#include <vector>
#include "certdb.h"
#include "tests/unit/config/config_fixture.h"

namespace certdb_test {

// A record as the independent reader sees it.
struct ReadRecord {
  uint32_t type;
  std::string name;
  uint32_t name_offset, data_offset, length;
  std::string data;
};
std::string Record(uint32_t type, const std::string& name, const std::string& data);
std::string Header();

class CertDbTest : public config_test::ConfigTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Keys the menu will read, fed as it waits; Enter is "\r".
  void Type(const std::string& keys);
  // Runs a menu (the certificate menu unless told) until it returns; the script must end with the
  // key that leaves it.
  std::string RunMenu(const std::string& keys, void (*menu)() = CertMenu);
  // certdb.dat through tests/unit/menu/certdb_reader.py; false when the reader refuses it.
  bool ReadBack(std::vector<ReadRecord>* records, bool* broken = nullptr);
  bool Exists(const std::string& name);
  std::string FileBytes(const std::string& name);
  std::string Pem(const std::string& which);  // "cert" or "key": made by openssl for this test
};

// The PEM file as the menu takes it: its lines typed one by one, then ".".
std::string PemKeys(const std::string& pem);
// What the menu stores for it: every line followed by "\r\n".
std::string PemData(const std::string& pem);
// Makes the n-th write call from now on fail (0 = none).
void FailWriteAfter(int calls);

}  // namespace certdb_test
