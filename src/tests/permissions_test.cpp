// Which framework commands the page may run, from which windows and origins.
#include <gtest/gtest.h>

#include <future>

#include "framework.h"
#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Json;
using shell::Permissions;

// Each row gives a command, the label of the window that asks, whether the page there is the
// program's own, and the expected verdict. The window rows mark the edges of the label patterns:
// "chat-" passes with nothing after the dash, while "chat", "chatx" and "mainx" fail. The row with
// own false shows that the right label alone isn't enough.
TEST(Permissions, GrantOnlyWhatThePageUsesToItsOwnWindows) {
  auto p = Permissions::page_grants();
  struct Case {
    std::string cmd, window;
    bool own, allowed;
  } cases[] = {
      {"plugin:window|set_badge_count", "main", true, true},
      {"plugin:window|set_badge_count", "chat-abc", true, true},
      {"plugin:window|set_badge_count", "chat-", true, true},
      {"plugin:window|set_badge_count", "chatx", true, false},
      {"plugin:window|set_badge_count", "chat", true, false},
      {"plugin:window|set_badge_count", "mainx", true, false},
      {"plugin:window|set_badge_count", "main", false, false},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:app|version", "chat-1", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "chat-1", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:image|from_path", "main", true, false},
      {"plugin:tray|new", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = p.check(c.cmd, c.window, c.own);
    EXPECT_EQ(r.ok(), c.allowed) << c.cmd << " from " << c.window;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "Command " + c.cmd + " not allowed by ACL");
    }
  }
  // Seven is the number of distinct commands the table allows, so an eighth grant fails here even
  // when no row names it.
  EXPECT_EQ(p.allowed().size(), 7u);
  EXPECT_TRUE(p.url_allowed(1, "https://example.com/a"));
  // Plain http is refused along with the other schemes, and so is https written in capitals.
  for (const char* url : {"http://example.com/", "mailto:a@b", "tel:1", "/etc/passwd",
                          "file:///etc/passwd", "HTTPS://x"})
    EXPECT_FALSE(p.url_allowed(1, url)) << url;
}

TEST(Glob, MatchesStarsAndLiterals) {
  EXPECT_TRUE(shell::glob_match("chat-*", "chat-"));
  // The first star takes "xx" and the second "yy", leaving the last "c" for the literal. Without
  // that "c" the next check has to fail.
  EXPECT_TRUE(shell::glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(shell::glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(shell::glob_match("*", ""));
  // A pattern without a star has to cover the whole text, not just its start.
  EXPECT_FALSE(shell::glob_match("main", "main2"));
}

class FrameworkTest : public ShellTest {
 protected:
  // Turns the callback into a plain return value by blocking on a future. The callback shares
  // ownership of the promise and must run exactly once, since a second set_value would throw. The
  // wait also keeps fw alive until the answer is in.
  lv::Result<Json> invoke(const std::string& cmd, Json args = Json::object(),
                          std::string window = "main", bool own = true) {
    shell::Framework fw(*sh, ui, ctx);
    auto done = std::make_shared<std::promise<lv::Result<Json>>>();
    auto f = done->get_future();
    fw.invoke(window, own, cmd, args, [done](lv::Result<core::Answer> r) {
      done->set_value(core::value_of(std::move(r)));
    });
    return f.get();
  }
};

// The page's own commands are refused here with the same text as the plugin ones. The later calls
// leave own at true and succeed, which pins the refusals on the origin.
TEST_F(FrameworkTest, AnotherOriginGetsNothingAtAll) {
  start();
  for (const char* cmd :
       {"call", "dnd", "keep_running", "plugin:app|version", "plugin:event|listen"})
    EXPECT_EQ(invoke(cmd, {{"cmd", "accounts"}}, "main", false).error().text(),
              std::string("Command ") + cmd + " not allowed by ACL");
  EXPECT_EQ(*invoke("dnd"), false);
  EXPECT_EQ(
      *invoke("call", {{"cmd", "accounts"}, {"args", Json::object()}}, "chat-a"),
      Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true,"storage":"encrypted"}])"));
  // From the program's own page an unknown name gets a different error than a forbidden one.
  EXPECT_EQ(invoke("frobnicate").error().text(), "command frobnicate not found");
}

TEST_F(FrameworkTest, FrameworkServicesDoWhatTheyAreGrantedFor) {
  start();
  EXPECT_EQ(*invoke("plugin:app|version"), "0.1.1-rc.6");
  EXPECT_EQ(
      *invoke("plugin:opener|open_url", {{"url", "https://example.com/x"}, {"with", nullptr}}),
      nullptr);
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "http://example.com/x"}}).error().text(),
            "Not allowed to open url http://example.com/x");
  // Checked after both calls, so it also proves that the refused http address never reached the
  // UI.
  EXPECT_EQ(ui.opened, std::vector<std::string>{"https://example.com/x"});
  EXPECT_EQ(*invoke("plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "OkCancel"}}),
            true);
  EXPECT_EQ(*invoke("plugin:process|restart"), nullptr);
  EXPECT_TRUE(ui.restarted);
  // A number stands where the event name belongs. The error names the command without its plugin
  // prefix.
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", 3}}).error().text(),
            "invalid args `event` for command `listen`");
}

}  // namespace
}  // namespace lorvane::testing
