// The account list, profile folders and the profile key in the credential store.
#include <unistd.h>

#include "support/shell_fixture.h"

namespace lorvane::testing {
namespace {

using shell::Json;

TEST_F(ShellTest, ListsAccountsWithUnreadCounts) {
  start();
  EXPECT_EQ(*call("accounts"), Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true}])"));
  Json chats = Json::parse(R"([{"unread":2},{"unread":1,"state":"pending-in"},{"state":"pending-in"},
                               {"unread":-1},{"unread":"3"},7])");
  make_account(base / "other", "bob", chats);
  spit(base / "accounts.json", R"({"active":1,"profiles":["","other"]})");
  start();
  EXPECT_EQ(*call("accounts"), Json::parse(R"([{"index":0,"me":null,"unread":0,"active":false},
      {"index":1,"me":{"handle":"bob","id":"gv:bob"},"unread":5,"active":true}])"));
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
  EXPECT_EQ(Json::parse(slurp(base / "accounts.json"))["profiles"][1], "accounts/" + added.filename().string());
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
  start();
  ASSERT_TRUE(call("add_account").ok());
  fs::path added = dirs()[1];
  make_account(added, "bob");
  spit(outside / "state.json", "{}");
  spit(outside / "photos" / "keep.jpg", "x");
  spit(base / "accounts.json", R"({"active":1,"profiles":["",")" + added.string() + R"(",")" +
                                   outside.string() + R"(","accounts/)" + added.filename().string() + R"("]})");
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
  EXPECT_FALSE(fs::exists(base / "state.json"));
  EXPECT_EQ(slurp(base / "shell.json"), R"({"dnd":true})");
  EXPECT_TRUE(fs::exists(base / "accounts.json"));
  EXPECT_TRUE(fs::exists(added / "state.json"));
  EXPECT_EQ(credential(base), "");
  EXPECT_NE(credential(added), "");
  EXPECT_EQ(dirs(), std::vector<fs::path>{added});
  EXPECT_EQ(Json::parse(slurp(base / "accounts.json"))["profiles"][0], "accounts/" + added.filename().string());
  fs::remove_all(outside);
}

TEST_F(ShellTest, RemovingDropsAStalePendingAddSoCancelCantDeleteTheWrongProfile) {
  make_account(base, "alice");
  start();
  ASSERT_TRUE(call("add_account").ok());  // remembers index 0
  fs::path added = dirs()[1];
  ASSERT_TRUE(call("add_account").ok());  // active 2, remembers 1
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
  auto first = start().open_profile(base / "p");
  std::string key = credential(base / "p");
  ASSERT_EQ(key.size(), 32u);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(base.c_str()), 0);
  for (fs::path spelling : {base / "p" / "", base / "p" / "." / "", base / "p" / "q" / "..", fs::path("p"),
                            fs::path("./p/"), base / "link"}) {
    auto slot = sh->open_profile(spelling);
    EXPECT_EQ(slot.dir, first.dir) << spelling;
    EXPECT_EQ(std::string(core.keys[slot.dir.string()].begin(), core.keys[slot.dir.string()].end()), key);
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(store.entries.size(), 2u);  // the base folder's and p's, nothing more

  // The base folder: its plain path at first, the empty entry once the list exists.
  std::string base_key = credential(base);
  ASSERT_TRUE(call("add_account").ok());
  start();
  EXPECT_EQ(credential(base), base_key);
  EXPECT_EQ(std::string(core.keys[base.string()].begin(), core.keys[base.string()].end()), base_key);
}

TEST_F(ShellTest, AKeychainProblemLeavesTheProfileUsableAndTellsTheUser) {
  // A malformed key is left alone and not used.
  store.entries[std::string(shell::kCredentialService) + "|" + base.string()] = lv::Secret(16, 1);
  start();
  EXPECT_EQ(credential(base).size(), 16u);
  EXPECT_FALSE(core.keys.count(base.string()));
  sh->on_listen("main", "lorvane://updates");
  ASSERT_EQ(ui.events.size(), 1u);
  EXPECT_EQ(ui.events[0].to, "main");
  EXPECT_EQ(ui.events[0].payload[0]["kind"], "account-alert");
  EXPECT_EQ(ui.events[0].payload[0]["level"], "alarm");

  for (int mode = 0; mode < 3; ++mode) {
    store = FakeStore();
    store.unavailable = mode == 0;
    store.read_fails = mode == 1;
    store.store_fails = mode == 2;
    ui.events.clear();
    start();
    EXPECT_FALSE(core.keys.count(base.string())) << mode;
    EXPECT_EQ(*call("accounts"), Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true}])"));
    sh->on_listen("chat-x", "lorvane://dnd");
    EXPECT_TRUE(ui.events.empty());
    sh->on_listen("chat-x", "lorvane://updates");
    ASSERT_EQ(ui.events.size(), 1u) << mode;
    EXPECT_NE(ui.events[0].payload[0]["text"].get<std::string>().find("unencrypted"), std::string::npos);
  }

  // With a key nothing is said.
  store = FakeStore();
  ui.events.clear();
  start();
  EXPECT_EQ(core.keys[base.string()].size(), 32u);
  sh->on_listen("main", "lorvane://updates");
  EXPECT_TRUE(ui.events.empty());
}

TEST_F(ShellTest, AnUnreadableProfileOpensWithoutAnAccount) {
  spit(base / "state.json", "garbage");
  start();
  EXPECT_EQ(*call("accounts"), Json::parse(R"([{"index":0,"me":null,"unread":0,"active":true}])"));
  EXPECT_EQ(call("send", {{"chat", "c"}}).error().text(), "not signed in");
}

TEST(AccountList, IsWrittenCompactRelativeToTheBase) {
  fs::path base = "/home/u/.local/share/app/profile";
  EXPECT_EQ(shell::accounts_json(base, {base, base / "accounts" / "00ff00ff00ff00ff", "/mnt/other"}, 2),
            R"({"active":2,"profiles":["","accounts/00ff00ff00ff00ff","/mnt/other"]})");
  EXPECT_EQ(shell::accounts_json(base, {fs::path("/x/\xff")}, 0), "{\"active\":0,\"profiles\":[\"/x/\xef\xbf\xbd\"]}");
}

}  // namespace
}  // namespace lorvane::testing
