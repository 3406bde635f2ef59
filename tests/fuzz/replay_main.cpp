// Runs a libFuzzer target once over each corpus file (files or folders on the command line) without
// libFuzzer: how the plain builds smoke-test a target on its seeds. Mutation is libFuzzer's job.
#include <stdio.h>
#include "tests/fuzz/fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<FuzzInput> corpus;
  for (int i = 1; i < argc; ++i) {
    if (!AddCorpusPath(argv[i], SIZE_MAX, &corpus)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  for (const FuzzInput& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  printf("%zu inputs replayed\n", corpus.size());
  return corpus.empty() ? 2 : 0;
}
