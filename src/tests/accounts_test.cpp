// The account list, profile folders and the profile key in the credential store.
#include <unistd.h>

#include <algorithm>

#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Json;

TEST_F(ShellTest, ListsAccountsWithUnreadCounts) {
  start();
  EXPECT_EQ(
      *call("accounts"),
      Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true,"storage":"encrypted"}])"));
  Json chats =
      Json::parse(R"([{"unread":2},{"unread":1,"state":"pending-in"},{"state":"pending-in"},
                               {"unread":-1},{"unread":"3"},7])");
  make_account(base / "other", "bob", chats);
  spit(base / "accounts.json", R"({"active":1,"profiles":["","other"]})");
  start();
  EXPECT_EQ(*call("accounts"),
            Json::parse(R"([{"index":0,"me":null,"unread":0,"active":false,"storage":"encrypted"},
      {"index":1,"me":{"handle":"bob","id":"gv:bob"},"unread":5,"active":true,"storage":"encrypted"}])"));
  // The core's own total, not its whole chat list.
  std::lock_guard<std::mutex> l(core.m);
  EXPECT_EQ(std::count(core.commands.begin(), core.commands.end(), "chats"), 0);
}

// A chat list built in code holds signed integers, parsed text unsigned ones.
TEST_F(ShellTest, CountsUnreadNumbersHoweverTheCoreBuiltThem) {
  make_account(base, "alice");
  start();
  {
    auto cell = (*sh->state().profiles.lock())[0].client;
    auto c = cell->lock();
    static_cast<FakeClient&>(**c).chats = Json::array(
        {Json{{"unread", int64_t(3)}}, Json{{"unread", uint64_t(2)}}, Json{{"unread", int64_t(-4)}},
         Json{{"unread", 1.0}}, Json{{"unread", int64_t(0)}, {"state", "pending-in"}}});
  }
  EXPECT_EQ((*call("accounts"))[0]["unread"], 6);
}

TEST_F(ShellTest, AddThenCancelRemovesOnlyTheNewProfile) {
  make_account(base, "alice");
  start();
  ASSERT_EQ(*call("add_account"), nullptr);
  ASSERT_EQ(dirs().size(), 2u);
  fs::path added = dirs()[1];
  EXPECT_EQ(added.parent_path(), base / "accounts");
  EXPECT_EQ(added.filename().string().size(), 16u);
  EXPECT_TRUE(fs::is_directory(added));
  EXPECT_EQ(active(), 1u);
  EXPECT_EQ(core.commands.back(), "stream_state");  // the former profile's stream is closed
  EXPECT_EQ(credential(added).size(), 32u);
  EXPECT_EQ(Json::parse(slurp(base / "accounts.json"))["profiles"][1],
            "accounts/" + added.filename().string());
  EXPECT_EQ(ui.titles["main"], "Lorvane - @alice");  // not changed by adding

  ASSERT_EQ(*call("cancel_add_account"), nullptr);
  EXPECT_FALSE(fs::exists(added));
  EXPECT_EQ(dirs(), std::vector<fs::path>{base});
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(slurp(base / "accounts.json"), R"({"active":0,"profiles":[""]})");
  EXPECT_EQ(credential(added), "");  // no key left behind for a folder that is gone
  EXPECT_FALSE(core.keys.count(added.string()));
  EXPECT_TRUE(fs::exists(base / "state.json"));
  // A second cancel has nothing to do and saves nothing.
  fs::remove(base / "accounts.json");
  EXPECT_EQ(*call("cancel_add_account"), nullptr);
  EXPECT_FALSE(fs::exists(base / "accounts.json"));
}

TEST_F(ShellTest, AddingTwiceRemembersTheFirstAddedProfile) {
  start();
  ASSERT_TRUE(call("add_account").ok());
  ASSERT_TRUE(call("add_account").ok());
  EXPECT_EQ(*sh->state().pending_add.lock(), std::optional<size_t>(1));
  ASSERT_TRUE(call("cancel_add_account").ok());
  EXPECT_EQ(dirs().size(), 2u);
  EXPECT_EQ(active(), 1u);
}

