// The account state is taken in parts: a function declares the parts it
// works on (`AccountChats&`, `const AccountIdentity&`), so that what it may
// change can be read from its signature. A function that takes the whole
// state mutably may change any of it; their number is held below a ceiling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace module_state_test {

namespace fs = std::filesystem;

// The number of header declarations taking the whole account state mutably
// today. It may only go down: lower it when a function moves to the parts
// it uses, and never raise it.
constexpr size_t kWholeStateCeiling = 140;

// "path:line: text" for every parameter `AccountState&` (not const, not an
// rvalue reference, not the state's own assignment) in the headers under src/.
std::vector<std::string> whole_state_parameters(const fs::path& src) {
  static const std::regex whole(R"((^|[^\w])AccountState\s*&(?!&))");
  static const std::regex constant(R"(const\s+$)");
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.find("operator=") != std::string::npos) continue;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), whole);
           it != std::sregex_iterator(); ++it) {
        const std::string before = line.substr(0, size_t(it->position()) + it->length(1));
        if (std::regex_search(before, constant)) continue;
        out.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(n) + ": " +
                      line);
      }
    }
  }
  return out;
}

TEST(ModuleState, FunctionsTakingTheWholeStateMutablyStayUnderTheCeiling) {
  const fs::path src = fs::path(LORVANE_SOURCE_DIR) / "core" / "lorvane-core" / "src";
  ASSERT_TRUE(fs::is_regular_file(src / "client" / "mod.h")) << src;
  const std::vector<std::string> found = whole_state_parameters(src);
  std::string listing;
  for (const std::string& f : found) listing += "\n  " + f;
  EXPECT_LE(found.size(), kWholeStateCeiling)
      << "take the parts a function uses instead of the whole AccountState&:" << listing;
}

// The counter itself: what counts and what doesn't.
TEST(ModuleState, CountsOnlyMutableWholeStateParameters) {
  const fs::path dir = fs::temp_directory_path() / "lorvane-module-state-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "a.h") << "lv::Status one(AccountState& account);\n"
                                "lv::Status two(AccountState &account, int n);\n"
                                "void three(const AccountState& account);\n"
                                "void four(const  AccountState& account);\n"
                                "void five(AccountChats& chats, const AccountIdentity& me);\n"
                                "AccountState(AccountState&&) = default;\n"
                                "AccountState& operator=(AccountState&&) = default;\n"
                                "void six(MyAccountState& x);\n";
  std::ofstream(dir / "b.cpp") << "lv::Status one(AccountState& account) { return {}; }\n";
  const std::vector<std::string> found = whole_state_parameters(dir);
  fs::remove_all(dir);
  ASSERT_EQ(found.size(), 2u);
  std::string both = found[0] + "\n" + found[1];
  EXPECT_NE(both.find("one("), std::string::npos) << both;
  EXPECT_NE(both.find("two("), std::string::npos) << both;
}

}  // namespace module_state_test
