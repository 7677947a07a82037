// Start-up, settings, the command handler and the commands the shell answers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "eventually.h"
#include "settings.h"
#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Json;

TEST_F(ShellTest, StartsWithTheBaseFolderAsOnlyProfileWhenNoListExists) {
  start();
  EXPECT_EQ(dirs(), std::vector<fs::path>{base});
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(ui.titles["main"], "Lorvane");
  EXPECT_FALSE(fs::exists(base / "accounts.json"));  // written only by account commands
}

TEST_F(ShellTest, ReadsTheAccountListAsWritten) {
  // A folder beside the base folder, not inside it, shows that an absolute path in the list is
  // taken as it is, while a plain name such as a is looked up under the base.
  fs::path elsewhere = base.parent_path() / (base.filename().string() + "-elsewhere");
  // Entries that aren't strings are dropped before `active` is counted: in the first case 1 goes,
  // a becomes entry 0 and the outside folder entry 1, which is the active one. An empty string
  // stands for the base folder. An index that is negative, fractional or past the end falls back
  // to 0, and a list with no usable entry becomes the base folder alone.
  struct Case {
    std::string file;
    std::vector<fs::path> dirs;
    size_t active;
  } cases[] = {
      {R"({"profiles":[1,"a",")" + elsewhere.string() + R"("],"active":1})",
       {base / "a", elsewhere},
       1},
      {R"({"profiles":["","a"],"active":2})", {base, base / "a"}, 0},
      {R"({"profiles":["","a"],"active":-1})", {base, base / "a"}, 0},
      {R"({"profiles":["","a"],"active":1.5})", {base, base / "a"}, 0},
      {R"({"profiles":[true, null]})", {base}, 0},
      {R"({"profiles":"a"})", {base}, 0},
      {R"(not json)", {base}, 0},
  };
  for (const auto& c : cases) {
    auto [got, act] = shell::parse_accounts(base, c.file);
    EXPECT_EQ(got, c.dirs) << c.file;
    EXPECT_EQ(act, c.active) << c.file;
  }
  // The first case once more, now through a whole start: the title has to name the account of the
  // active profile, not that of the first.
  spit(base / "accounts.json", cases[0].file);
  make_account(elsewhere, "bob");
  start();
  EXPECT_EQ(dirs(), (std::vector<fs::path>{base / "a", elsewhere}));
  EXPECT_EQ(active(), 1u);
  EXPECT_EQ(ui.titles["main"], "Lorvane - @bob");
  fs::remove_all(elsewhere);
}

TEST_F(ShellTest, SettingsFallBackToDefaultsAndKeepUnknownKeys) {
  // Text that isn't an object, or doesn't parse, gives the defaults, and so does a value of the
  // wrong kind under a known key: "no" leaves keep_running on and 1 leaves dnd off.
  for (const char* text : {"[true]", "\"dnd\"", R"({"keep_running":"no","dnd":1})", "{"}) {
    spit(base / "shell.json", text);
    start();
    EXPECT_EQ(*direct("keep_running"), (Json{{"on", true}, {"tray", false}})) << text;
    EXPECT_EQ(*direct("dnd"), false) << text;
  }
  spit(base / "shell.json", R"({"dnd":true,"x":1})");
  start();
  EXPECT_EQ(*direct("dnd"), true);
  EXPECT_EQ(*direct("set_keep_running", {{"on", false}}), nullptr);
  // A write changes its own key within what the file holds, so x survives although the shell has
  // no use for it.
  EXPECT_EQ(slurp(base / "shell.json"), R"({"dnd":true,"keep_running":false,"x":1})");
  EXPECT_EQ((*direct("keep_running"))["on"], false);
  EXPECT_TRUE(ui.events.empty());  // keep_running sends no event

  // The file is spoilt while the shell runs. The next write starts from an empty object, so
  // keep_running, set just before, isn't written again: what goes out comes from the file and not
  // from the settings in memory.
  spit(base / "shell.json", "[1]");
  EXPECT_EQ(*direct("set_dnd", {{"on", true}}), nullptr);
  EXPECT_EQ(slurp(base / "shell.json"), R"({"dnd":true})");
}