TEST_F(ShellTest, SwitchingRecordsTheAccountNumberAndRefreshesTheTitle) {
  make_account(base / "b", "bob");
  spit(base / "accounts.json", R"({"active":0,"profiles":["","a","b"]})");
  start();
  ASSERT_EQ(*call("switch_account", {{"index", 2}}), nullptr);
  EXPECT_EQ(core.diag.back(), "accounts: switched to account 3");
  EXPECT_EQ(ui.titles["main"], "Lorvane - @bob");
  EXPECT_EQ(Json::parse(slurp(base / "accounts.json"))["active"], 2);
  ASSERT_EQ(*call("switch_account", {{"index", 1}}), nullptr);
  EXPECT_EQ(ui.titles["main"], "Lorvane - @bob");  // no account there: title stays
  EXPECT_EQ(call("switch_account", {{"index", 3}}).error().text(), "no such account");
  for (Json bad : {Json(), Json(-1), Json("1"), Json(1.5)}) {
    Json args = Json::object();
    if (!bad.is_null()) args["index"] = bad;
    for (const char* cmd : {"switch_account", "remove_account", "account_avatar"})
      EXPECT_EQ(call(cmd, args).error().text(), "missing index") << cmd << " " << bad;
  }
  EXPECT_EQ(*call("account_avatar", {{"index", 2}}), "data:image/png;base64,AAAA");
  EXPECT_EQ(*call("account_avatar", {{"index", 1}}), nullptr);
  EXPECT_EQ(call("account_avatar", {{"index", 9}}).error().text(), "no such account");
}

TEST_F(ShellTest, RemovingKeepsTheSameProfileActive) {
  spit(base / "accounts.json", R"({"active":2,"profiles":["","a","b"]})");
  start();
  ASSERT_EQ(*call("remove_account", {{"index", 1}}), nullptr);
  EXPECT_EQ(dirs(), (std::vector<fs::path>{base, base / "b"}));
  EXPECT_EQ(active(), 1u);
  EXPECT_EQ(call("remove_account", {{"index", 5}}).error().text(), "no such account");
  ASSERT_EQ(*call("switch_account", {{"index", 0}}), nullptr);
  ASSERT_EQ(*call("remove_account", {{"index", 0}}), nullptr);
  EXPECT_EQ(active(), 0u);  // now naming the profile that moved into slot 0
  EXPECT_EQ(dirs(), std::vector<fs::path>{base / "b"});
  EXPECT_EQ(call("remove_account", {{"index", 0}}).error().text(), "this is the only account here");
}

TEST_F(ShellTest, RemovingNeverDeletesAnotherAccountsFilesOrTheSharedFiles) {
  fs::path outside = base.parent_path() / (base.filename().string() + "-outside");
  make_account(base, "alice");
  spit(base / "shell.json", R"({"dnd":true})");
  // An older profile's chat file and the temporary sibling of a write.
  spit(base / "history.json", "{}");
  spit(base / "state.tmp", "{}");
  spit(base / "notes.txt", "mine");
  start();
  ASSERT_TRUE(call("add_account").ok());
  fs::path added = dirs()[1];
  make_account(added, "bob");
  spit(outside / "state.json", "{}");
  spit(outside / "photos" / "keep.jpg", "x");
  spit(base / "accounts.json", R"({"active":1,"profiles":["",")" + added.string() + R"(",")" +
                                   outside.string() + R"(","accounts/)" +
                                   added.filename().string() + R"("]})");
  start();
  ASSERT_EQ(dirs().size(), 4u);

  // A folder listed twice: removing one entry deletes nothing.
  ASSERT_EQ(*call("remove_account", {{"index", 3}}), nullptr);
  EXPECT_TRUE(fs::exists(added / "state.json"));
  EXPECT_NE(credential(added), "");

  // A folder outside "accounts" loses only the profile's own files.
  ASSERT_EQ(*call("remove_account", {{"index", 2}}), nullptr);
  EXPECT_FALSE(fs::exists(outside / "state.json"));
  EXPECT_TRUE(fs::exists(outside / "photos" / "keep.jpg"));

  // The base folder: its profile files go, the shared files and other accounts stay.
  ASSERT_EQ(*call("remove_account", {{"index", 0}}), nullptr);
  for (const char* gone : {"state.json", "history.json", "state.tmp"})
    EXPECT_FALSE(fs::exists(base / gone)) << gone;
  EXPECT_EQ(slurp(base / "notes.txt"), "mine");
  EXPECT_EQ(slurp(base / "shell.json"), R"({"dnd":true})");
  EXPECT_TRUE(fs::exists(base / "accounts.json"));
  EXPECT_TRUE(fs::exists(added / "state.json"));
  EXPECT_EQ(credential(base), "");
  EXPECT_NE(credential(added), "");
  EXPECT_EQ(dirs(), std::vector<fs::path>{added});
  EXPECT_EQ(Json::parse(slurp(base / "accounts.json"))["profiles"][0],
            "accounts/" + added.filename().string());
  fs::remove_all(outside);
}

