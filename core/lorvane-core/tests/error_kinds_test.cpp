// The page has words for failed commands by kind (web/src/bridge/
// error_words.json): every kind it words is one the core gives, and every
// server code it words is one the homeserver sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ErrorKinds, EveryKindThePageWordsExists) {
  const fs::path root = LORVANE_SOURCE_DIR;
  auto words =
      nlohmann::json::parse(read_text(root / "web/src/bridge/error_words.json"), nullptr, false);
  ASSERT_TRUE(words.is_object()) << "error_words.json doesn't parse";
  std::string server;
  for (const auto& entry : fs::recursive_directory_iterator(root / "testing/homeserver/lib"))
    if (entry.path().extension() == ".js") server += read_text(entry.path());
  ASSERT_FALSE(server.empty());
  const auto& kinds = error_kinds();
  size_t codes = 0;
  for (const auto& [key, value] : words.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(value.is_array() && value.size() == 2) << "[what happened, what to do]";
    if (key.starts_with("api.") && key != "api.5xx") {
      // A homeserver's refusal: its code as the server sends it.
      EXPECT_NE(server.find("'" + key.substr(4) + "'"), std::string::npos)
          << "no server sends this code";
      ++codes;
    } else if (key != "api.5xx") {
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), key), kinds.end())
          << "the core gives no such kind";
    }
  }
  EXPECT_GT(codes, 0u);
}

}  // namespace
}  // namespace lorvane
