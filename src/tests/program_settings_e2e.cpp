// The settings screen inside the real program: a published profile reaches
// the other side, the backup goes on and restores, the nerds' view shows the
// identity chain, and the account moves to the second homeserver; the
// recovery words confirm the move and the chat still works both ways. Then a copy installed as a
// Debian package checks a release server of the test's own, shows the banner for a newer release,
// and opens What's new once after an update.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "support/https_server.h"
#include "support/program_pair.h"

namespace lorvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Page helpers on top of the onboarding ones: the settings screen opened from
// the rail, a button pressed inside one section, a checkbox by its label.
const std::string kSettingsPage = kOnboardingPage + R"JS(
  const open_settings = async () => {
    const b = document.querySelector('button[aria-label="Settings"]');
    if (!b) throw new Error('no settings button in ' + document.body.innerText);
    b.click();
    for (let i = 0; i < 100 && !document.querySelector('#s-profile'); i++) await tick();
    await tick();
  };
  // A button may be held disabled a while (a check the program started on
  // its own is still running): it is waited for, enabled.
  const press_in = async (section, label) => {
    const find = () => [...document.querySelectorAll(section + ' button')].find((b) => b.innerText.trim() === label);
    for (let i = 0; i < 600 && !(find() && !find().disabled); i++) await tick();
    const b = find();
    if (!b) throw new Error('no button ' + label + ' in ' + section);
    if (b.disabled) throw new Error('button ' + label + ' is disabled');
    b.click();
    await tick();
  };
  const shown_in = async (selector, text, tries = 900) => {
    const has = () => (document.querySelector(selector)?.innerText ?? '').includes(text);
    for (let i = 0; i < tries && !has(); i++) await tick();
    if (!has()) throw new Error('never shown: ' + text + ' in ' + (document.querySelector(selector)?.innerText ?? 'nothing'));
  };
  const status = () => (document.querySelector('.settings .status')?.innerText ?? '').trim();
  const until_status = async (text) => {
    for (let i = 0; i < 1200 && !status().includes(text); i++) await tick();
    if (!status().includes(text)) throw new Error('status never said ' + text + ': ' + status());
  };
)JS";

// A string comes back without its quotes and anything else as JSON text. A script that failed and
// returned some other value can therefore still go through find and starts_with, where it misses
// the expected words and gets printed.
std::string text_of(const json& r) { return r.is_string() ? r.get<std::string>() : r.dump(); }

