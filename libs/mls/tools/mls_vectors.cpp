// mls-vectors KIND FILE: runs one test-vector file and prints "N passed, M failed".
#include <cstdio>

#include "vectors.h"

// Exits with 2 when the arguments are wrong or the file cannot be run, 1 when at least one case
// failed and 0 otherwise. Skipped cases do not affect the exit code, so a file with nothing but
// skipped cases exits with 0.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mls-vectors KIND FILE\nkinds:");
    for (const auto& k : mls::vectors::kinds()) std::fprintf(stderr, " %s", k.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto outcome = mls::vectors::run_file(argv[1], argv[2]);
  if (!outcome) {
    std::fprintf(stderr, "mls-vectors: %s\n", outcome.error().text().c_str());
    return 2;
  }
  for (const auto& note : outcome->notes) std::printf("FAIL %s\n", note.c_str());
  if (outcome->skipped)
    std::printf("%zu skipped (cipher suite not implemented)\n", outcome->skipped);
  std::printf("%zu passed, %zu failed\n", outcome->passed, outcome->failed);
  return outcome->failed == 0 ? 0 : 1;
}