// A readable record decides by itself: a version other than the running one, older or newer, is an
// update. Without a record the profile decides, since a first install has none yet.
TEST_F(ShellTest, TheVersionRecordTellsAnUpdateFromAFirstInstall) {
  struct Case {
    std::optional<std::string> record;  // the file's text; nullopt: no file
    bool profile;                       // a profile was there before the start
    bool updated;
    std::string previous;
  };
  const Case cases[] = {
      {std::nullopt, false, false, ""},  // a first install
      {std::nullopt, true, true, ""},    // a release from before the record ran it
      {R"({"version":"0.1.1-rc.5"})", false, true, "0.1.1-rc.5"},
      {R"({"version":"0.1.1-rc.5"})", true, true, "0.1.1-rc.5"},
      {R"({"version":"0.2.0"})", true, true, "0.2.0"},  // a step back shows that version's notes
      {R"({"version":"0.1.1-rc.6"})", true, false, "0.1.1-rc.6"},
      // An unreadable record counts as none.
      {"[1]", true, true, ""},
      {"{", false, false, ""},
      {R"({"version":3})", true, true, ""},
      {R"({"version":""})", false, false, ""},
  };
  const fs::path record = base / "version.json";
  for (const auto& c : cases) {
    std::string name = c.record.value_or("(none)") + (c.profile ? " with a profile" : "");
    fs::remove(record);
    // A case without a record leaves the file out altogether, which isn't the same input as an
    // empty or broken file.
    if (c.record) spit(record, *c.record);
    lv::Status saved;
    auto got = shell::note_version_start(record, "0.1.1-rc.6", c.profile, &saved);
    EXPECT_TRUE(saved.ok()) << name;
    EXPECT_EQ(got.updated, c.updated) << name;
    EXPECT_EQ(got.previous, c.previous) << name;
    // The running version is recorded in each case, over an unreadable record too.
    EXPECT_EQ(slurp(record), R"({"version":"0.1.1-rc.6"})") << name;
    // The next start of the same version is no update.
    auto again = shell::note_version_start(record, "0.1.1-rc.6", true);
    // This call says that a profile exists, which without a record would count as an update. Only
    // the record left by the call before can make the answer false.
    EXPECT_FALSE(again.updated) << name;
  }

  // A record that can't be written: said so, the answer stands.
  fs::remove(record);
  // A folder in the record's place can be neither read as a record nor replaced by a file. With a
  // profile there the start still counts as an update, and the failed write is told through
  // `saved` alone.
  fs::create_directory(record);
  lv::Status saved;
  auto got = shell::note_version_start(record, "0.1.1-rc.6", true, &saved);
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(got.updated);
  fs::remove(record);

  // Through the shell: the start decides, once; the page asks with `call`.
  const Json first = {{"updated", false}, {"version", nullptr}};
  // Nothing has signed in yet, so this is a first install; an empty previous version reaches the
  // page as null.
  start();
  EXPECT_EQ(*call("version_start"), first);
  // Record and account are put in place between two starts, because the comparison is made during
  // the start and not when the page asks.
  spit(record, R"({"version":"0.1.1-rc.5"})");
  make_account(base, "alice");
  start();
  const Json updated = {{"updated", true}, {"version", "0.1.1-rc.5"}};
  EXPECT_EQ(*call("version_start"), updated);
  // By now the file already holds the running version, so the answer has to come from what the
  // start remembered.
  EXPECT_EQ(*call("version_start"), updated);  // the same answer all through the start
  start();
  // The start before recorded the running version, so the previous version now equals it.
  EXPECT_EQ(*call("version_start"), (Json{{"updated", false}, {"version", ctx.config.version}}));
  // A profile left by a release without the record.
  fs::remove(record);
  start();
  EXPECT_EQ(*call("version_start"), (Json{{"updated", true}, {"version", nullptr}}));
}

TEST_F(ShellTest, DoNotDisturbUpdatesFileTrayAndEveryPageEvenWhenUnchanged) {
  start(/*with_tray=*/true);
  EXPECT_EQ((*direct("keep_running"))["tray"], true);
  // The repeated true is the point: a page or tray mark that had fallen out of step is brought
  // back even when the setting doesn't change.
  for (bool on : {true, true, false}) {
    ASSERT_TRUE(direct("set_dnd", {{"on", on}}).ok());
    EXPECT_EQ(dnd_item->checked, on);
    EXPECT_EQ(ui.events.back().to, "*");
    EXPECT_EQ(ui.events.back().event, "lorvane://dnd");
    EXPECT_EQ(ui.events.back().payload, on);
  }
  // Three calls, three events, the repeated one included.
  EXPECT_EQ(ui.events.size(), 3u);
  // A value of the wrong kind and a missing one give the same message.
  EXPECT_EQ(direct("set_dnd", {{"on", "yes"}}).error().text(),
            "invalid args `on` for command `set_dnd`");
  EXPECT_EQ(direct("set_dnd").error().text(), "invalid args `on` for command `set_dnd`");
}

