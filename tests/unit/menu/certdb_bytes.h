// Shared by the certificate database's tests and fuzz targets: certdb.dat byte for byte as the format
// lays it out, written apart from the menu's own code. Numbers are big-endian.
#pragma once
#include <stdint.h>
#include <string>

inline const std::string kCertHeader("\x04\x01\x00\x00", 4);

// One record: two bytes of 10, the data offset, the type, the whole length, the name with its NUL,
// the data.
inline std::string CertRecordBytes(uint32_t type, const std::string& name, const std::string& data) {
  const uint32_t data_offset = 10 + uint32_t(name.size()) + 1, length = data_offset + uint32_t(data.size());
  std::string r;
  r += char(10);
  r += char(10);
  r += char(data_offset >> 8), r += char(data_offset);
  r += char(type >> 8), r += char(type);
  for (int shift = 24; shift >= 0; shift -= 8) r += char(length >> shift);
  return r + name + '\0' + data;
}
