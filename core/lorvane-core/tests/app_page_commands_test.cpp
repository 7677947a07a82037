// Every command the web interface sends has someone to answer it: the core's
// command table, or the shell (its direct commands, and the names it answers
// itself inside `call`). The page and the shell also agree on which commands
// bypass `call`. Read from the sources, so a new page command without an
// answer fails here rather than in front of a user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

std::string read_source(const std::string& relative) {
  std::ifstream in(fs::path(LORVANE_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Names matches(const std::string& text, const std::regex& pattern) {
  Names out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

// The quoted names inside the first block that follows `opening`, up to `closing`.
Names names_in_block(const std::string& text, const std::string& opening,
                     const std::string& closing, const std::regex& name) {
  const size_t start = text.find(opening);
  EXPECT_NE(start, std::string::npos) << opening;
  if (start == std::string::npos) return {};
  const size_t end = text.find(closing, start);
  return matches(text.substr(start, end - start), name);
}

struct Sources {
  Names page;          // every name the page sends
  Names page_direct;   // the names the page invokes as themselves
  Names shell_direct;  // the shell's direct commands
  Names shell_call;    // names the shell answers itself inside `call`
};

Sources read_sources() {
  const std::string commands = read_source("web/src/bridge/commands.js");
  const std::string invoke = read_source("web/src/bridge/invoke.js");
  // The shell's sources, wherever among them the command handling lives.
  std::string shell;
  for (const auto& entry : fs::directory_iterator(fs::path(LORVANE_SOURCE_DIR) / "src"))
    if (entry.path().extension() == ".cpp")
      shell += read_source("src/" + entry.path().filename().string());
  Sources s;
  s.page = matches(commands, std::regex(R"(\bc\('([a-z_]+)')"));
  s.page_direct =
      names_in_block(invoke, "DIRECT_COMMANDS = new Set([", "]);", std::regex(R"('([a-z_]+)')"));
  s.shell_direct =
      names_in_block(shell, "direct_commands() {", "};", std::regex(R"xx("([a-z_]+)")xx"));
  s.shell_call = matches(shell, std::regex(R"xx(cmd == "([a-z_]+)")xx"));
  s.page.insert(s.page_direct.begin(), s.page_direct.end());
  return s;
}

// Names the shell hands to the audio commands before anything else; the one
// that isn't also a row of the table is the per-person volume.
const Names kAudioStepOnly = {"call_volume"};

TEST(PageCommands, EveryPageCommandIsAnswered) {
  const Sources s = read_sources();
  // The readers must have found the lists, or the test proves nothing.
  ASSERT_GT(s.page.size(), 100u);
  ASSERT_GE(s.page_direct.size(), 5u);
  ASSERT_GE(s.shell_direct.size(), 5u);
  ASSERT_GE(s.shell_call.size(), 5u);
  for (const std::string& name : s.page) {
    const bool answered = find_command(name) || s.shell_direct.contains(name) ||
                          s.shell_call.contains(name) || kAudioStepOnly.contains(name);
    EXPECT_TRUE(answered) << name << " is sent by the page but answered by no one";
  }
}

TEST(PageCommands, PageAndShellAgreeOnDirectCommands) {
  Sources s = read_sources();
  // "call" is the road every other command takes, not a page command.
  ASSERT_TRUE(s.shell_direct.erase("call"));
  EXPECT_EQ(s.page_direct, s.shell_direct);
  // A direct command never reaches the core, so the table must not hold one.
  for (const std::string& name : s.shell_direct) EXPECT_FALSE(find_command(name)) << name;
}

}  // namespace
}  // namespace lorvane
