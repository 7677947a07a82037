// The shell's services beside its window, over fakes: notification links,
// notifications, the tray's unread line and menu.
#include <random>

#include "links.h"
#include "platform/desktop_entry.h"
#include "support/shell_fixture.h"
#include "tray.h"

namespace lorvane::testing {
namespace {

using shell::Json;
using shell::NotifyTarget;
using std::nullopt;

// A missing field leaves out its key, but the question mark is written even when both are missing.
// Escaping works on bytes, so the one character \xc3\xa9 comes out as %C3%A9, while the signs - .
// _ ~ stay as they are.
TEST(NotificationLinks, AreWrittenPercentEncodedChatFirst) {
  struct Case {
    std::optional<std::string> chat, account;
    std::string link;
  } cases[] = {
      {"a b/\xc3\xa9", nullopt, "lorvane://notification?chat=a%20b%2F%C3%A9"},
      {"c1", nullopt, "lorvane://notification?chat=c1"},
      {nullopt, nullopt, "lorvane://notification?"},
      {nullopt, "gv:x", "lorvane://notification?account=gv%3Ax"},
      {"-._~", "A&=?", "lorvane://notification?chat=-._~&account=A%26%3D%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::write_notification_link(c.chat, c.account), c.link);
}

// The reader takes more shapes than the writer makes: no query at all, a slash before it, empty
// pairs, a key without an equals sign. Of a repeated key the last value counts, and unknown keys
// are passed over, though their values must still decode to valid UTF-8.
TEST(NotificationLinks, AreReadInTheirWiderFormAndRefusedWhenMalformed) {
  struct Case {
    std::string arg;
    // nullopt means the link is refused. That differs from NotifyTarget{}, an accepted link that
    // names neither chat nor account.
    std::optional<NotifyTarget> target;
  } cases[] = {
      {"lorvane://notification", NotifyTarget{}},
      {"lorvane://notification/", NotifyTarget{}},
      {"lorvane://notification/?", NotifyTarget{}},
      {"lorvane://notification?", NotifyTarget{}},
      {"lorvane://notification/x", nullopt},
      {"lorvane://notifications?chat=a", nullopt},
      {"Lorvane://notification?chat=a", nullopt},
      {"lorvane://notification?chat=%41b&account=x%2By", NotifyTarget{"Ab", "x+y"}},
      {"lorvane://notification?chat=a+b", NotifyTarget{"a+b", nullopt}},
      {"lorvane://notification?chat", NotifyTarget{"", nullopt}},
      {"lorvane://notification?chat=a&chat=b", NotifyTarget{"b", nullopt}},
      {"lorvane://notification?CHAT=a", NotifyTarget{}},
      {"lorvane://notification?&&chat=a=b&", NotifyTarget{"a=b", nullopt}},
      {"lorvane://notification?chat%3D=a", NotifyTarget{}},  // keys aren't decoded
      {"lorvane://notification?chat=a%2", nullopt},
      {"lorvane://notification?chat=%zz", nullopt},
      {"lorvane://notification?chat=%C3", nullopt},
      {"lorvane://notification?chat=%ED%A0%80", nullopt},  // a surrogate
      {"lorvane://notification?chat=%C0%AF", nullopt},     // overlong
      {"lorvane://notification?x=%C3&chat=a", nullopt},    // any bad value spoils the link
  };
  for (const auto& c : cases) EXPECT_EQ(shell::read_notification_link(c.arg), c.target) << c.arg;
  // The program's name and the malformed a%2 are stepped over, and the search ends at the first
  // readable link, so x is found and not y.
  EXPECT_EQ(shell::find_notification_link({"lorvane", "lorvane://notification?chat=a%2",
                                           "lorvane://notification?chat=x",
                                           "lorvane://notification?chat=y"}),
            (NotifyTarget{"x", nullopt}));
  EXPECT_EQ(shell::find_notification_link({"lorvane", "--automation"}), nullopt);
}

TEST(NotificationLinks, EveryWrittenLinkReadsBackToItsTarget) {
  // The fixed seed gives the same texts on each run, so a failing link can be reproduced.
  std::mt19937 rng(7);
  auto text = [&] {
    // Random code points of every UTF-8 length, the link's own signs among them.
    static const char32_t pool[] = {'a', 'Z', '0', '%',  '&',    '=',     '?', '+',
                                    '/', ' ', '~', 0xe9, 0x20ac, 0x1f642, 0};
    // A length of 0 leaves the text empty. Such a field must read back as present and empty, not
    // as missing.
    std::string s;
    for (int n = rng() % 8; n > 0; --n) {
      // The closing 0 in the pool is an entry like the other fourteen and no terminator, so a NUL
      // byte can land in the middle of a text and has to survive the round trip too.
      char32_t cp = pool[rng() % (sizeof pool / sizeof pool[0])];
      // The branches write one to four bytes by the size of the code point. For 0xe9 the two-byte
      // branch gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9; for 0x20ac the three-byte branch
      // gives e2 82 ac.
      if (cp < 0x80)
        s += char(cp);
      else if (cp < 0x800)
        s += char(0xc0 | (cp >> 6)), s += char(0x80 | (cp & 63));
      else if (cp < 0x10000)
        s += char(0xe0 | (cp >> 12)), s += char(0x80 | ((cp >> 6) & 63)),
            s += char(0x80 | (cp & 63));
      else
        s += char(0xf0 | (cp >> 18)), s += char(0x80 | ((cp >> 12) & 63)),
            s += char(0x80 | ((cp >> 6) & 63)), s += char(0x80 | (cp & 63));
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    NotifyTarget t;
    // Each field is set in about two rounds of three, so links with both, with one and with
    // neither turn up among the 2000.
    if (rng() % 3) t.chat = text();
    if (rng() % 3) t.account = text();
    std::string link = shell::write_notification_link(t.chat, t.account);
    ASSERT_EQ(shell::read_notification_link(link), t) << link;
  }
}

// The entry a package installs and the one a start writes run the program alike.
TEST(UrlScheme, TheMenuEntryAndTheHandlerEntryShareTheirExecLine) {
  // The second path holds a space, a dollar sign, a backslash, a double quote and a percent sign,
  // the characters that need quoting or escaping in an Exec line.
  for (std::string exe : {"/usr/bin/lorvane", "/opt/a b/lo$r\\\"ane%"}) {
    std::string menu = platform::desktop_entry_text(exe, platform::EntryForm::menu);
    std::string handler = platform::desktop_entry_text(exe);
    // Cuts out the line from the newline before Exec= up to the next newline. Searching with that
    // newline keeps a key that merely ends in Exec= from matching. An entry without the line makes
    // substr throw, which fails the test.
    auto exec = [](const std::string& t) {
      size_t at = t.find("\nExec=");
      return t.substr(at, t.find('\n', at + 1) - at);
    };
    EXPECT_EQ(exec(menu), exec(handler));
    EXPECT_NE(menu.find("MimeType=x-scheme-handler/lorvane;\n"), std::string::npos);
    EXPECT_NE(menu.find("Icon=app.lorvane.desktop\n"), std::string::npos);
    // The two forms differ here: the menu entry has to be visible, while the handler entry hides
    // itself so that the program isn't listed twice.
    EXPECT_EQ(menu.find("NoDisplay"), std::string::npos);
    EXPECT_NE(handler.find("NoDisplay=true\n"), std::string::npos);
  }
}

TEST(UrlScheme, TheDesktopEntryBecomesTheSchemesHandlerInTheUsersFolders) {
  // The path is escaped twice. Inside the quotes $ becomes \$, and then, as in any string of a
  // desktop entry, each backslash is doubled, which gives \\$. The path's own backslash thus ends
  // up as four, and its quote as two backslashes and the quote. The percent sign is doubled
  // because a single one starts a field code such as %u.
  EXPECT_NE(platform::desktop_entry_text("/opt/a b/lo$r\\\"ane%")
                .find("Exec=\"/opt/a b/lo\\\\$r\\\\\\\\\\\\\"ane%%\" %u\n"),
            std::string::npos)
      << platform::desktop_entry_text("/opt/a b/lo$r\\\"ane%");
  // Both XDG folders are moved into a temporary one before anything is registered, so the user's
  // real associations aren't touched. The gio process started below inherits the variables and
  // looks in the same place.
  fs::path home = temp_dir("xdg");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // GIO takes an entry only when its program exists.
  fs::path exe = home / "opt dir" / "lorvane";
  spit(exe, "#!/bin/sh\n");
  fs::permissions(exe, fs::perms::owner_all);
  auto st = platform::register_url_scheme("app.lorvane.desktop", exe.string());
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The id already ends in .desktop and the file name adds the suffix once more, hence the double
  // ending.
  EXPECT_TRUE(fs::exists(home / "data/applications/app.lorvane.desktop.desktop"));
  std::string out;
  // gio runs as a process of its own and answers from the files on disk, not from anything this
  // process remembers. Its error output is joined in, so a failure shows its reason in the message
  // below.
  FILE* p = ::popen("gio mime x-scheme-handler/lorvane 2>&1", "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // Without a pipe the text stays empty, and the expectation after it fails instead of the read.
  if (p) ::pclose(p);
  EXPECT_NE(out.find("Default application for \u201cx-scheme-handler/lorvane\u201d: "
                     "app.lorvane.desktop.desktop"),
            std::string::npos)
      << out;
  // Repeated at every start, it names the program that ran last.
  ASSERT_TRUE(platform::register_url_scheme("app.lorvane.desktop", "/bin/true").ok());
  EXPECT_NE(
      slurp(home / "data/applications/app.lorvane.desktop.desktop").find("Exec=\"/bin/true\" %u"),
      std::string::npos);

  // An installed menu entry of the same program is the handler as it is; the
  // own entry, which would hide it from menus, goes. One of another program
  // is left alone, and the own entry comes back.
  fs::path system = home / "system";
  ::setenv("XDG_DATA_DIRS", (home / "none").string().append(":").append(system.string()).c_str(),
           1);
  // The installed entry lies in the second folder of XDG_DATA_DIRS. The first doesn't exist, so
  // the search has to go on past it.
  spit(system / "applications/app.lorvane.desktop.desktop",
       platform::desktop_entry_text(exe.string(), platform::EntryForm::menu));
  ASSERT_TRUE(platform::register_url_scheme("app.lorvane.desktop", exe.string()).ok());
  // The registration of /bin/true just above had left this file, so its absence shows that the
  // latest call removed it.
  EXPECT_FALSE(fs::exists(home / "data/applications/app.lorvane.desktop.desktop"));
  out.clear();
  p = ::popen("gio mime x-scheme-handler/lorvane 2>&1", "r");
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  // With the own entry gone, the entry found under this name is the installed one.
  EXPECT_NE(out.find("app.lorvane.desktop.desktop"), std::string::npos) << out;
  ASSERT_TRUE(platform::register_url_scheme("app.lorvane.desktop", "/bin/true").ok());
  EXPECT_NE(slurp(home / "data/applications/app.lorvane.desktop.desktop").find("NoDisplay=true"),
            std::string::npos);
  ::unsetenv("XDG_DATA_DIRS");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

TEST_F(ShellTest, AFirstStartsLinkIsActedOnAndASecondStartHandsItsLinkOver) {
  // The first link breaks off inside a UTF-8 sequence and is passed over; the start acts on the
  // second.
  argv = {"lorvane", "lorvane://notification?chat=%C3",
          "lorvane://notification?chat=c1&account=gv%3Aa"};
  start();
  // notify_take hands out the waiting target and clears it, so asking again gives null.
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", "c1"}, {"account", "gv:a"}}));
  EXPECT_EQ(*direct("notify_take"), nullptr);
  ASSERT_EQ(ui.events.size(), 1u);
  // The event only wakes the page in the main window, which then fetches the target with
  // notify_take.
  EXPECT_EQ(ui.events[0].to, "main");
  EXPECT_EQ(ui.events[0].event, "lorvane://notify-click");
  EXPECT_EQ(ui.shown, 1);

  sh->on_second_instance({"/usr/bin/lorvane", "lorvane://notification"});
  // A link that names nothing still leaves a target, an object with two nulls. A bare null would
  // mean that no click is waiting.
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", nullptr}, {"account", nullptr}}));
  EXPECT_EQ(ui.shown, 2);
  sh->on_second_instance({"/usr/bin/lorvane"});
  EXPECT_EQ(ui.shown, 3);  // no link: the window only comes back
  EXPECT_EQ(*direct("notify_take"), nullptr);
  // Still the two events of the starts that brought a link: the start without one sent nothing to
  // the page.
  EXPECT_EQ(ui.events.size(), 2u);
}

TEST_F(ShellTest, NotificationsAreShownUnlessDoNotDisturbAndClicksLeadToTheirChat) {
  start();
  Json args = {{"title", "Ann"},
               {"body", "<b>hi</b> & bye"},
               {"chat", "c1"},
               {"account", nullptr},
               {"silent", true}};
  EXPECT_EQ(*direct("notify_show", args), nullptr);
  ASSERT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(notifier.shown[0].title, "Ann");
  EXPECT_EQ(notifier.shown[0].body, "<b>hi</b> & bye");  // plain text; the notifier escapes it
  EXPECT_TRUE(notifier.shown[0].silent);
  EXPECT_EQ(notifier.shown[0].desktop_entry, "app.lorvane.desktop");
  EXPECT_EQ(notifier.shown[0].link, "lorvane://notification?chat=c1");
  // With neither chat nor account a notification still carries a link, so a click on it has
  // something to follow.
  args["chat"] = nullptr;
  args["silent"] = false;
  ASSERT_TRUE(direct("notify_show", args).ok());
  EXPECT_FALSE(notifier.shown[1].silent);
  EXPECT_EQ(notifier.shown[1].link, "lorvane://notification?");
  // The account's plus sign is written as %2B, although the reader would also take a bare plus as
  // itself.
  args["chat"] = "a b/\u00e9";
  args["account"] = "gv:x+y";
  ASSERT_TRUE(direct("notify_show", args).ok());
  EXPECT_EQ(notifier.shown[2].link,
            "lorvane://notification?chat=a%20b%2F%C3%A9&account=gv%3Ax%2By");
  // The link is what a click follows.
  notifier.shown[2].on_click();
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", "a b/\u00e9"}, {"account", "gv:x+y"}}));
  // Only the first two notifications are needed from here on, and the window's count starts again
  // at 0.
  notifier.shown.pop_back();
  ui.shown = 0;

  // Two clicks before the page asks: only the second target is kept.
  notifier.shown[0].on_click();
  notifier.shown[1].on_click();
  // The second notification was shown with neither chat nor account, so two nulls mean that the c1
  // of the first click has been replaced.
  EXPECT_EQ(*direct("notify_take"), (Json{{"chat", nullptr}, {"account", nullptr}}));
  EXPECT_EQ(*direct("notify_take"), nullptr);
  EXPECT_EQ(ui.shown, 2);

  ASSERT_TRUE(direct("set_dnd", {{"on", true}}).ok());
  // Under do not disturb the page gets the same null as for a shown notification; only the
  // notifier's unchanged count of two tells them apart.
  EXPECT_EQ(*direct("notify_show", args), nullptr);
  EXPECT_EQ(notifier.shown.size(), 2u);
  ASSERT_TRUE(direct("set_dnd", {{"on", false}}).ok());

  // The notifier's own error text is passed on to the page behind a fixed opening.
  notifier.refuse = "org.freedesktop.DBus.Error.ServiceUnknown";
  auto refused = direct("notify_show", args);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "couldn't show a notification: org.freedesktop.DBus.Error.ServiceUnknown");
  for (const char* missing : {"title", "body", "silent"}) {
    Json bad = args;
    bad.erase(missing);
    EXPECT_FALSE(direct("notify_show", bad).ok()) << missing;
  }
  EXPECT_FALSE(
      direct("notify_show", Json{{"title", "t"}, {"body", "b"}, {"chat", 3}, {"silent", false}})
          .ok());

  // The answer depends on whether a notification server is there, not on whether the page asks for
  // permission or only looks it up.
  for (bool request : {true, false}) {
    notifier.server = true;
    EXPECT_EQ(*direct("notify_permission", {{"request", request}}), "granted");
    notifier.server = false;
    EXPECT_EQ(*direct("notify_permission", {{"request", request}}), "unavailable");
  }
}

TEST_F(ShellTest, TheUnreadLineTakesOnlyWholeCounts) {
  start();
  EXPECT_EQ(*direct("tray_unread", {{"count", 3}}), nullptr);  // no tray: nothing happens
  start(/*with_tray=*/true);
  EXPECT_EQ(shell::unread_text(0), "No unread messages");
  // Zero and one have wordings of their own; from two on the number goes before the plural,
  // without a thousands separator.
  for (auto [n, text] : {std::pair{0, "No unread messages"},
                         {1, "1 unread message"},
                         {2, "2 unread messages"},
                         {1000, "1000 unread messages"}}) {
    EXPECT_EQ(*direct("tray_unread", {{"count", n}}), nullptr);
    EXPECT_EQ(unread_item->text, text);
  }
  // A negative number, a fraction, a string and null are each refused before the line is touched,
  // so it keeps the 1000 of the last good count.
  for (Json bad : {Json(-1), Json(2.5), Json("3"), Json(nullptr)}) {
    EXPECT_FALSE(direct("tray_unread", {{"count", bad}}).ok()) << bad;
    EXPECT_EQ(unread_item->text, "1000 unread messages");
  }
  EXPECT_FALSE(direct("tray_unread", Json::object()).ok());
  sh->tray().unread_item.poison();
  // A poisoned item is reported as an error, unlike a missing tray, which is passed over in
  // silence.
  EXPECT_EQ(direct("tray_unread", {{"count", 1}}).error().text(), shell::kPoisoned);
}

TEST_F(ShellTest, TheTrayMenuOpensQuitsAndSwitchesDoNotDisturb) {
  start(/*with_tray=*/true);
  sh->on_tray_menu_event("open");
  EXPECT_EQ(ui.shown, 1);
  // Neither the unread line, which is there to be read, nor an unknown id opens the window.
  sh->on_tray_menu_event("unread");
  sh->on_tray_menu_event("nothing");
  EXPECT_EQ(ui.shown, 1);

  dnd_item->checked = true;  // what the menu itself did on the click
  sh->on_tray_menu_event("dnd");
  EXPECT_TRUE(*direct("dnd"));
  EXPECT_TRUE(dnd_item->checked);
  // No settings file existed before, so it holds just the key that was switched.
  EXPECT_EQ(slurp(base / "shell.json"), R"({"dnd":true})");
  ASSERT_FALSE(ui.events.empty());
  EXPECT_EQ(ui.events.back().event, "lorvane://dnd");
  EXPECT_EQ(ui.events.back().payload, true);

  // An unwritable settings file: the setting stays, and so does the mark.
  size_t sent = ui.events.size();
  fs::remove(base / "shell.json");
  fs::create_directories(base / "shell.json" / "x");  // nothing can be written over a folder
  // The menu has already cleared its mark when the event arrives, so a mark that is set afterwards
  // shows that the handler put it back to match the setting.
  dnd_item->checked = false;
  sh->on_tray_menu_event("dnd");
  EXPECT_TRUE(*direct("dnd"));
  EXPECT_TRUE(dnd_item->checked);
  // Nothing changed, so the pages aren't told anything.
  EXPECT_EQ(ui.events.size(), sent);

  EXPECT_FALSE(sh->quitting());
  sh->on_tray_menu_event("quit");
  // While this flag is set, on_close_requested lets the main window close instead of hiding it.
  EXPECT_TRUE(sh->quitting());
  EXPECT_EQ(ui.exit_code, 0);
}

}  // namespace
}  // namespace lorvane::testing