TEST_F(ShellTest, RemovingDropsAStalePendingAddSoCancelCantDeleteTheWrongProfile) {
  make_account(base, "alice");
  start();
  ASSERT_TRUE(call("add_account").ok());  // remembers index 0
  fs::path added = dirs()[1];
  ASSERT_TRUE(call("add_account").ok());                        // active 2, remembers 1
  ASSERT_EQ(*call("remove_account", {{"index", 1}}), nullptr);  // the remembered one
  EXPECT_EQ(*sh->state().pending_add.lock(), std::nullopt);
  ASSERT_EQ(*call("cancel_add_account"), nullptr);
  EXPECT_EQ(dirs().size(), 2u);
  EXPECT_TRUE(fs::exists(base / "state.json"));
  EXPECT_FALSE(fs::exists(added));
}

TEST_F(ShellTest, TheProfileKeyIsFoundHoweverThePathIsSpelled) {
  fs::create_directories(base / "p" / "q");
  ::symlink((base / "p").c_str(), (base / "link").c_str());
  auto first = start().accounts().open_profile(base / "p");
  std::string key = credential(base / "p");
  ASSERT_EQ(key.size(), 32u);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(base.c_str()), 0);
  for (fs::path spelling : {base / "p" / "", base / "p" / "." / "", base / "p" / "q" / "..",
                            fs::path("p"), fs::path("./p/"), base / "link"}) {
    auto slot = sh->accounts().open_profile(spelling);
    EXPECT_EQ(slot.dir, first.dir) << spelling;
    EXPECT_EQ(std::string(core.keys[slot.dir.string()].begin(), core.keys[slot.dir.string()].end()),
              key);
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(store.entries.size(), 2u);  // the base folder's and p's, nothing more

  // The base folder: its plain path at first, the empty entry once the list exists.
  std::string base_key = credential(base);
  ASSERT_TRUE(call("add_account").ok());
  start();
  EXPECT_EQ(credential(base), base_key);
  EXPECT_EQ(std::string(core.keys[base.string()].begin(), core.keys[base.string()].end()),
            base_key);
}

TEST_F(ShellTest, AKeychainProblemLeavesTheProfileUsableAndTellsThePage) {
  auto storage = [this] { return (*call("accounts"))[0]["storage"]; };
  // A malformed key is left alone and not used.
  store.entries[std::string(shell::kCredentialService) + "|" + base.string()] = lv::Secret(16, 1);
  start();
  EXPECT_EQ(credential(base).size(), 16u);
  EXPECT_FALSE(core.keys.count(base.string()));
  EXPECT_EQ(storage(), "unencrypted");

  for (int mode = 0; mode < 3; ++mode) {
    store = FakeStore();
    store.unavailable = mode == 0;
    store.read_fails = mode == 1;
    store.store_fails = mode == 2;
    start();
    EXPECT_FALSE(core.keys.count(base.string())) << mode;
    EXPECT_EQ(
        *call("accounts"),
        Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true,"storage":"unencrypted"}])"));
  }

  // A profile stored in clear before opens the same way, with its account,
  // also once a keychain appears whose fresh key the core won't take for it.
  make_account(base, "alice");
  store.unavailable = true;
  start();
  EXPECT_EQ((*call("accounts"))[0]["me"]["handle"], "alice");
  EXPECT_EQ(storage(), "unencrypted");
  store = FakeStore();
  core.plain_refused_under_a_key = true;
  start();
  EXPECT_EQ((*call("accounts"))[0]["me"]["handle"], "alice");
  EXPECT_EQ(storage(), "unencrypted");
  EXPECT_EQ(credential(base), "");
  EXPECT_FALSE(core.keys.count(base.string()));
  core.plain_refused_under_a_key = false;

  // With a key the files are sealed.
  store = FakeStore();
  start();
  EXPECT_EQ(core.keys[base.string()].size(), 32u);
  EXPECT_EQ(storage(), "encrypted");
}

