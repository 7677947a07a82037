// Runs tests/interop/peer.mjs under node: the independent peer for canonical
// JSON (npm "canonicalize") and Ed25519 (node's crypto).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace lorvane::testing {

inline bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

inline std::filesystem::path interop_dir() {
  return std::filesystem::path(LORVANE_SOURCE_DIR) / "core/lorvane-core/tests/interop";
}

// A fresh scratch folder, removed when the object dies.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("lorvane-interop-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_lines(const std::filesystem::path& p, const std::vector<std::string>& lines) {
  std::ofstream f(p, std::ios::binary);
  for (const auto& l : lines) f << l << '\n';
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Runs `node peer.mjs <args>`; fails the test when node exits non-zero.
inline void run_peer(const std::vector<std::string>& args) {
  ASSERT_TRUE(std::filesystem::exists(interop_dir() / "node_modules/canonicalize"))
      << "run `npm ci` in " << interop_dir();
  std::string cmd = "node '" + (interop_dir() / "peer.mjs").string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace lorvane::testing