TEST_F(ShellTest, AFailedSettingsWriteChangesNothing) {
  start(true);
  fs::create_directory(base / "shell.json");  // can't be replaced by a file
  auto r = direct("set_dnd", {{"on", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("couldn't save the setting: ", 0), 0u) << r.error().text();
  // After the failed write the stored value, the tray's mark and the pages still agree that the
  // setting is off.
  EXPECT_EQ(*direct("dnd"), false);
  EXPECT_FALSE(dnd_item->checked);
  EXPECT_TRUE(ui.events.empty());
  EXPECT_FALSE(direct("set_keep_running", {{"on", false}}).ok());
  EXPECT_EQ((*direct("keep_running"))["on"], true);
}

// Kills a writer at random moments: the file is always the old or the new whole text.
TEST_F(ShellTest, SettingsAndAccountListSurviveACrashAtAnyPoint) {
  start();
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // The child works on copies of the shell and the settings in memory, so the files are all that
    // it shares with the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end of its own; the kill below stops it. Switching back and forth keeps
      // both files changing for as long as the child lives.
      for (bool on = true;; on = !on) {
        (void)shell::save_setting(base / "shell.json", "dnd", on);
        (void)sh->run_call(on ? "add_account" : "cancel_add_account", Json::object());
      }
    }
    ::usleep(1000 + rng() % 20000);  // pacing: a kill at a random point
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The kill may come before the first write, so a missing file is no failure.
    if (fs::exists(base / "shell.json")) {
      // With exceptions switched off, torn text parses to a discarded value. That is no object, so
      // the assertion fails and prints the text.
      Json s = Json::parse(slurp(base / "shell.json"), nullptr, false);
      ASSERT_TRUE(s.is_object() && s["dnd"].is_boolean()) << slurp(base / "shell.json");
    }
    if (fs::exists(base / "accounts.json")) {
      Json a = Json::parse(slurp(base / "accounts.json"), nullptr, false);
      ASSERT_TRUE(a.is_object() && a["profiles"].is_array() && a["active"].is_number_unsigned())
          << slurp(base / "accounts.json");
    }
  }
}

TEST_F(ShellTest, CallOffersCommandsToTheShellBeforeTheCore) {
  start();
  auto diag = call("diagnostics");
  EXPECT_EQ(
      diag->get<std::string>().rfind("Lorvane 0.1.1-rc.6 on linux x86_64 \u00b7 1 account\n\n", 0),
      0u);
  // Each call adds a profile to the one that is always there, so the count goes from 1 to 3 and
  // the wording turns to the plural.
  ASSERT_TRUE(call("add_account").ok());
  ASSERT_TRUE(call("add_account").ok());
  EXPECT_EQ(call("diagnostics")
                ->get<std::string>()
                .rfind("Lorvane 0.1.1-rc.6 on linux x86_64 \u00b7 3 accounts\n\n", 0),
            0u);

  EXPECT_EQ(*call("diag_note", {{"text", ""}}), nullptr);
  EXPECT_EQ(*call("diag_note", {{"text", "page: hello"}}), nullptr);
  EXPECT_EQ(core.diag.back(), "page: hello");
  EXPECT_EQ(*call("audio_devices"), (Json{{"inputs", Json::array()}, {"outputs", Json::array()}}));
  // A failing audio command passes its own error text on to the page.
  EXPECT_EQ(call("audio_meter").error().text(), "the audio thread stopped");
  EXPECT_EQ((*call("link_preview", {{"url", "https://example.org/"}}))["title"], "T");
  EXPECT_EQ(call("link_preview", {{"url", "http://example.org/"}}).error().text(),
            "only https links get previews");
  // core.commands holds what reached the core. A command of the shell's own showing up there would
  // mean that the core was asked first.
  for (const char* shell_only :
       {"diagnostics", "diag_note", "audio_devices", "link_preview", "accounts"})
    for (const auto& c : core.commands) EXPECT_NE(c, shell_only);

  EXPECT_EQ(call("frobnicate").error().text(), "unknown command frobnicate");
  // The core knows this command, but no account is signed in here, so it fails for another reason
  // than the unknown one above.
  EXPECT_EQ(call("send", {{"chat", "c"}}).error().text(), "not signed in");
  EXPECT_EQ(ui.titles["main"], "Lorvane");
}

