// Fuzz target of PEM entry: the input is a stream of key codes, read by the line editor into
// ReadPemLines and through the certificate menu's add path. Each byte is a key, except:
//   0xFE hi lo   the 16-bit key code hi lo (arrows, function keys, 0xFFFF, 0x100 ...);
//   0xFF hi lo   the last line typed (its keys up to and with its Enter) again (hi lo) % 4096 times,
//                so that short inputs reach texts far beyond the 32768-byte buffer.
// Checks, against a model of the line editor and of the PEM rules written here:
// - ReadPemLines into a heap block of exactly 32768 bytes answers as the model does, holds the
//   model's text when it fits, always stays terminated inside the block, and takes exactly the keys
//   up to the "." line;
// - the menu's add (a certificate, then a key when keys are left) writes exactly the records the
//   model gives, or, when a text does not fit, the out-of-space line and no record at all.
// Seeds: tests/fuzz/corpus/pem/.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_certdb.h"

namespace {

constexpr size_t kMaxInput = 64u << 10;
constexpr size_t kMaxKeys = 40u << 10;  // what the repeats may expand to: past the 32768 bytes
constexpr uint32_t kEnter = 0x0D, kBackspace = 0x08;

std::vector<uint32_t> Decode(const uint8_t* data, size_t size) {
  std::vector<uint32_t> keys;
  size_t line_start = 0, last_line = 0;  // the keys of the last line typed: [last_line, line_start)
  for (size_t i = 0; i < size && keys.size() < kMaxKeys; ++i) {
    if ((data[i] == 0xFE || data[i] == 0xFF) && i + 2 < size) {
      const uint32_t value = uint32_t(data[i + 1]) << 8 | data[i + 2];
      i += 2;
      if (data[i - 2] == 0xFE) {
        keys.push_back(value);
      } else {
        // The copies leave the last line as it was: a second repeat repeats the same line.
        const std::vector<uint32_t> line(keys.begin() + last_line, keys.begin() + line_start);
        for (uint32_t n = value % 4096; n && !line.empty() && keys.size() < kMaxKeys; --n)
          keys.insert(keys.end(), line.begin(), line.end());
        if (!line.empty() && keys.back() == kEnter) {
          last_line = keys.size() - line.size();
          line_start = keys.size();
        }
        continue;
      }
    } else {
      keys.push_back(data[i]);
    }
    if (!keys.empty() && keys.back() == kEnter) {
      last_line = line_start;
      line_start = keys.size();
    }
  }
  return keys;
}

// The line editor with its 256-byte line: what it holds when Enter comes.
struct LineModel {
  std::string held;
  // False while the line goes on; true with the line when the key ended it.
  bool Key(uint32_t key) {
    if (key > 0xFF) return false;
    if (key == kBackspace) {
      if (!held.empty()) held.pop_back();
    } else if (key == kEnter) {
      return true;
    } else if (key != 0 && held.size() + 1 < CERTDB_LINE_SIZE) {
      held += char(key);
    }
    return false;
  }
};

// ReadPemLines over keys from at: its answer, its text, and where it stopped (past the "." line).
struct PemModel {
  bool ended = false, fits = true;
  std::string text;
  size_t next = 0;
};

PemModel ModelPem(const std::vector<uint32_t>& keys, size_t at) {
  PemModel m;
  LineModel line;
  for (m.next = at; m.next < keys.size();) {
    if (!line.Key(keys[m.next++])) continue;
    if (line.held == ".") {
      m.ended = true;
      return m;
    }
    if (m.fits && m.text.size() + line.held.size() + 2 < CERTDB_TEXT_SIZE) {
      m.text += line.held + "\r\n";
    } else {
      m.fits = false;
    }
    line.held.clear();
  }
  return m;
}

// The keys of one PEM entry from at: what the script holds of it, then Enter, ".", Enter when it
// does not end by itself.
std::vector<uint32_t> Entry(const std::vector<uint32_t>& keys, size_t at, PemModel* model) {
  *model = ModelPem(keys, at);
  std::vector<uint32_t> entry(keys.begin() + at, keys.begin() + model->next);
  if (!model->ended) {
    // The held line may itself be "." once Enter comes: the entry ends where the model ends.
    for (uint32_t k : {kEnter, uint32_t('.'), kEnter}) entry.push_back(k);
    *model = ModelPem(entry, 0);
    entry.resize(model->next);
    model->next = keys.size();
  }
  return entry;
}

void Direct(const std::vector<uint32_t>& keys) {
  PemModel model;
  std::vector<uint32_t> entry = Entry(keys, 0, &model);
  char* buffer = static_cast<char*>(malloc(CERTDB_TEXT_SIZE));
  memset(buffer, 0x55, CERTDB_TEXT_SIZE);
  FuzzKeysStart(entry, {}, 0, kCertFuzzKeysPerTick);
  const bool got = ReadPemLines(buffer);
  if (!FuzzKeysExactlyTaken()) CertFuzzFail("ReadPemLines did not stop at its \".\" line");
  FuzzKeysStop();
  SimUartTakeTransmitted(0);
  if (got != model.fits) CertFuzzFail("ReadPemLines answers against the model");
  if (!memchr(buffer, 0, CERTDB_TEXT_SIZE)) CertFuzzFail("the text is not terminated inside its buffer");
  if (got && buffer != model.text) CertFuzzFail("ReadPemLines holds another text");
  free(buffer);
}

void ThroughMenu(const std::vector<uint32_t>& keys) {
  PemModel cert, key;
  std::vector<uint32_t> script = KeyCodes("3pem\r");
  std::vector<uint32_t> entry = Entry(keys, 0, &cert);
  script.insert(script.end(), entry.begin(), entry.end());
  const bool with_key = cert.fits && cert.next < keys.size();
  if (with_key) {
    script.push_back('y');
    entry = Entry(keys, cert.next, &key);
    script.insert(script.end(), entry.begin(), entry.end());
  } else if (cert.fits) {
    script.push_back('n');
  }
  script.push_back('0');
  const std::string out = CertFuzzMenu(script);
  // A result line is followed by the menu again; a typed line that looks like one by the next ": ".
  const bool added = cert.fits && (!with_key || key.fits);
  const std::string menu = "\r\n" MENU_RULE;
  if (added != Contains(out, "Certificate added\r\n" + menu))
    CertFuzzFail("the add answers against the model (certificate " + std::to_string(cert.text.size()) +
                 (cert.fits ? " bytes, fits" : " bytes, too long") + (with_key ? ", key " : ", no key ") +
                 std::to_string(key.text.size()) + (key.fits ? " bytes, fits" : " bytes, too long") +
                 "); COM1 ends with: " + out.substr(out.size() > 300 ? out.size() - 300 : 0));
  if (!added && !Contains(out, "Error: Unable get lines (out of space?)\r\n" + menu))
    CertFuzzFail("no out-of-space line; COM1 ends with: " + out.substr(out.size() > 300 ? out.size() - 300 : 0));
  std::string want = kCertHeader;  // the add makes the missing file first
  if (added) {
    want += CertRecordBytes(kCertificate, "pem", cert.text);
    if (with_key) want += CertRecordBytes(kPrivateKey, "pem", key.text);
  }
  if (CertFuzzFile() != want) CertFuzzFail("certdb.dat holds other records than the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  CertFuzzSetup("pem");
  CertFuzzStart(data, size);
  const std::vector<uint32_t> keys = Decode(data, size);
  Direct(keys);
  ThroughMenu(keys);
  UnmountFuzzVolume();
  return 0;
}
