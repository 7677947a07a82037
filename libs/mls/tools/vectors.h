// Runs the public MLS test-vector files (the JSON formats of the MLS working
// group's interop repository), one kind at a time.
#pragma once

#include <string>
#include <vector>

#include "lv/result.h"

namespace mls::vectors {

struct Outcome {
  size_t passed = 0;
  size_t failed = 0;
  size_t skipped = 0;              // cases of cipher suites this library lacks
  std::vector<std::string> notes;  // one line per failed case
};

// The kinds run_file accepts (the file names without ".json").
std::vector<std::string> kinds();

// Reads the file and runs every case; an error only when the file cannot be
// read or is not of the kind's shape at the top level.
lv::Result<Outcome> run_file(const std::string& kind, const std::string& path);
lv::Result<Outcome> run_text(const std::string& kind, const std::string& json_text);

}  // namespace mls::vectors
