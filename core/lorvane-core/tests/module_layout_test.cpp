// The core's layers: the modules at the top of src/ (encodings, transport,
// MLS, accounts, calls) are what client/ builds on, so none of them may reach
// back up into client/. A file that does would tie the lower layer to the
// account state and every subsystem behind it. The command API (app.h and
// the modules under app/) is the one layer above client/: it may use
// client/, and nothing in client/ may use it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool is_command_api(const fs::path& rel) {
  if (*rel.begin() == "app") return true;
  return rel == "app.h" || rel == "app.cpp";
}

// "path:line: text" for every include of a header starting with `prefix` in
// the files under src/ that `from` selects.
template <class Select>
std::vector<std::string> includes_of(const fs::path& src, const std::string& prefix, Select from) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), src);
    if (!from(rel)) continue;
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
      if (q != std::string::npos && line.compare(q + 1, prefix.size(), prefix) == 0)
        out.push_back(rel.string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  return out;
}

TEST(ModuleLayout, NoModuleOutsideClientIncludesAClientHeader) {
  const fs::path src = fs::path(LORVANE_SOURCE_DIR) / "core" / "lorvane-core" / "src";
  ASSERT_TRUE(fs::is_directory(src / "client")) << src;
  std::vector<std::string> found = includes_of(src, "client/", [](const fs::path& rel) {
    return *rel.begin() != "client" && !is_command_api(rel);
  });
  std::string listing;
  for (const std::string& f : found) listing += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "modules below client/ include client headers:" << listing;
}

TEST(ModuleLayout, NothingInClientIncludesTheCommandApi) {
  const fs::path src = fs::path(LORVANE_SOURCE_DIR) / "core" / "lorvane-core" / "src";
  std::vector<std::string> found =
      includes_of(src, "app", [](const fs::path& rel) { return *rel.begin() == "client"; });
  std::string listing;
  for (const std::string& f : found) listing += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "client/ includes the command API:" << listing;
}

}  // namespace
