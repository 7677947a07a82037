// The command entry against two federated loopback homeservers: creating
// accounts, the me object, the own chain with its hashes, drafts in a sealed
// profile, taking over a profile folder and the stream hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api.h"
#include "app.h"
#include "client/session.h"
#include "client/store.h"
#include "identity.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "signed.h"
#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::fresh_dir;

// The members are built in declaration order, and `second` and `closed` take `first` by reference,
// so `first` has to stay declared before them. Destruction runs the other way round, which keeps
// `first` alive until both others are gone.
struct Servers {
  TestHomeserver first{"one.test"};
  TestHomeserver second{"two.test", first};
  TestHomeserver closed{"closed.test", first, {"--closed"}};
  // One check covers the three servers, so a test asserts this before its first command. The
  // servers keep their own error texts, which is why a failure message has to stream them one by
  // one.
  bool ok() const { return first.ok() && second.ok() && closed.ok(); }
};

// Registers `name` through the command entry with untrimmed arguments and a
// blank invite: the server document's own invite is used.
lv::Result<Json> register_through_entry(Client& client, const TestHomeserver& server,
                                        const std::string& name) {
  return dispatch_command(
      client, "register",
      {{"server", "  " + server.url() + "\t"}, {"name", " " + name + " "}, {"invite", "  "}});
}

TEST(AccountCommands, RegisterAndMeOnBothServers) {
  Servers s;
  ASSERT_TRUE(s.ok()) << s.first.error() << s.second.error() << s.closed.error();
  // The same name is registered on both servers, with a fresh profile folder per round, so nothing
  // from the first round can satisfy the second.
  for (const TestHomeserver* server : {&s.first, &s.second}) {
    SCOPED_TRACE(server->name());
    Client client(fresh_dir("reg"));
    // Without an account `me` succeeds with null; being signed out isn't an error for this
    // command.
    auto me = dispatch_command(client, "me", Json::object());
    ASSERT_TRUE(me.ok());
    EXPECT_TRUE(me->is_null());

    auto reg = register_through_entry(client, *server, "dana");
    ASSERT_TRUE(reg.ok()) << reg.error().text();
    EXPECT_FALSE(reg->contains("warning")) << reg->dump();
    const std::string handle = (*reg)["handle"];
    EXPECT_TRUE(handle.starts_with("dana.")) << handle;
    // The words are separated by single blanks: two in a row anywhere would fail here.
    EXPECT_EQ(std::string((*reg)["recovery_words"]).find("  "), std::string::npos);
    ASSERT_TRUE(client.account_state);

    me = dispatch_command(client, "me", Json::object());
    ASSERT_TRUE(me.ok());
    // The whole object is compared, so an extra member in the answer would fail as well as a wrong
    // one.
    EXPECT_EQ(*me, (Json{{"handle", handle}, {"id", (*reg)["id"]}, {"server", server->name()}}));

    // The folder holds an identity now.
    Client again(client.profile_dir);
    // A second Client on the same folder, with another name: the refusal comes from what the
    // folder holds, and not from "dana" being taken.
    auto twice = register_through_entry(again, *server, "erin");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().text(), client.profile_dir.string() + " already holds an identity");
  }

  Client refused(fresh_dir("closed"));
  auto closed = register_through_entry(refused, s.closed, "finn");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "closed.test isn't taking new accounts");
  // A refused registration leaves no trace: no account in memory, and no state.json on disk that
  // would make the folder look taken.
  EXPECT_FALSE(refused.account_state);
  EXPECT_FALSE(fs::exists(refused.profile_dir / "state.json"));
}

