// The page, the shell and the core agree on every command. The page's side is
// what its wrappers really send (web/scripts/command-keys.mjs calls each one
// against a recording bridge); the native side is the shell's tables and the
// core's command table themselves. Each name the page sends has a row to
// answer it, on the road the page takes (as itself, or inside `call`), and the
// argument keys agree both ways: a key the page sends that no row reads fails,
// and so does a key a row reads that the page never sends, unless the row
// marks it optional.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app.h"
#include "command_table.h"

namespace page_commands_test {

using lorvane::shell::Runs;
using lorvane::shell::runs_direct;
using Keys = std::set<std::string>;

struct PageCommand {
  bool direct = false;
  Keys keys;
};

struct Page {
  std::map<std::string, PageCommand> commands;  // name -> what its wrapper sends
  std::set<std::string> direct;                 // the names it sends as themselves
};

// Empty (and a failure) when the dump can't run.
Page read_page() {
  const std::string command =
      "cd '" LORVANE_SOURCE_DIR "/web' && node scripts/command-keys.mjs 2>&1";
  std::string text;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    const int status = pclose(out);
    EXPECT_EQ(status, 0) << text;
  }
  Page page;
  const nlohmann::json dump = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(dump.is_object()) << text;
  if (!dump.is_object()) return page;
  for (const nlohmann::json& entry : dump.at("commands")) {
    PageCommand& c = page.commands[entry.at("name").get<std::string>()];
    c.direct = entry.at("direct").get<bool>();
    for (const auto& k : entry.at("keys")) c.keys.insert(k.get<std::string>());
  }
  for (const nlohmann::json& name : dump.at("direct")) page.direct.insert(name.get<std::string>());
  return page;
}

// A row's keys: every one it reads, and those of them the page may leave out.
struct RowKeys {
  Keys read, optional;
};

void add_keys(RowKeys& into, std::string_view list) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    std::string key(list.substr(at, end - at));
    at = end + 1;
    if (key.empty()) continue;
    if (key.back() == '?') {
      key.pop_back();
      into.optional.insert(key);
    }
    into.read.insert(key);
  }
}

struct Native {
  std::set<std::string> direct;  // the shell's rows the page sends as themselves
  std::set<std::string> call;    // rows reached inside `call`: the shell's and the core's
  std::map<std::string, RowKeys> direct_keys, call_keys;
};

Native read_native() {
  Native n;
  for (const auto& row : lorvane::shell::shell_command_list()) {
    const std::string name(row.name);
    if (runs_direct(row.runs)) {
      EXPECT_TRUE(n.direct.insert(name).second) << name << " has two direct rows";
      add_keys(n.direct_keys[name], row.keys);
    } else {
      n.call.insert(name);
      add_keys(n.call_keys[name], row.keys);
    }
  }
  for (const lorvane::CommandRow& row : lorvane::command_table()) {
    const std::string name(row.name);
    n.call.insert(name);
    add_keys(n.call_keys[name], row.keys);
  }
  return n;
}

class PageCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    page_ = new Page(read_page());
    native_ = new Native(read_native());
  }
  static void TearDownTestSuite() {
    delete page_;
    delete native_;
  }
  static Page* page_;
  static Native* native_;
};
Page* PageCommands::page_ = nullptr;
Native* PageCommands::native_ = nullptr;

TEST_F(PageCommands, EveryPageCommandIsAnsweredOnItsRoad) {
  // The readers must have found the lists, or the test proves nothing.
  ASSERT_GT(page_->commands.size(), 100u);
  ASSERT_GE(page_->direct.size(), 5u);
  ASSERT_GE(native_->direct.size(), 5u);
  for (const auto& [name, sent] : page_->commands) {
    if (sent.direct)
      EXPECT_TRUE(native_->direct.contains(name)) << name << " is sent as itself, and no shell "
                                                  << "row answers it so";
    else
      EXPECT_TRUE(native_->call.contains(name)) << name << " is sent inside call, and no row "
                                                << "answers it";
  }
}

TEST_F(PageCommands, PageAndShellAgreeOnDirectCommands) {
  EXPECT_EQ(page_->direct, native_->direct);
  // A direct command never reaches the core, so its table must not hold one.
  for (const std::string& name : native_->direct) EXPECT_FALSE(lorvane::find_command(name)) << name;
}

TEST_F(PageCommands, ArgumentKeysAgreeBothWays) {
  for (const auto& [name, sent] : page_->commands) {
    const auto& table = sent.direct ? native_->direct_keys : native_->call_keys;
    auto it = table.find(name);
    if (it == table.end()) continue;  // told by the test above
    const RowKeys& row = it->second;
    for (const std::string& key : sent.keys)
      EXPECT_TRUE(row.read.contains(key))
          << name << ": the page sends \"" << key << "\", which no row reads";
    for (const std::string& key : row.read)
      EXPECT_TRUE(sent.keys.contains(key) || row.optional.contains(key))
          << name << ": a row reads \"" << key << "\", which the page never sends";
  }
}

// The reader above must see a mismatch when there is one.
TEST(PageCommandKeys, RowKeysParseWithTheirMarks) {
  RowKeys keys;
  add_keys(keys, "chat  to? index");
  EXPECT_EQ(keys.read, (Keys{"chat", "index", "to"}));
  EXPECT_EQ(keys.optional, (Keys{"to"}));
  RowKeys none;
  add_keys(none, "");
  EXPECT_TRUE(none.read.empty());
}

}  // namespace page_commands_test