TEST_F(ShellTest, ASuccessfulCoreCommandRefreshesTheTitleAndAFailedOneDoesNot) {
  make_account(base, "alice");
  start();
  EXPECT_EQ(ui.titles["main"], "Lorvane - @alice");
  // A title that the shell would never set works as a marker: it stays as long as no refresh runs
  // and is overwritten by the first one.
  ui.titles["main"] = "something else";
  EXPECT_EQ(call("send", {{"chat", "c"}}).error().text(), "send: no such chat");
  EXPECT_EQ(ui.titles["main"], "something else");
  EXPECT_EQ(*call("mark_seen", {{"chat", "c"}}), nullptr);
  EXPECT_EQ(ui.titles["main"], "Lorvane - @alice");

  // Through the handler: `call` runs on a worker and its reply comes back.
  EXPECT_EQ(*direct("call", {{"cmd", "me"}, {"args", Json::object()}}),
            (Json{{"id", "gv:alice"}, {"handle", "alice"}, {"server", "s"}}));
  // `cmd` is an argument of `call` itself, so leaving it out fails before any command is looked
  // up.
  EXPECT_EQ(direct("call", {{"args", Json::object()}}).error().text(),
            "invalid args `cmd` for command `call`");
  // A name unknown to the handler gets this answer; the same name given to `call` gets "unknown
  // command frobnicate".
  EXPECT_EQ(direct("frobnicate").error().text(), "not handled");
}

// Opening a large profile takes seconds: setup returns without it, commands
// that need no account answer meanwhile, and the account commands wait for the
// opened profile instead of answering for an empty list.
TEST_F(ShellTest, AccountCommandsWaitForTheProfilesBeingOpened) {
  using namespace std::chrono_literals;
  make_account(base, "alice");
  std::promise<void> disk;
  // Loading waits at this gate until the promise is fulfilled, which stands in for a slow disk.
  core.load_gate = disk.get_future().share();
  begin();
  // Three calls are left waiting on the same load, to show that one load serves them all.
  auto listed = call_later("accounts");
  auto me = call_later("me");
  auto diag = call_later("diagnostics");
  // The setting needs no account, so it is answered while the gate is still shut.
  EXPECT_EQ(*direct("dnd"), false);
  EXPECT_EQ(*call("audio_devices"), (Json{{"inputs", Json::array()}, {"outputs", Json::array()}}));
  // Pacing: time for an answer that mustn't come.
  EXPECT_EQ(listed.wait_for(100ms), std::future_status::timeout);
  // Nothing was loaded up to here, so the answers above can't have come from an opened profile.
  EXPECT_EQ(core.loads_done.load(), 0);

  disk.set_value();
  // The wait ends as soon as the answer is there; the limit only matters when none comes.
  ASSERT_EQ(listed.wait_for(lv_testing::scaled(10s)), std::future_status::ready);
  auto list = listed.get();
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["me"], (Json{{"handle", "alice"}, {"id", "gv:alice"}}));
  EXPECT_EQ((*list)[0]["storage"], "encrypted");
  ASSERT_EQ(me.wait_for(lv_testing::scaled(10s)), std::future_status::ready);
  EXPECT_EQ(me.get()->value("handle", ""), "alice");
  ASSERT_EQ(diag.wait_for(lv_testing::scaled(10s)), std::future_status::ready);
  EXPECT_EQ(diag.get()->get<std::string>().rfind(
                "Lorvane 0.1.1-rc.6 on linux x86_64 \u00b7 1 account\n\n", 0),
            0u);
  EXPECT_EQ(ui.titles["main"], "Lorvane - @alice");
  // One load for three waiting calls: none of them started another.
  EXPECT_EQ(core.loads_done.load(), 1);
}

