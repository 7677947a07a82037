// The core's layers: the modules at the top of src/ (encodings, transport,
// MLS, accounts, calls) are what client/ builds on, so none of them may reach
// back up into client/. A file that does would tie the lower layer to the
// account state and every subsystem behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// "path:line: text" for every include of a client/ header in a file outside
// src/client/.
std::vector<std::string> upward_includes(const fs::path& src) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), src);
    if (*rel.begin() == "client") continue;
    const std::string ext = rel.extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      size_t i = line.find_first_not_of(" \t");
      if (i == std::string::npos || line.compare(i, 1, "#") != 0) continue;
      size_t inc = line.find("include", i);
      if (inc == std::string::npos) continue;
      size_t q = line.find_first_of("\"<", inc);
      if (q != std::string::npos && line.compare(q + 1, 7, "client/") == 0)
        out.push_back(rel.string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  return out;
}

TEST(ModuleLayout, NoModuleOutsideClientIncludesAClientHeader) {
  const fs::path src = fs::path(LORVANE_SOURCE_DIR) / "core" / "lorvane-core" / "src";
  ASSERT_TRUE(fs::is_directory(src / "client")) << src;
  std::vector<std::string> found = upward_includes(src);
  std::string listing;
  for (const std::string& f : found) listing += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "modules below client/ include client headers:" << listing;
}

}  // namespace