// An account whose files were sealed with a key the keychain doesn't give now
// can't be read; an account made in its place would be written over it.
TEST_F(ShellTest, AnExistingProfileWhoseKeyCantBeHadStaysClosed) {
  make_account(base, "alice");
  const std::string state = slurp(base / "state.json");
  const lv::Secret key(32, 7);
  const std::string entry = std::string(shell::kCredentialService) + "|" + base.string();
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> keychain;
  } cases[] = {
      {"no keychain", [](FakeStore& s) { s.unavailable = true; }},
      {"unreadable key", [](FakeStore& s) { s.read_fails = true; }},
      {"malformed key", [&](FakeStore& s) { s.entries[entry] = lv::Secret(16, 1); }},
      {"key gone", [](FakeStore&) {}},
      {"key gone, none storable", [](FakeStore& s) { s.store_fails = true; }},
  };
  for (const auto& c : cases) {
    store = FakeStore();
    c.keychain(store);
    core.sealed_with[base.string()] = key;
    start();
    Json listed = (*call("accounts"))[0];
    EXPECT_EQ(listed["storage"], "locked") << c.name;
    EXPECT_EQ(listed["me"], nullptr) << c.name;
    for (const char* cmd : {"me", "register", "recover", "import_profile", "begin_link", "send"})
      EXPECT_EQ(call(cmd, {{"chat", "c"}}).error().text(), shell::kLockedProfile)
          << c.name << " " << cmd;
    EXPECT_EQ(slurp(base / "state.json"), state) << c.name;
    // A key made for it just now isn't its key: nothing of it stays behind.
    EXPECT_FALSE(core.keys.count(base.string())) << c.name;
    if (std::string(c.name) != "malformed key") {
      EXPECT_EQ(credential(base), "") << c.name;
    }
  }

  // Another account can still be added, and the closed one opens once the
  // keychain gives its key again.
  store = FakeStore();
  store.entries[entry] = key;
  start();
  EXPECT_EQ((*call("accounts"))[0]["storage"], "encrypted");
  EXPECT_EQ(*call("me"), (Json{{"id", "gv:alice"}, {"handle", "alice"}, {"server", "s"}}));
  store.unavailable = true;
  start();
  ASSERT_TRUE(call("add_account").ok());
  Json both = *call("accounts");
  EXPECT_EQ(both[0]["storage"], "locked");
  EXPECT_EQ(both[1]["storage"], "unencrypted");
  EXPECT_EQ(*call("me"), nullptr);  // the new profile isn't closed: it can get an account
}

// With its key at hand, a profile that still can't be read is damaged: it
// opens without an account. (Without a key it stays closed, above.)
TEST_F(ShellTest, AnUnreadableProfileOpensWithoutAnAccount) {
  spit(base / "state.json", "garbage");
  store.entries[std::string(shell::kCredentialService) + "|" + base.string()] = lv::Secret(32, 3);
  start();
  EXPECT_EQ(
      *call("accounts"),
      Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true,"storage":"encrypted"}])"));
  EXPECT_EQ(call("send", {{"chat", "c"}}).error().text(), "not signed in");
}

TEST(AccountList, IsWrittenCompactRelativeToTheBase) {
  fs::path base = "/home/u/.local/share/app/profile";
  EXPECT_EQ(
      shell::accounts_json(base, {base, base / "accounts" / "00ff00ff00ff00ff", "/mnt/other"}, 2),
      R"({"active":2,"profiles":["","accounts/00ff00ff00ff00ff","/mnt/other"]})");
  EXPECT_EQ(shell::accounts_json(base, {fs::path("/x/\xff")}, 0),
            "{\"active\":0,\"profiles\":[\"/x/\xef\xbf\xbd\"]}");
}

}  // namespace
}  // namespace lorvane::testing