// The window may close while the profiles are still opening: the shell goes
// only after its loader and the calls waiting for it.
TEST_F(ShellTest, TheShellOutlastsItsLoader) {
  using namespace std::chrono_literals;
  make_account(base, "alice");
  std::promise<void> disk;
  core.load_gate = disk.get_future().share();
  begin();
  auto listed = call_later("accounts");
  // The gate has to be opened from another thread, because this one is held in sh.reset() until
  // the loader is through and would otherwise wait for itself.
  std::thread later([&disk] {
    std::this_thread::sleep_for(
        200ms);  // pacing: the loader is most likely still held when the shell goes
    disk.set_value();
  });
  sh.reset();
  EXPECT_EQ(core.loads_done.load(), 1);
  // A wait of zero accepts only an answer that is already there: the pending call had to finish
  // before reset() came back, and with the real list, not an error.
  ASSERT_EQ(listed.wait_for(0s), std::future_status::ready);
  auto list = listed.get();
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ((*list)[0]["me"]["handle"], "alice");
  later.join();
}

// Each call runs on a worker; the shell lets none of them outlive it.
TEST_F(ShellTest, RunningCallsEndBeforeTheShellGoes) {
  make_account(base, "alice");
  start();
  std::promise<void> entered;
  // The dialog reports that the call has reached it, stays a while, and then returns no path, as
  // when the user cancels. That is why the reply expected below is null.
  sh->set_save_dialog([&entered](const std::string&, const std::optional<fs::path>&) {
    entered.set_value();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300));  // pacing: a call still running when the shell goes
    return std::optional<std::string>();
  });
  // The reply may be given on the worker's thread while this one is in reset(), hence the atomic.
  std::atomic<bool> replied{false};
  ASSERT_TRUE(sh->handle("main", "call", {{"cmd", "save_file"}, {"args", {{"name", "x"}}}},
                         [&replied](lv::Result<core::Answer> r) {
                           replied = r.ok() && std::move(*r).value().is_null();
                         }));
  // Without this wait the shell might go before the call has begun, and the test would prove
  // nothing about running calls.
  entered.get_future().wait();
  sh.reset();
  EXPECT_TRUE(replied) << "the shell went while its call still ran";
}

// Without a thread for it a call is refused; the program goes on.
TEST_F(ShellTest, ACallThatGetsNoThreadIsRefused) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the fork of a threaded process";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's own stacks for a thread come from the same limited address "
                  "space, and it ends the process when they don't fit";
#endif
#endif
  make_account(base, "alice");
  start();
  std::shared_future<void> never = std::promise<void>().get_future().share();
  // The memory limit lowers the hard limit too, which an ordinary process can't raise again, so it
  // is set in a child and the other tests keep their room.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Calls that never end hold their threads, until the address space left
    // has no room for another thread's stack.
    sh->set_save_dialog([never](const std::string&, const std::optional<fs::path>&) {
      never.wait();
      return std::optional<std::string>();
    });
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit lim{};
    // The first number in statm is the size of the whole address space in pages. With pages of
    // 4096 bytes, 100000 of them give 409600000 bytes, and 48 << 20 adds 50331648 for whatever is
    // mapped from then on.
    lim.rlim_cur = lim.rlim_max = pages * size_t(::sysconf(_SC_PAGESIZE)) + (48u << 20);
    ::setrlimit(RLIMIT_AS, &lim);
    for (int i = 0; i < 1000; ++i) {
      std::string refused;
      sh->handle("main", "call", {{"cmd", "save_file"}, {"args", Json::object()}},
                 [&refused](lv::Result<core::Answer> r) { refused = r ? "" : r.error().text(); });
      // The child reports through its exit code: 0 for the expected refusal, 2 for a refusal with
      // another text, 3 when no call was refused. _exit skips the exit handlers and stream buffers
      // copied from the parent.
      if (!refused.empty())
        ::_exit(refused.rfind("couldn't start a worker thread: ", 0) == 0 ? 0 : 2);
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code to read. An exception that nobody catches on a
  // failed thread start would show up here, as an abort.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ShellTest, SaveFileAsksWhereAndHandsThePathToTheCore) {
  make_account(base, "alice");
  start();
  // Slashes and backslashes become underscores and leading dots go, so "../x.txt" turns into
  // "_x.txt" and "..." into nothing. A name that is missing or no string is suggested as "file".
  struct Case {
    Json name;
    std::string suggested;
  } cases[] = {{"../x.txt", "_x.txt"}, {nullptr, "file"},    {3, "file"}, {"...", ""},
               {"a\\b/c", "a_b_c"},    {".hidden", "hidden"}};
  for (const auto& c : cases) {
    Json args = {{"chat", "c"}, {"msg", "m"}, {"to", "/etc/passwd"}};
    // The null case leaves the key out altogether instead of sending a null.
    if (!c.name.is_null()) args["name"] = c.name;
    dialog_answer = std::nullopt;
    core.commands.clear();
    EXPECT_EQ(*call("save_file", args), nullptr);
    EXPECT_TRUE(
        core.commands.empty());  // cancelled: the core is not asked, even with the page's own `to`
    EXPECT_EQ(suggested.back(), c.suggested) << c.name;
  }
  dialog_answer = (base / "out.bin").string();
  EXPECT_EQ(*call("save_file", {{"chat", "c"}, {"msg", "m"}, {"to", "/etc/passwd"}}),
            (base / "out.bin").string());
  // The path chosen in the dialog takes the place of the page's own `to`.
  EXPECT_EQ(core.last_args["to"], (base / "out.bin").string());
  // Null arguments count as none given, while an array is refused.
  EXPECT_EQ(*call("save_file", nullptr), (base / "out.bin").string());
  EXPECT_FALSE(call("save_file", Json::array()).ok());
}