// The steps build on each other in one window. Only the first script opens the settings screen,
// and the later ones expect it to be still open. The nerds' view switched on halfway is read again
// near the end, and the confirmation needs the move to have happened. A step taken out or moved
// has to leave the page where the next one looks for it.
TEST(ProgramSettings, ProfileBackupConfirmChainAndMoveFromTheSettingsScreen) {
  ProgramPair pair("settings");
  ASSERT_EQ(pair.start(), "");
  ASSERT_EQ(pair.befriend(), "");
  ProgramUser& ann = pair.ann();
  ProgramUser& ben = pair.ben();
  // The recovery words are typed in much later, to confirm the move. Without them the test stops
  // here rather than after the slow steps.
  ASSERT_FALSE(ann.words.empty());

  // Each script starts with the helpers again, because they are constants local to the script that
  // runs.
  json published = ann.window->run_async(kSettingsPage + R"JS(
    await open_settings();
    await fill('#profile-name', 'Ann Example');
    await fill('#profile-bio', 'Written in the settings.');
    await press_in('#s-profile', 'Publish');
    await until_status('Published. Anyone can see it');
    return status();
  )JS");
  // until_status matched only a part of the line, so the whole text is compared here, up to its
  // full stop.
  EXPECT_EQ(published, json("Published. Anyone can see it.")) << published.dump();
  pair.screenshot("profile-published");
  json seen;
  // Ben's program is asked again until the new name shows or 30 seconds pass. The reply is kept
  // outside the lambda so that the last one can be printed on failure and its bio checked below.
  EXPECT_TRUE(poll_until(
      [&] {
        // A reply without a value becomes null here, and the is_object test comes before the name
        // is looked up, so an early or failed reply only means another try.
        seen = ben.call("profile", {{"id", ann.id}, {"refresh", true}});
        return seen["value"].is_object() && seen["value"]["name"] == "Ann Example";
      },
      seconds(30)))
      << seen.dump();
  EXPECT_EQ(seen["value"]["bio"], "Written in the settings.");

  // Sent before the backup is turned on, so the chat has a message in it when the history is
  // uploaded.
  ASSERT_TRUE(
      ann.call("send", {{"chat", ann.chat}, {"text", "before the backup"}}).contains("value"));
  // The suggested passphrase is read from its field before the backup is turned on, since the same
  // words must be typed again to restore. The wait for the strength label gives up without an
  // error; press_in then still waits for 'Turn on backup' to be enabled, and throws if it never
  // is.
  json backed = ann.window->run_async(kSettingsPage + R"JS(
    await press_in('#s-backup', 'Suggest one');
    for (let i = 0; i < 200 && !document.querySelector('#s-backup [aria-label="Strength: Strong"]'); i++) await tick();
    const passphrase = document.querySelector('#backup-passphrase').value;
    await press_in('#s-backup', 'Turn on backup');
    await until_status('Backup on, and uploaded.');
    await shown_in('#s-backup', 'This device uploads your history');
    document.querySelector('#s-backup details').open = true;
    await fill('#s-backup input[type=password]', passphrase);
    await press_in('#s-backup', 'Restore');
    await until_status('Restored');
    return { passphrase, status: status() };
  )JS");
  ASSERT_TRUE(backed["passphrase"].is_string()) << backed.dump();
  // A suggestion has to be several words, so at least one space is expected in it.
  EXPECT_EQ(text_of(backed["passphrase"]).find(' ') != std::string::npos, true) << backed.dump();
  EXPECT_TRUE(text_of(backed["status"]).starts_with("Restored")) << backed.dump();
  // Asks the program itself, so the result doesn't rest on the page's wording alone.
  EXPECT_EQ(ann.call("account")["value"]["backup"]["on"], true);
  pair.screenshot("backup-restored");

  // The click toggles the checkbox, so this works only while the nerds' view is off. It stays on
  // afterwards, and the later reading of the chain depends on that.
  json chain = ann.window->run_async(kSettingsPage + R"JS(
    const nerds = [...document.querySelectorAll('#s-app label.check')].find((l) => l.innerText.includes('Stats for nerds'));
    nerds.querySelector('input').click();
    await shown_in('#s-chain', 'Genesis');
    document.querySelector('#s-chain').scrollIntoView();
    await tick();
    return { headings: [...document.querySelectorAll('#s-chain .heading')].map((h) => h.innerText),
             broken: document.querySelectorAll('#s-chain .up.bad').length,
             id: document.querySelector('#s-chain .id').innerText };
  )JS");
  EXPECT_EQ(chain["id"], ann.id) << chain.dump();
  // The size is asserted because the next check reads the first heading.
  ASSERT_TRUE(chain["headings"].is_array() && chain["headings"].size() >= 1) << chain.dump();
  EXPECT_EQ(chain["headings"][0], "Genesis");
  EXPECT_EQ(chain["broken"], 0);
  pair.screenshot("identity-chain");

  // The url goes through dump() to become a quoted and escaped JavaScript string. press_in takes
  // the first button with the label, so the second 'Move' is looked for inside .confirm; searching
  // all of #s-move could press the first one again. The wait also ends on an error in the status
  // line, so a refused move is reported at once instead of after 1800 ticks.
  json moved = ann.window->run_async(kSettingsPage + R"JS(
    await fill('#s-move input[aria-label="New server"]', )JS" +
                                     json(pair.second_server().url()).dump() + R"JS();
    await fill('#s-move input[aria-label="Your name there"]', 'annmoved');
    await press_in('#s-move', 'Move');
    await press_in('#s-move .confirm', 'Move');
    for (let i = 0; i < 1800 && !status().includes('Moved.') && !document.querySelector('.settings .status .error'); i++) await tick();
    return status();
  )JS");
  // Everything below needs the account on the second server, so a failed move ends the test.
  ASSERT_TRUE(text_of(moved).starts_with("Moved. You're @annmoved.")) << moved.dump();
  json me = ann.call("me");
  EXPECT_TRUE(text_of(me["value"]["handle"]).starts_with("annmoved.")) << me.dump();
  pair.screenshot("moved");

  // The words are given two leading spaces and a trailing newline, as a careless paste would have,
  // and must still be accepted. dump() writes the newline as an escape, which keeps the JavaScript
  // string on one line.
  json confirmed = ann.window->run_async(kSettingsPage + R"JS(
    await press_in('#s-confirm', 'Show what this confirms');
    for (let i = 0; i < 300 && !document.querySelector('#s-confirm textarea'); i++) await tick();
    await fill('#s-confirm textarea', )JS" +
                                         json("  " + ann.words + "\n").dump() + R"JS();
    await press_in('#s-confirm', 'Confirm');
    for (let i = 0; i < 1200 && !status().includes('Confirmed') && !document.querySelector('.settings .status .error'); i++) await tick();
    return status();
  )JS");
  EXPECT_EQ(confirmed, json("Confirmed with your recovery code.")) << confirmed.dump();
  // The chain now holds the move and the confirmation, each linked to the entry before.
  json reread = ann.window->run_async(kSettingsPage + R"JS(
    await press_in('#s-chain', 'Read it again');
    for (let i = 0; i < 300 && document.querySelectorAll('#s-chain .heading').length < 3; i++) await tick();
    document.querySelector('#s-chain').scrollIntoView();
    return { entries: document.querySelectorAll('#s-chain .heading').length,
             broken: document.querySelectorAll('#s-chain .up.bad').length,
             text: document.querySelector('#s-chain').innerText };
  )JS");
  // Genesis, the move and the confirmation make three. The script's wait gives up silently, so
  // this is the check that counts. A result that isn't a number is taken as 0, because get<int>()
  // would throw on it.
  EXPECT_GE(reread["entries"].is_number() ? reread["entries"].get<int>() : 0, 3) << reread.dump();
  EXPECT_EQ(reread["broken"], 0) << reread.dump();
  EXPECT_NE(text_of(reread["text"]).find("Homeserver"), std::string::npos) << reread.dump();
  pair.screenshot("confirmed");

  // Both directions are tried with the chat ids from before the move: the contact must carry on
  // without being added again.
  ASSERT_TRUE(
      ann.call("send", {{"chat", ann.chat}, {"text", "from the new server"}}).contains("value"));
  json got = pair.wait_for_history(
      ben, [](const json& p) { return !message_where(p, "body", "from the new server").is_null(); },
      seconds(90));
  EXPECT_FALSE(message_where(got, "body", "from the new server").is_null()) << got.dump();
  ASSERT_TRUE(
      ben.call("send", {{"chat", ben.chat}, {"text", "reaches you there"}}).contains("value"));
  got = pair.wait_for_history(
      ann, [](const json& p) { return !message_where(p, "body", "reaches you there").is_null(); },
      seconds(90));
  EXPECT_FALSE(message_where(got, "body", "reaches you there").is_null()) << got.dump();
  // The page's stream left the old home and is held at the new one.
  const std::string log = text_of(ann.call("diagnostics")["value"]);
  // The position matters: the search for an open stream below starts from here, so one opened
  // before the move can't satisfy it. If this line is missing, that search starts at 0 and the two
  // checks fail or pass separately.
  const size_t left = log.find("stream: ended (1000, the account moved)");
  EXPECT_NE(left, std::string::npos) << log;
  EXPECT_NE(log.find("stream: open", left == std::string::npos ? 0 : left), std::string::npos)
      << log;
  pair.screenshot("chat-after-move");
}