// Appends one chain entry signed by `signer`, adding `added` (named when
// `name` isn't empty).
void append_entry(AccountState& a, const SigningKey& signer, const SigningKey& added,
                  const std::string& name) {
  // The chain is fetched anew on each call, because `seq` and `prev` must continue the entry the
  // server holds last. With one entry in the chain (seq 0), the new one gets seq 1 and the hash of
  // entry 0.
  OwnChain chain = fetch_own_chain(a).value();
  JsonValue op =
      json_object({{"op", json_text("add-device")}, {"key", json_bytes32(added.public_key())}});
  // An unnamed device has no `name` member at all, which is different from an empty name.
  if (!name.empty()) op.push_member("name", json_text(name));
  const ChainState& last = chain.steps.back().state;
  // The timestamp is the later of the present time and the last entry's, so a clock that is behind
  // can't make the chain run backwards.
  JsonValue body = json_object({{"id", json_text(a.id)},
                                {"seq", json_uint(chain.entries.size())},
                                {"prev", json_bytes32(hash_envelope(chain.entries.back()))},
                                {"ts", json_uint(std::max(server_now(), last.ts))},
                                {"ops", JsonValue::array({std::move(op)})}});
  SignedEnvelope entry = sign_object("chain-entry", body, signer).value();
  // The request goes through the account's own session even when `signer` is another device. What
  // ties the entry to its signer is the envelope's signature, not the session that delivers it.
  auto posted = call_client_api(a.session, "POST", "chain/append",
                                build_one_member_object("entry", envelope_to_json(entry)));
  // A failed ASSERT returns from this helper only; the calling test carries on. There the count of
  // three entries is what stops the test after a failed append.
  ASSERT_TRUE(posted.ok()) << posted.error().text();
}

TEST(AccountCommands, OwnChainShowsEveryEntryWithItsHash) {
  Servers s;
  ASSERT_TRUE(s.ok());
  Client client(fresh_dir("chain"));
  auto reg = register_through_entry(client, s.second, "gail");
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  AccountState& a = *client.account_state;
  // A device added without a name signs the last entry.
  SigningKey nameless = SigningKey::generate();
  append_entry(a, a.device, nameless, "");
  // The order matters: `nameless` has to be on the chain before it can sign an entry. The third
  // key is a temporary, since nothing but its public half is needed.
  append_entry(a, nameless, SigningKey::generate(), "third");

  auto got = dispatch_command(client, "own_chain", Json::object());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["id"], a.id);
  const Json& entries = (*got)["entries"];
  // Fetched separately from the command's answer, so that hashes and signers are checked against
  // the raw envelopes and not against the command's own output.
  OwnChain chain = fetch_own_chain(a).value();
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(chain.entries.size(), 3u);
  // The registering device signed entries 0 and 1 and shows under its name. Entry 2 was signed by
  // the device added without one, so the fallback text stands in.
  const char* by[] = {"Lorvane", "Lorvane", "a device"};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& e = entries[i];
    // The hash is SHA-256 over the entry's canonical text, and the next
    // entry's prev names it.
    const std::string text = envelope_json_text(chain.entries[i]);
    const std::string hash = lv::hex_encode(lv::sha256(lv::view(text)));
    EXPECT_EQ(e["hash"], hash);
    // The last entry has no successor to compare with. `prev` is base64url text while `hash` is
    // hex, so `prev` is decoded and encoded again before the two can match.
    if (i + 1 < entries.size()) {
      auto prev = lv::base64url_decode(std::string(entries[i + 1]["prev"]));
      ASSERT_TRUE(prev);
      EXPECT_EQ(lv::hex_encode(*prev), hash);
    }
    EXPECT_EQ(e["seq"], i);
    EXPECT_TRUE(e["ts"].is_number_unsigned());
    EXPECT_TRUE(e["ops"].is_array());
    EXPECT_EQ(e["by"], by[i]);
    EXPECT_EQ(e["by_recovery"], false);
    const Key32 signer = *chain.entries[i].k;
    EXPECT_EQ(e["signer"], lv::hex_encode(lv::ByteView(signer.data(), signer.size())));
    EXPECT_EQ(e["state"]["handle"], (*reg)["handle"]);
    EXPECT_EQ(e["state"]["home"], "two.test");
    // The state is the one after that entry: one device after entry 0, two after entry 1, three
    // after entry 2.
    EXPECT_EQ(e["state"]["devices"], i + 1);
    EXPECT_EQ(e["state"]["recovery_uses"], 0);
  }
  // Nothing comes before the first entry, so its `prev` is null rather than a hash of nothing.
  EXPECT_TRUE(entries[0]["prev"].is_null());
}