TEST_F(ShellTest, ConversationWindowsAreLabelledByChatAndOpenedOnce) {
  start();
  EXPECT_EQ(shell::chat_window_label("a/b c"), "chat-a_b_c");
  // One character gives one underscore, however many bytes it has: the two bytes of \xc3\xa9
  // become one, and the four-byte sign with the exclamation mark becomes two.
  EXPECT_EQ(shell::chat_window_label("x\xc3\xa9y"), "chat-x_y");
  EXPECT_EQ(shell::chat_window_label("\xf0\x9f\x99\x82!"), "chat-__");
  EXPECT_EQ(*direct("open_chat", {{"chat", "a/b c"}, {"title", "Ann"}}), nullptr);
  ASSERT_TRUE(ui.windows.count("chat-a_b_c"));
  EXPECT_EQ(ui.windows["chat-a_b_c"].title, "Ann - Conversation");
  EXPECT_EQ(ui.windows["chat-a_b_c"].width, 420);
  EXPECT_EQ(ui.windows["chat-a_b_c"].min_height, 300);
  EXPECT_EQ(*direct("open_chat", {{"chat", "a/b c"}, {"title", "Ann"}}), nullptr);
  // The second open_chat finds the label in use and brings that window to the front instead of
  // making another.
  EXPECT_EQ(ui.focused, std::vector<std::string>{"chat-a_b_c"});
  // The label can't be turned back into the chat, since "a/b c" and "a_b_c" give the same one, so
  // the shell has to remember the chat that belongs to each window.
  EXPECT_EQ(*direct("chat_target", Json::object(), "chat-a_b_c"), "a/b c");
  EXPECT_EQ(*direct("chat_target"), nullptr);
  EXPECT_FALSE(direct("open_chat", {{"chat", "x"}}).ok());
}

// on_close_requested answers true when the window was hidden and mustn't be closed, and false when
// closing may go ahead.
TEST_F(ShellTest, ClosingTheMainWindowHidesItOnlyWithTrayKeepRunningAndNoQuit) {
  start(/*with_tray=*/false);
  EXPECT_FALSE(sh->on_close_requested("main"));  // no tray: the window closes
  start(true);
  // Conversation windows close even with a tray; only the main window is kept.
  EXPECT_FALSE(sh->on_close_requested("chat-x"));
  EXPECT_TRUE(sh->on_close_requested("main"));
  EXPECT_EQ(ui.hidden, std::vector<std::string>{"main"});
  ASSERT_TRUE(direct("set_keep_running", {{"on", false}}).ok());
  EXPECT_FALSE(sh->on_close_requested("main"));
  ASSERT_TRUE(direct("set_keep_running", {{"on", true}}).ok());
  // Set by hand here, as the tray's quit entry does: a program on its way out mustn't hide its
  // window instead of closing it.
  sh->quitting() = true;
  EXPECT_FALSE(sh->on_close_requested("main"));
  sh->quitting() = false;
  sh->tray().unread_item.poison();
  EXPECT_FALSE(sh->on_close_requested("main"));  // a broken lock counts as no tray
}

}  // namespace
}  // namespace lorvane::testing
