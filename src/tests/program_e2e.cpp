// The real program under Xvfb, driven through WebKitWebDriver's HTTP API.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "eventually.h"
#include "support/desktop.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Processes of the program started for `profile` (found by their environment).
int running_copies(const fs::path& profile) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  std::string needle = "LORVANE_PROFILE=" + profile.string();
  // If /proc can't be opened the loop ends at once and the count is 0, the same answer as for no
  // copies.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string env = slurp(fs::path("/proc") / e->d_name / "environ");
    std::string exe;
    std::error_code ec;
    // A process can end between the listing and this read; the overload with `ec` then gives an
    // empty path, which matches nothing, instead of throwing.
    exe = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec).string();
    // The driver is started with the same LORVANE_PROFILE, so the environment alone would count it
    // too; the executable tells them apart. Entries in environ end with a NUL, and including it in
    // the search keeps a profile "/tmp/e2e-1" from matching a process whose profile is
    // "/tmp/e2e-12".
    if (exe == fs::canonical(kProgram).string() && env.find(needle + '\0') != std::string::npos)
      ++n;
  }
  if (d) ::closedir(d);
  return n;
}

void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before its mode changes or another process uses it.
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

// Fixture for one program with its own profile, home and display. SetUp starts only the driver;
// launch() then has the driver start the program, which leaves a test room to put files into the
// profile in between. After that, the helpers talk to the page through session_, so they need a
// successful launch().
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = temp_dir("e2e");
    home_ = temp_dir("e2e-home");
    // The system browser is a script that writes down every address it gets.
    write_file(home_ / "opener",
               "#!/bin/sh\necho \"$1\" >> '" + (home_ / "opened").string() + "'\n", true);
    // Two files lead to the script: mimeapps.list, found through XDG_CONFIG_HOME, names this entry
    // as the handler for https, and the entry, found in the applications folder under
    // XDG_DATA_HOME, runs the script with the address in place of %u.
    write_file(home_ / "share/applications/lorvane-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Opener\nNoDisplay=true\nExec=" +
                   (home_ / "opener").string() + " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(home_ / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=lorvane-test-opener.desktop\n");
    port_ = free_port();
    // The program is a child of the driver and inherits this environment, which is how it learns
    // its profile folder and how running_copies recognises it.
    driver_ =
        Child({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"},
              {{"LORVANE_PROFILE", profile_.string()},
               // No keychain: the profile must still work, unencrypted.
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
               {"XDG_CONFIG_HOME", (home_ / "config").string()},
               {"XDG_DATA_HOME", (home_ / "share").string()}});
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // Ready once it answers its status.
    (void)lv_testing::eventually([&] { return http_json("GET", base_ + "/status").status == 200; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(100));
  }

  // Starts the program; tests prepare the profile folder first.
  void launch() {
    json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", kProgram}, {"args", {"--automation"}}}}}}}}};
    auto r = http_json("POST", base_ + "/session", caps);
    // A failed ASSERT only returns from this function, not from the test, so tests wrap the call
    // in ASSERT_NO_FATAL_FAILURE. It also catches a driver that never became ready, since SetUp
    // drops the result of its wait.
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // Set only once a session exists; TearDown relies on an empty string meaning there is nothing
    // to delete.
    session_ = base_ + "/session/" + r.body["value"]["sessionId"].get<std::string>();
  }

  // The session goes first, while the driver is still there to end it, then the driver, and the
  // folders last, when the processes using them have been told to stop. This also runs after a
  // failed launch(), and removal errors are ignored so they don't hide the test's own result.
  void TearDown() override {
    if (!session_.empty()) http_json("DELETE", session_);
    driver_.kill();
    std::error_code ec;
    fs::remove_all(profile_, ec);
    fs::remove_all(home_, ec);
  }

  // The page's text once it holds `needle` (or after a scaled 10 s).
  std::string screen_text(const std::string& needle) {
    // Running out of time is not a failure here: the page's text comes back as it is, so the
    // caller has to look for the needle itself.
    auto text = run_async(R"JS(
      const needle = )JS" +
                          json(needle).dump() + ";\n      const end = Date.now() + " +
                          std::to_string(lv_testing::scaled(std::chrono::seconds(10)).count()) +
                          R"JS(;
      while (Date.now() < end && !document.body.innerText.includes(needle))
        await new Promise((r) => setTimeout(r, 100));
      return document.body.innerText;
    )JS");
    // An exception in the script arrives as an object with "thrown"; dumping it puts the reason
    // into the text a failing test prints.
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  // The driver runs `body` as a function body, so it needs a `return` to give a value. The status
  // is checked with EXPECT because ASSERT can't be used in a function that returns something.
  json run(const std::string& body) {
    auto r = http_json("POST", session_ + "/execute/sync",
                       json{{"script", body}, {"args", json::array()}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["value"];
  }

  // `body` is an async function body; its result comes back.
  json run_async(const std::string& body) {
    // The driver passes its completion callback as the last argument. Both outcomes of the promise
    // call it, so a throw comes back at once as {thrown: ...} instead of waiting for the script
    // timeout. The closing braces follow `body` on the same line, so a body mustn't end in a line
    // comment.
    std::string script =
        "const done = arguments[arguments.length - 1];"
        "(async () => {" +
        body + "})().then(done, (e) => done({thrown: String(e)}));";
    auto r = http_json("POST", session_ + "/execute/async",
                       json{{"script", script}, {"args", json::array()}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["value"];
  }

  // Built with the fixture, so the display is up before SetUp starts the driver; being declared
  // before driver_, it is also destroyed after it.
  Xvfb xvfb_;
  fs::path profile_, home_;
  int port_ = 0;
  std::string base_, session_;
  Child driver_;
};

TEST_F(Program, ShowsTheEmbeddedPageAnswersCommandsAndEventsAndCloses) {
  ASSERT_NO_FATAL_FAILURE(launch());
  auto url = http_json("GET", session_ + "/url").body["value"].get<std::string>();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(url.rfind("lorvane-app://app/", 0), 0u) << url;
  EXPECT_EQ(http_json("GET", session_ + "/title").body["value"], "Lorvane");

  // The main window: 1000 x 680, and never smaller than 720 x 460.
  EXPECT_EQ(run("return [window.innerWidth, window.innerHeight];"), json({1000, 680}));
  http_json("POST", session_ + "/window/rect", json{{"width", 400}, {"height", 300}});
  // Pacing: time for the resize to reach the page; a late one only makes the
  // check below pass without proving anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto size = run("return [window.innerWidth, window.innerHeight];");
  EXPECT_GE(size[0].get<int>(), 720);
  EXPECT_GE(size[1].get<int>(), 460);

  // Commands and their replies, and an event.
  auto out = run_async(R"JS(
    const b = window.__LORVANE__;
    const out = {};
    const dnd = new Promise((r) => b.listen('lorvane://dnd', (e) => r(e)));
    out.keep = await b.invoke('keep_running');
    out.accounts = await b.invoke('call', { cmd: 'accounts', args: {} });
    out.diag = await b.invoke('call', { cmd: 'diagnostics', args: {} });
    out.set = await b.invoke('set_dnd', { on: true });
    out.dnd_event = await dnd;
    out.dnd = await b.invoke('dnd');
    return out;
  )JS");
  // Keeping running is on, but there is no tray, so closing the window at the end of this test
  // must still end the program.
  EXPECT_EQ(out["keep"], json({{"on", true}, {"tray", false}}));
  EXPECT_EQ(
      out["accounts"],
      json::parse(R"([{"index":0,"me":null,"unread":0,"active":true,"storage":"unencrypted"}])"));
  EXPECT_EQ(out["diag"].get<std::string>().rfind(
                "Lorvane 0.1.1-rc.6 on linux x86_64 \u00b7 1 account\n\n", 0),
            0u)
      << out["diag"];
  EXPECT_EQ(out["set"], nullptr);
  EXPECT_EQ(out["dnd_event"], json({{"event", "lorvane://dnd"}, {"payload", true}}));
  EXPECT_EQ(out["dnd"], true);
  EXPECT_EQ(slurp(profile_ / "shell.json"), R"({"dnd":true})");
  EXPECT_FALSE(fs::exists(profile_ / "shell.json.tmp"));

  // The window closes and, with no tray, the program ends.
  ASSERT_GT(running_copies(profile_), 0);
  http_json("DELETE", session_ + "/window");
  (void)lv_testing::eventually([&] { return running_copies(profile_) == 0; },
                               std::chrono::seconds(30), std::chrono::milliseconds(100));
  EXPECT_EQ(running_copies(profile_), 0);
}

TEST_F(Program, ThePageReachesNothingButItsOwnCommands) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // `refusal` hands back the rejection as it came, or 'ran' if the command went through, so each
  // expectation below compares the exact text. Commands that must work are invoked directly: a
  // rejection there ends the whole script and leaves only "thrown" in `out`.
  auto out = run_async(R"JS(
    const b = window.__LORVANE__;
    const refusal = async (cmd, args) => { try { await b.invoke(cmd, args); return 'ran'; } catch (e) { return e; } };
    return {
      close: await refusal('plugin:window|close', {}),
      title: await refusal('plugin:window|set_title', { value: 'x' }),
      webview: await refusal('plugin:webview|create_webview', {}),
      exit: await refusal('plugin:process|exit', { code: 0 }),
      updater: await refusal('plugin:updater|check', {}),
      image: await refusal('plugin:image|from_path', { path: '/etc/passwd' }),
      devtools: await refusal('plugin:webview|internal_toggle_devtools', {}),
      http: await refusal('plugin:opener|open_url', { url: 'http://example.com/' }),
      mail: await refusal('plugin:opener|open_url', { url: 'mailto:a@example.com' }),
      unknown: await refusal('frobnicate', {}),
      badarg: await refusal('set_dnd', { on: 'yes' }),
      version: await b.invoke('plugin:app|version'),
      badge: await b.invoke('plugin:window|set_badge_count', { count: 3 }),
      core: await refusal('call', { cmd: 'no_such_thing', args: {} }),
      opened: window.open('https://example.com/') === null,
      frozen: (() => { try { window.__LORVANE__ = null; } catch (e) {} return window.__LORVANE__ === b; })(),
    };
  )JS");
  // The texts tell the kinds of refusal apart: "not allowed by ACL" for a plugin command the page
  // may not use, "Not allowed to open url" for a command that turns down its argument, "not found"
  // for an unknown name, and "unknown command" for a name passed on through `call`.
  EXPECT_EQ(out["close"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(out["title"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(out["webview"], "Command plugin:webview|create_webview not allowed by ACL");
  EXPECT_EQ(out["exit"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(out["updater"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(out["image"], "Command plugin:image|from_path not allowed by ACL");
  EXPECT_EQ(out["devtools"], "Command plugin:webview|internal_toggle_devtools not allowed by ACL");
  EXPECT_EQ(out["http"], "Not allowed to open url http://example.com/");
  EXPECT_EQ(out["mail"], "Not allowed to open url mailto:a@example.com");
  EXPECT_EQ(out["unknown"], "command frobnicate not found");
  EXPECT_EQ(out["badarg"], "invalid args `on` for command `set_dnd`");
  EXPECT_EQ(out["version"], "0.1.1-rc.6");
  EXPECT_EQ(out["badge"], nullptr);
  EXPECT_EQ(out["core"], "unknown command \"no_such_thing\"");
  EXPECT_EQ(out["opened"], true);
  // The script swallows an exception from the assignment, so what counts is that the same bridge
  // object is still in place, whether the write threw or was ignored.
  EXPECT_EQ(out["frozen"], true);

  // Navigation away from the own origin is blocked: the page stays.
  run("window.location.href = 'https://example.com/'; return null;");
  std::this_thread::sleep_for(
      std::chrono::milliseconds(700));  // pacing: time for a navigation that mustn't come
  auto url = http_json("GET", session_ + "/url").body["value"].get<std::string>();
  EXPECT_EQ(url.rfind("lorvane-app://app/", 0), 0u) << url;
  // The address alone could stay while the page is broken, so the bridge has to be there too.
  EXPECT_EQ(run("return typeof window.__LORVANE__.invoke;"), "function");
}

// Without a keychain the onboarding says where an account set up here ends up.
TEST_F(Program, OnboardingTellsThatTheProfileIsStoredUnencrypted) {
  ASSERT_NO_FATAL_FAILURE(launch());
  std::string text = screen_text("stored unencrypted");
  EXPECT_NE(
      text.find("No keychain is available to Lorvane, so an account you set up here is stored "
                "unencrypted on this computer."),
      std::string::npos)
      << text;
  // The missing keychain is only a warning here; creating an account is still offered, unlike for
  // the locked profile below.
  EXPECT_NE(text.find("Create an account"), std::string::npos) << text;
}

// An account already stored here whose key the keychain doesn't give: the
// page says so and offers nothing that would write over it; the shell
// refuses it too.
TEST_F(Program, AProfileWhoseKeyCantBeHadIsNeverSetUpAgain) {
  // Has to be there before launch(), so that the program finds it when it starts. The text is no
  // real account; together with the missing keychain it is enough for the profile to count as
  // locked.
  write_file(profile_ / "state.json", "sealed account");
  ASSERT_NO_FATAL_FAILURE(launch());
  std::string text = screen_text("This account is locked");
  EXPECT_NE(text.find("The keychain doesn't give Lorvane the key of the account stored here"),
            std::string::npos)
      << text;
  // Absence means something only because screen_text has already waited for the locked notice; on
  // a page not yet drawn these would pass as well.
  for (const char* offer : {"Create an account", "Sign in with another device",
                            "Recover my account", "Use a profile folder"})
    EXPECT_EQ(text.find(offer), std::string::npos) << offer;
  auto out = run_async(R"JS(
    const b = window.__LORVANE__;
    const refusal = async (args) => { try { await b.invoke('call', args); return 'ran'; } catch (e) { return e; } };
    return {
      register: await refusal({ cmd: 'register', args: { server: 'http://127.0.0.1:9', name: 'kat', invite: '' } }),
      accounts: await b.invoke('call', { cmd: 'accounts', args: {} }),
    };
  )JS");
  // The answer is about the key, not about a failed connection to the server given, so it is the
  // locked profile that stops the registration.
  EXPECT_EQ(out["register"],
            "this profile's key isn't available from the keychain, so its account stays closed");
  EXPECT_EQ(out["accounts"][0]["storage"], "locked");
  // Byte for byte what the test wrote: neither the start nor the refused registration has touched
  // it.
  EXPECT_EQ(slurp(profile_ / "state.json"), "sealed account");
}

// A failed command reaches the page with its text unchanged and, for a kind
// the page words itself, the facts of that kind beside it.
TEST_F(Program, AFailedCommandCarriesItsKindThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(launch());
  auto out = run_async(R"JS(
    const b = window.__LORVANE__;
    const refusal = async (args) => { try { await b.invoke('call', args); return 'ran'; } catch (e) { return e; } };
    const words = 'abandon zzzz' + ' abandon'.repeat(9) + ' about';
    return {
      nobody: await refusal({ cmd: 'register', args: { server: 'http://127.0.0.1:1', name: 'kat', invite: '' } }),
      word: await refusal({ cmd: 'recover', args: { server: 'http://127.0.0.1:1', handle: 'kat.example', words } }),
      plain: await refusal({ cmd: 'no_such_command', args: {} }),
    };
  )JS");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails.
  EXPECT_EQ(out["nobody"]["kind"], "transport.connect") << out.dump();
  EXPECT_NE(out["nobody"]["message"].get<std::string>().find("transport: "), std::string::npos)
      << out.dump();
  // The script sends 2 + 9 + 1 = 12 words with "zzzz" in second place. The "word" field counts
  // from 1 and gives 2, while the message text counts from 0 and says "word 1". The extra
  // parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(out["word"], (json{{"kind", "words.unknown"},
                               {"word", 2},
                               {"message",
                                "those words aren't a valid recovery code: mnemonic contains an "
                                "unknown word (word 1)"}}));
  // An error of no such kind is its text, as ever.
  EXPECT_TRUE(out["plain"].is_string()) << out.dump();
}

// A web link goes to the system browser exactly once.
TEST_F(Program, ALinkOpensOnceInTheSystemBrowser) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // Called only to wait until the page is drawn; the link is put in afterwards, so the first
  // drawing can't replace it.
  screen_text("Create an account");
  run(R"JS(
    const a = document.createElement('a');
    a.id = 'probe-link';
    a.href = 'https://example.com/once';
    a.target = '_blank';
    a.textContent = 'a link';
    document.body.prepend(a);
    return null;
  )JS");
  auto found = http_json("POST", session_ + "/element",
                         json{{"using", "css selector"}, {"value", "#probe-link"}});
  ASSERT_EQ(found.status, 200) << found.body.dump();
  // WebDriver returns an element as an object with a single fixed key whose value is the element's
  // id; taking the first value avoids spelling out that key.
  std::string element = found.body["value"].begin().value().get<std::string>();
  auto clicked = http_json("POST", session_ + "/element/" + element + "/click", json::object());
  ASSERT_EQ(clicked.status, 200) << clicked.body.dump();
  EXPECT_TRUE(lv_testing::eventually([&] { return fs::exists(home_ / "opened"); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(100)));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1500));  // pacing: time for a second opening that mustn't come
  // The opener script appends a line for each call, so a second opening would show here as a
  // second line.
  EXPECT_EQ(slurp(home_ / "opened"), "https://example.com/once\n");
  auto url = http_json("GET", session_ + "/url").body["value"].get<std::string>();
  EXPECT_EQ(url.rfind("lorvane-app://app/", 0), 0u) << url;
}

// A frame inside the page is not the page: nothing it posts reaches the shell.
TEST_F(Program, ASubframeCantReachTheBridge) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // A blank frame shares the page's origin, so the script can reach into its window and try the
  // message handler from there. A handler that is missing and one that rejects both end in the
  // catch and count as "refused: ".
  auto out = run_async(R"JS(
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    await new Promise((r) => setTimeout(r, 200));  // pacing: the blank frame settles
    const w = frame.contentWindow;
    const text = JSON.stringify({ cmd: 'set_dnd', args: { on: true } });
    let posted;
    try {
      posted = await w.webkit.messageHandlers.lorvane.postMessage(text);
    } catch (e) {
      posted = 'refused: ' + String(e && e.message || e);
    }
    // Nor can it pose as the page's relay.
    w.dispatchEvent(new w.CustomEvent('lorvane-bridge:call', { detail: JSON.stringify({ id: 1, text }) }));
    await new Promise((r) => setTimeout(r, 300));  // pacing: time for a call that mustn't come
    return { posted: String(posted), bridge: typeof w.__LORVANE__, dnd: await window.__LORVANE__.invoke('dnd') };
  )JS");
  EXPECT_EQ(out["posted"].get<std::string>().rfind("refused: ", 0), 0u) << out.dump();
  EXPECT_EQ(out["bridge"], "undefined");
  // Asked through the page's real bridge, so it shows the shell's own state after both attempts.
  // An accepted set_dnd would also have written shell.json, as the first test shows.
  EXPECT_EQ(out["dnd"], false);
  EXPECT_FALSE(fs::exists(profile_ / "shell.json"));
}

// The emoji images and their credit come from the embedded assets.
TEST_F(Program, EmojiImagesAndTheirCreditAreEmbedded) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // `size` resolves with 'failed' on an error instead of rejecting, so the image that doesn't
  // exist can't stop the rest of the script.
  auto out = run_async(R"JS(
    const size = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve('failed');
      img.src = src;
    });
    const credit = await fetch('/emoji/CREDITS.txt').then((r) => r.text(), (e) => String(e));
    return { smile: await size('/emoji/1f642.webp'), keycap: await size('/emoji/33-fe0f-20e3.webp'),
             missing: await size('/emoji/nothing.webp'), credit };
  )JS");
  EXPECT_EQ(out["smile"], json({128, 128})) << out.dump();
  EXPECT_EQ(out["keycap"], json({128, 128}));
  EXPECT_EQ(out["missing"], "failed");
  EXPECT_NE(out["credit"].get<std::string>().find("CC BY 4.0"), std::string::npos) << out["credit"];
}

}  // namespace
}  // namespace lorvane::testing