// A release server of the test's own: the manifest it serves can change.
struct ReleaseServer {
  // Members are built in the order they are declared. The server comes last because it takes the
  // certificates, and its handler reads the version under the mutex.
  TestCertificates certs = TestCertificates::make({"localhost"}, {"127.0.0.1"});
  std::mutex m;
  // The same version as the program under test, so the first check finds nothing newer. The texts,
  // the note count and the version records expected below are tied to it as well.
  std::string version = "0.1.1-rc.6";
  HttpsServer server{
      certs, [this](const RawRequest& r) {
        if (r.path != "/latest.json") return http_reply(404, "");
        // The test changes the version while the server may be answering, so both sides take this
        // lock.
        std::lock_guard<std::mutex> l(m);
        json manifest = {{"version", version},
                         {"notes", "fixes"},
                         {"platforms",
                          {{"linux-x86_64-deb",
                            {{"url", "https://127.0.0.1/lorvane.deb"}, {"signature", "unused"}}}}}};
        return http_reply(200, manifest.dump());
      }};
  // The port is known only once the server exists. The address is one of those the certificate was
  // made for.
  std::string url() {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json";
  }
  ~ReleaseServer() { fs::remove_all(certs.dir); }
};

// The shell's record of the last version that ran `profile`.
json version_record(const fs::path& profile) {
  // A missing file reads as empty text. Parsing without exceptions then gives a discarded value,
  // which equals no expected record, so the comparison fails instead of throwing.
  std::ifstream in(profile / "version.json", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return json::parse(text, nullptr, false);
}

// One profile is started three times. The first run goes through the update check, the banner and
// the notes; the second starts from an older version record and empty web storage; the third must
// show nothing. Each window lives in its own block, so it is gone before the next one uses the
// profile.
TEST(ProgramSettings, AnInstalledCopyChecksForUpdatesShowsTheBannerAndWhatsNewOnce) {
  Xvfb xvfb;
  TestHomeserver home("local.test");
  ASSERT_TRUE(home.ok()) << home.error();
  ReleaseServer releases;
  // The program installed as the Debian package would install it.
  const fs::path root = temp_dir("settings-deb-root");
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "usr/lib/lorvane");
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::copy_file(LORVANE_BINARY_DIR "/src/lorvane", root / "usr/bin/lorvane");
  fs::copy_file(LORVANE_BINARY_DIR "/src/lorvane-core.so",
                root / "usr/lib/lorvane/lorvane-core.so");
  // One absolute path per line, in the form of dpkg's own file lists. The temporary stream is
  // closed at the end of the statement, so the list is complete before the program starts.
  std::ofstream(root / "var/lib/dpkg/info/lorvane.list")
      << "/.\n/usr\n/usr/bin\n/usr/bin/lorvane\n/usr/lib\n/usr/lib/lorvane\n/usr/lib/lorvane/"
         "lorvane-core.so\n";
  // The profile and the home folder are kept apart so that the later starts can keep the first and
  // replace the second.
  const fs::path profile = temp_dir("settings-updates"),
                 user_home = temp_dir("settings-updates-home");
  const fs::path shots = fs::path(LORVANE_BINARY_DIR) / "screenshots" / "program";
  fs::create_directories(shots);
  {
    // Runs the copy under the test's root, not the one in the build folder, and points it at the
    // test's release server and that server's certificate authority.
    ProgramWindow w(profile,
                    {{"HOME", user_home.string()},
                     {"XDG_DATA_HOME", (user_home / "share").string()},
                     {"XDG_CONFIG_HOME", (user_home / "config").string()},
                     {"LORVANE_TEST_RELEASES", releases.url()},
                     {"LORVANE_TEST_RELEASES_CA", releases.certs.ca.string()}},
                    {}, root / "usr/bin/lorvane");
    ASSERT_EQ(w.error(), "");
    json reg = w.call("register", {{"server", home.url()}, {"name", "uma"}});
    ASSERT_TRUE(reg.contains("value")) << reg.dump();
    // The account was registered through a call and not in the page, so the page is loaded again
    // before it is used.
    ASSERT_TRUE(w.reload());

    json current = w.run_async(kSettingsPage + R"JS(
      await open_settings();
      await press_in('#s-updates', 'Check now');
      await shown_in('#s-updates', 'You have the newest Lorvane.', 600);
      return document.querySelector('#s-updates').innerText;
    )JS");
    EXPECT_NE(text_of(current).find("You have the newest Lorvane."), std::string::npos)
        << current.dump();
    // A copy laid out as an installed package must not be told that it can't update itself.
    EXPECT_EQ(text_of(current).find("can't update itself"), std::string::npos) << current.dump();
    w.screenshot(shots / "settings-updates-01-newest.png");

    {
      // The inner block releases the lock before the page checks again. Held any longer, it would
      // block the handler that has to answer that check.
      std::lock_guard<std::mutex> l(releases.m);
      releases.version = "0.1.1-rc.7";
    }
    // The manifest's 0.1.1-rc.7 is shown as Alpha-0.1.1-RC7. The settings only point to the chat
    // list, so Escape leaves them before the banner is looked for.
    json banner = w.run_async(kSettingsPage + R"JS(
      await press_in('#s-updates', 'Check now');
      await shown_in('#s-updates', 'Lorvane Alpha-0.1.1-RC7 is out: update from the chat list.', 600);
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await shown_in('[aria-label="Update"]', 'Lorvane Alpha-0.1.1-RC7 is out.', 200);
      return document.querySelector('[aria-label="Update"]').innerText;
    )JS");
    EXPECT_NE(text_of(banner).find("Updating asks for your password."), std::string::npos)
        << banner.dump();
    w.screenshot(shots / "settings-updates-02-banner.png");

    // As after an update from the release before.
    w.run("localStorage.setItem('lorvane.seen-version', '0.1.1-rc.5'); return null;");
    ASSERT_TRUE(w.reload());
    json sheet = w.run_async(kSettingsPage + R"JS(
      await shown("What's new in Lorvane Alpha-0.1.1-RC6");
      const notes = document.querySelectorAll('.whats-new li').length;
      return { notes, stored: localStorage.getItem('lorvane.seen-version') };
    )JS");
    // The new version is already stored while the sheet is still open, before 'Got it' is pressed.
    // The 5 is the number of notes for this release.
    EXPECT_EQ(sheet, json({{"notes", 5}, {"stored", "0.1.1-rc.6"}})) << sheet.dump();
    w.screenshot(shots / "settings-updates-03-whats-new.png");
    EXPECT_EQ(w.run_async(kSettingsPage +
                          "await press('Got it'); return !!document.querySelector('.whats-new');"),
              json(false));
    ASSERT_TRUE(w.reload());
    // Waits for the main view first, so the 1.5 seconds are counted from a page that is up and not
    // from one still loading.
    json again = w.run_async(kSettingsPage + R"JS(
      for (let i = 0; i < 300 && !document.querySelector('.column'); i++) await tick();
      await new Promise((r) => setTimeout(r, 1500));  // pacing: time for a sheet that mustn't come
      return !!document.querySelector('.whats-new');
    )JS");
    EXPECT_EQ(again, json(false)) << again.dump();
  }
  // The first start of this profile recorded the version that ran it.
  EXPECT_EQ(version_record(profile), json({{"version", "0.1.1-rc.6"}}));

  // An update from the release before, whose page left nothing in the web
  // view's storage (a new data folder here): the shell's record tells the
  // page, which shows the notes once.
  std::ofstream(profile / "version.json") << R"({"version":"0.1.1-rc.5"})";
  const fs::path fresh_home = temp_dir("settings-updates-home2");
  // Shared by both remaining starts, so the last one finds the web storage that the one before it
  // left behind.
  const std::map<std::string, std::string> fresh_env = {
      {"HOME", fresh_home.string()},
      {"XDG_DATA_HOME", (fresh_home / "share").string()},
      {"XDG_CONFIG_HOME", (fresh_home / "config").string()},
      {"LORVANE_TEST_RELEASES", releases.url()},
      {"LORVANE_TEST_RELEASES_CA", releases.certs.ca.string()}};
  {
    ProgramWindow w(profile, fresh_env, {}, root / "usr/bin/lorvane");
    ASSERT_EQ(w.error(), "");
    json sheet = w.run_async(kSettingsPage + R"JS(
      await shown("What's new in Lorvane Alpha-0.1.1-RC6");
      const notes = document.querySelectorAll('.whats-new li').length;
      return { notes, stored: localStorage.getItem('lorvane.seen-version') };
    )JS");
    EXPECT_EQ(sheet, json({{"notes", 5}, {"stored", "0.1.1-rc.6"}})) << sheet.dump();
    w.screenshot(shots / "settings-updates-04-whats-new-after-update.png");
  }
  // The run replaced rc.5 with its own version. The page's storage says rc.6 too, so neither gives
  // the next start a reason to show the notes.
  EXPECT_EQ(version_record(profile), json({{"version", "0.1.1-rc.6"}}));
  {
    // The next start: nothing new.
    ProgramWindow w(profile, fresh_env, {}, root / "usr/bin/lorvane");
    ASSERT_EQ(w.error(), "");
    json again = w.run_async(kSettingsPage + R"JS(
      for (let i = 0; i < 300 && !document.querySelector('.column'); i++) await tick();
      await new Promise((r) => setTimeout(r, 1500));  // pacing: time for a sheet that mustn't come
      return !!document.querySelector('.whats-new');
    )JS");
    EXPECT_EQ(again, json(false)) << again.dump();
  }
  // With an error code, a folder that can't be removed doesn't throw and fail a test that has
  // already passed its checks.
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(profile, ec);
  fs::remove_all(user_home, ec);
  fs::remove_all(fresh_home, ec);
}

}  // namespace
}  // namespace lorvane::testing
