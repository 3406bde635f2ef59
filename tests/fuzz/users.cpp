// Fuzz target of the user database: the input is the content of passwd. For every input, on a
// fresh volume: the file loads without harm; every user it yields keeps the field rules and is found
// by name; a save succeeds and reloads as the same database, and a second save writes the same
// bytes; the protection answer agrees with the database; forgetting the database gives every byte
// of the kernel pool back.
//
// Built with -fsanitize=fuzzer (HLD_LIBFUZZER) the entry point is libFuzzer's; its seeds are in
// tests/fuzz/corpus/users/. Otherwise
//   users_fuzz [-runs=N] [-seed=S] [corpus files or folders ...]
// replays the corpus, then N seeded variations of it (the smoke run of the tests).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "loader/memory/memory.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "loader/users/users.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
constexpr size_t kMaxInput = 512u << 10;
std::vector<uint8_t> g_volume;

[[noreturn]] void Fail(const char* what, const uint8_t* data, size_t size) {
  fprintf(stderr, "users_fuzz: %s\n", what);
  std::string path = "/tmp/users_fuzz_failure_" + std::to_string(getpid());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
    fprintf(stderr, "users_fuzz: input saved as %s\n", path.c_str());
  }
  abort();
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  SimInit();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
  if (!MakeFuzzVolume("users_fuzz", &g_volume)) {
    fprintf(stderr, "users_fuzz: mkfs.fat failed\n");
    exit(2);
  }
}

bool HasByte(const char* text, size_t size, char c) { return memchr(text, c, strnlen(text, size)) != nullptr; }

// The database in order, each user checked against the field rules.
std::vector<std::string> Snapshot(const uint8_t* data, size_t size) {
  std::vector<std::string> users;
  UserRecord r;
  uint32_t cursor = 0, generation = 0;
  int more = User_FindFirstUser(&r, sizeof(r), &cursor, &generation);
  while (more) {
    size_t name = strnlen(r.name, sizeof(r.name));
    if (r.size != USER_RECORD_SIZE || name < 1 || name > 64 || HasByte(r.name, sizeof(r.name), ':') ||
        HasByte(r.name, sizeof(r.name), '\n') || strnlen(r.hash_id, sizeof(r.hash_id)) < 1 ||
        strnlen(r.hash_id, sizeof(r.hash_id)) > 10 || HasByte(r.groups, sizeof(r.groups), ':') ||
        HasByte(r.groups, sizeof(r.groups), '\n') || strnlen(r.password_hash, sizeof(r.password_hash)) > 64 ||
        r.reserved[0] || r.reserved[1]) {
      Fail("a user breaks the field rules", data, size);
    }
    UserRecord found;
    if (!User_Find(&found, sizeof(found), r.name)) Fail("an enumerated user is not found", data, size);
    users.push_back(std::string(reinterpret_cast<const char*>(&r), sizeof(r)));
    if (users.size() > size + 1) Fail("more users than lines", data, size);
    more = User_FindNextUser(&r, sizeof(r), &cursor, generation);
  }
  if (more == 0 && cursor != 0 && !users.empty()) Fail("the enumeration stopped early", data, size);
  return users;
}

bool ReadPasswd(std::vector<uint8_t>* out) {
  out->clear();
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_READ);
  if (!h) return false;
  uint8_t chunk[4096];
  for (uint32_t n; (n = FAT_Read(h, chunk, sizeof(chunk))) > 0;) out->insert(out->end(), chunk, chunk + n);
  FAT_Close(h);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Setup();
  UsersReset();
  MountFuzzVolume(g_volume);
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  if (!h || (size && FAT_Write(h, data, static_cast<uint32_t>(size)) != size) || !FAT_Close(h)) {
    Fail("cannot write passwd", data, size);
  }
  uint32_t free_before = PoolFreeTotal(KernelPool());

  int protection = User_SecurityEnabled();
  std::vector<std::string> loaded = Snapshot(data, size);
  UserRecord admin;
  bool has_admin = User_Find(&admin, sizeof(admin), User_GetDefaultUser()) == 1;
  if (protection != (has_admin && admin.password_hash[0] ? 1 : 0)) Fail("wrong protection answer", data, size);
  if (protection && User_GetCurrent(nullptr)) Fail("logged in without a login", data, size);

  if (!User_SaveDB()) Fail("save failed", data, size);
  std::vector<uint8_t> first, second;
  if (!ReadPasswd(&first)) Fail("no passwd after the save", data, size);
  // At most an empty groups field and a final line feed are added per line.
  if (first.size() > size + 2 * loaded.size()) Fail("the save grew the file", data, size);
  UsersReset();
  if (PoolFreeTotal(KernelPool()) != free_before) Fail("memory was not given back", data, size);
  if (User_SecurityEnabled() != protection) Fail("the saved file answers differently", data, size);
  if (Snapshot(data, size) != loaded) Fail("the saved file loads differently", data, size);
  if (!User_SaveDB() || !ReadPasswd(&second) || second != first) Fail("the second save differs", data, size);
  if (SystemHandles().count != 0) Fail("a handle stayed open", data, size);
  UsersReset();
  if (PoolFreeTotal(KernelPool()) != free_before) Fail("memory was not given back", data, size);
  return 0;
}

#ifndef HLD_LIBFUZZER
#include "tests/fuzz/text_mutator.h"

namespace {
const char* const kTokens[] = {":", "\n", "\r\n", "administrator", "MD5", "md5", "0", "010", "\0", "::"};
}  // namespace

int main(int argc, char** argv) {
  std::vector<FuzzInput> corpus;
  FuzzOptions options;
  if (!ParseFuzzOptions("users_fuzz", argc, argv, 2000, kMaxInput, &options, &corpus)) return 2;
  if (corpus.empty()) corpus.push_back(FuzzInput());
  const TextMutation mutation = {kTokens, sizeof(kTokens) / sizeof(kTokens[0]), 1600, "x:\n", kMaxInput};
  for (const FuzzInput& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  std::mt19937 rng(options.seed);
  for (uint64_t i = 0; i < options.runs; ++i) {
    FuzzInput input = MutateText(corpus, rng, mutation);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  printf("users_fuzz: done\n");
  return 0;
}
#endif