TEST(AccountCommands, DraftsAreSealedInAKeyedProfile) {
  Servers s;
  ASSERT_TRUE(s.ok());
  Client client(fresh_dir("drafts"));
  fs::create_directories(client.profile_dir);
  // The key is set before registration, so the account's files are written with the key already in
  // place.
  set_profile_key(client.profile_dir, lv::to_secret(lv::view(lv::random_bytes(32))));
  // The key is registered under the folder's path and not in the Client, so destroying the Client
  // isn't what removes it. The destructor clears it on every way out, including the early return
  // of a failed ASSERT.
  struct Forget {
    fs::path dir;
    ~Forget() { set_profile_key(dir, std::nullopt); }
  } forget{client.profile_dir};

  // Without an account there are no drafts, and none can be set.
  EXPECT_EQ(dispatch_command(client, "drafts", Json::object()).value(), Json::object());
  EXPECT_EQ(dispatch_command(client, "set_draft", {{"chat", "x"}, {"text", "y"}}).error().text(),
            "not signed in");
  ASSERT_TRUE(register_through_entry(client, s.first, "hana").ok());

  // Longer than a draft may be: 25000 characters go in and the first 20000 are expected back,
  // without an error.
  const std::string long_text(25000, 'w');
  ASSERT_TRUE(
      dispatch_command(client, "set_draft", {{"chat", "d:gv:one"}, {"text", "  hello "}}).ok());
  ASSERT_TRUE(
      dispatch_command(client, "set_draft", {{"chat", "Book Club"}, {"text", long_text}}).ok());
  // Two steps on one chat: the text is stored first, then a text of nothing but white space
  // removes the draft again.
  ASSERT_TRUE(dispatch_command(client, "set_draft", {{"chat", "gone"}, {"text", "soon"}}).ok());
  ASSERT_TRUE(dispatch_command(client, "set_draft", {{"chat", "gone"}, {"text", " \n\t"}}).ok());
  // A missing text counts as an empty one: the command succeeds and stores nothing.
  ASSERT_TRUE(dispatch_command(client, "set_draft", {{"chat", "never"}}).ok());

  auto drafts = dispatch_command(client, "drafts", Json::object());
  ASSERT_TRUE(drafts.ok()) << drafts.error().text();
  // Comparing the whole object shows that "gone" and "never" left no empty entries. The blanks
  // around "hello" are kept: white space decides whether a draft exists but isn't trimmed from one
  // that does.
  EXPECT_EQ(*drafts, (Json{{"d:gv:one", "  hello "}, {"Book Club", std::string(20000, 'w')}}));

  // On disk the file is sealed: no draft text is readable there.
  std::ifstream in(client.profile_dir / "drafts.json", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(raw.starts_with("LVP1"));
  EXPECT_EQ(raw.find("hello"), std::string::npos);

  // A drafts file that holds an array reads as no drafts.
  ASSERT_TRUE(
      encrypt_profile_file(client.profile_dir / "drafts.json", lv::view(std::string_view("[1]")))
          .ok());
  // The array was sealed like a real drafts file, so it is the wrong shape that is handled here,
  // not a failed decryption.
  EXPECT_EQ(dispatch_command(client, "drafts", Json::object()).value(), Json::object());
}

TEST(AccountCommands, ImportProfileTakesOverAFolder) {
  Servers s;
  ASSERT_TRUE(s.ok());
  Client source(fresh_dir("source"));
  auto reg = register_through_entry(source, s.second, "ines");
  ASSERT_TRUE(reg.ok()) << reg.error().text();

  // "~/" is the home folder.
  const fs::path home = source.profile_dir.parent_path();
  // setenv may invalidate the pointer that getenv returned, so the value is copied before HOME
  // changes. Afterwards `old_home` serves just to tell an unset variable from an empty one.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  Client target(fresh_dir("target"));
  // With a source folder /t/source, HOME is /t and the argument is " ~/source ": the blanks have
  // to go before "~/" can be recognised.
  auto me = dispatch_command(target, "import_profile",
                             {{"path", " ~/" + source.profile_dir.filename().string() + " "}});
  // HOME is restored before the first ASSERT, because a failure there returns at once and would
  // leave later tests with the wrong home folder.
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_EQ(*me, dispatch_command(source, "me", Json::object()).value());
  ASSERT_TRUE(target.account_state);
  // The account taken over must name its new folder. If it still named the source, whatever works
  // through this path would act on the other profile.
  EXPECT_EQ(target.account_state->profile_dir, target.profile_dir);

  // The target holds an identity by now, so a second import is refused even though the path is
  // good.
  auto again = dispatch_command(target, "import_profile", {{"path", source.profile_dir.string()}});
  EXPECT_FALSE(again.ok());
  Client empty(fresh_dir("empty"));
  // A folder without an identity gives an error and leaves the importing Client signed out.
  auto nothing = dispatch_command(empty, "import_profile", {{"path", fresh_dir("none").string()}});
  EXPECT_FALSE(nothing.ok());
  EXPECT_FALSE(empty.account_state);
}

TEST(AccountCommands, AccountSummaryWithAndWithoutItsHomeserver) {
  // This test has a server of its own, because it stops it halfway through.
  TestHomeserver home("acct.test");
  ASSERT_TRUE(home.ok()) << home.error();
  Client client(fresh_dir("account"));
  ASSERT_TRUE(register_through_entry(client, home, "kim").ok());
  auto up = dispatch_command(client, "account", Json::object());
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ((*up)["recoverable"], true);
  EXPECT_EQ((*up)["backup"]["on"], false);
  EXPECT_TRUE((*up)["settings"].is_object());

  home.stop();
  auto down = dispatch_command(client, "account", Json::object());
  ASSERT_TRUE(down.ok()) << down.error().text();
  // With the server gone the command still succeeds. What can't be learned without it becomes
  // null, meaning unknown and not false, while backup and settings stay as they were.
  EXPECT_TRUE((*down)["recoverable"].is_null());
  EXPECT_EQ((*down)["backup"], (*up)["backup"]);
  EXPECT_EQ((*down)["settings"], (*up)["settings"]);
}

TEST(StreamCommands, InfoItemsAndSettingsOnAServer) {
  Servers s;
  ASSERT_TRUE(s.ok());
  Client client(fresh_dir("stream"));
  ASSERT_TRUE(register_through_entry(client, s.first, "jo").ok());
  const std::string id = client.account_state->id;

  auto info = dispatch_command(client, "stream_info", Json::object());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ((*info)["url"], "ws://" + s.first.api().substr(7) + "stream");
  EXPECT_EQ((*info)["token"], *client.account_state->session.token());
  EXPECT_EQ((*info)["account"], id);

  // No items were handed in, so there is no cursor to acknowledge, yet `updates` is still an array
  // that a caller can loop over.
  auto none = dispatch_command(client, "stream_items", {{"account", id}});
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ((*none)["ack"], nullptr);
  EXPECT_TRUE((*none)["updates"].is_array());
  // An item the strict reader refuses is skipped, and acknowledged with the
  // rest: it would never read better the next time.
  auto items = dispatch_command(
      client, "stream_items",
      {{"items",
        Json::array({{{"cursor", "41"}}, {{"cursor", "42"}}, {{"cursor", "43"}, {"x", 0.5}}})}});
  ASSERT_TRUE(items.ok()) << items.error().text();
  // The fraction in `x` is what makes the third item the refused one. The acknowledged cursor is
  // its 43, not the 42 before it.
  EXPECT_EQ((*items)["ack"], "43");

  auto synced = dispatch_command(client, "sync", Json::object());
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_TRUE(synced->is_array());

  // call_settings saves only when `direct` is a boolean; asked alone it says
  // whether the server relays calls (this one has no TURN relay).
  EXPECT_EQ(dispatch_command(client, "call_settings", {{"direct", "yes"}}).value(),
            (Json{{"direct", false}, {"relay", false}}));
  // A call that saves answers with the saved value alone; `relay` belongs to the asking form.
  EXPECT_EQ(dispatch_command(client, "call_settings", {{"direct", true}}).value(),
            (Json{{"direct", true}}));
  // Read back from the folder and not from the Client, which shows that the setting reached the
  // disk.
  auto loaded = load_profile_state(client.profile_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_TRUE(loaded->call_direct);
}

}  // namespace
}  // namespace lorvane
