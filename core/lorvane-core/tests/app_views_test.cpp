// The chat list and message views on an account state built in memory, with
// real MLS groups in its storage: the entries and their order, the rules of
// each key, and odd state (groups missing from the store, unreadable group
// records, nameless files, plain-http previews) shown as null, false or 0.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.h"
#include "app/views.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"

namespace lorvane {
namespace {

using json = nlohmann::json;

// The ids sort as amy, bob, cid, me, and the expected lists below count on that order. A new id
// between them would move entries.
const std::string kMe = "gv:me";
const std::string kAmy = "gv:amy";
const std::string kBob = "gv:bob";
const std::string kCid = "gv:cid";

// The views as the page reads them: the written text, parsed.
json list_of(const AccountState& a) { return json::parse(chat_list_text(a)); }

// Tests change the account through the helpers or directly, then read the views again. The views
// are written anew at each call, so a test can change one field and look at its effect at once.
class Views : public ::testing::Test {
 protected:
  // The three contacts get no chat here, so each shows as a bare peer entry until a test calls
  // direct_chat. Cid is still pending, which gives the tests a peer whose state keeps
  // needs_restart false. No server is started for the session's address.
  Views() {
    SigningKey device = SigningKey::generate();
    a_ = new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", kMe, "me", device,
                           new_mls_identity(kMe, device, std::nullopt).value());
    a_.peers[kAmy] = Contact{"amy", std::nullopt, ContactState::contact};
    a_.peers[kBob] = Contact{"bob", std::nullopt, ContactState::contact};
    a_.peers[kCid] = Contact{"cid", std::nullopt, ContactState::pending_in};
  }

  // The same store the list reads groups from, so a group changed through it shows in the next
  // view.
  MlsStorage& storage() { return *a_.mls_identity.storage; }

  // A group of this device with one more device for each account given
  // (an account named twice gets two devices).
  lv::Bytes make_group(const std::string& kind, const std::vector<std::string>& others,
                       std::vector<std::string> admins = {kMe}) {
    // A random id keeps the groups of one test apart, both in the store and as chat ids, which
    // group_chat derives from it.
    lv::Bytes gid = lv::random_bytes(32);
    GroupExtension ext;
    ext.kind = kind;
    ext.hub = "hub.test";
    ext.admins = std::move(admins);
    ext.since[kMe] = 0;
    EXPECT_TRUE(create_mls_group(a_.mls_identity, lv::view(gid), ext).ok());
    // Without others there is nothing to commit, and the group stays at this one device.
    if (others.empty()) return gid;
    std::vector<lv::Bytes> kps;
    // Each round makes a new signing key and identity, so naming an account twice adds two members
    // that share one account id. That is how the tests get more devices than people.
    for (const std::string& account : others) {
      SigningKey k = SigningKey::generate();
      MlsIdentity id = new_mls_identity(account, k, std::nullopt).value();
      kps.push_back(generate_key_package(id, 1, false).value().at(0));
    }
    // The commit is left pending by this call. Until it is merged, the stored group still has its
    // old members and the counts would be too low.
    auto commit = commit_device_changes(a_.mls_identity, lv::view(gid), kps, {}, std::nullopt);
    EXPECT_TRUE(commit.ok()) << commit.error().text();
    EXPECT_TRUE(merge_pending_commit(storage(), lv::view(gid)).ok());
    return gid;
  }

  // Replaces the group's record with other bytes, or drops it.
  void set_group_record(const lv::Bytes& gid, std::optional<std::string> data) {
    // Works on a loaded copy of the group: the extensions are changed, proposed, committed and
    // merged there, and the store sees nothing of it until store_mls_group at the end.
    mls::Group g = load_mls_group(storage(), lv::view(gid)).value();
    // A GroupContextExtensions proposal replaces the whole list, so the group's other extensions
    // are copied along. Proposing the changed one alone would drop the rest.
    mls::Extensions exts = g.context().extensions;
    // With data given this erases nothing, and without it just the group record goes.
    std::erase_if(exts, [&](const mls::Extension& e) {
      if (e.extension_type != kGroupExtensionType) return false;
      return !data.has_value();
    });
    // When data is empty the record was erased above, so no extension matches and the empty
    // optional is never dereferenced.
    for (mls::Extension& e : exts)
      if (e.extension_type == kGroupExtensionType) e.extension_data = lv::to_bytes(*data);
    mls::CommitOptions o;
    o.proposals.push_back(mls::GroupContextExtensions{exts});
    // These assertions leave the helper, not the test that called it: after a failure here the
    // test runs on with the group as it was stored before.
    ASSERT_TRUE(g.commit(o).ok());
    ASSERT_TRUE(g.merge_pending_commit().ok());
    ASSERT_TRUE(store_mls_group(storage(), g).ok());
  }

  // Returns the chat id, "g:" and the base64url of the group id, for use as a key into a_.chats. A
  // chat already under that id is replaced as a whole, messages included. The group itself need
  // not exist, which the tests use for groups missing from the store.
  std::string group_chat(const lv::Bytes& gid, std::string name = "") {
    std::string id = "g:" + lv::base64url_encode(gid);
    Chat c;
    c.kind = ChatKind::group;
    c.group = gid;
    c.name = std::move(name);
    a_.chats[id] = std::move(c);
    return id;
  }

  // Calling it again for the same peer keeps the chat's messages and flags but sets its group
  // anew, to none if no gid is given. Tests that loop over cases rely on getting the same chat
  // back.
  Chat& direct_chat(const std::string& peer, std::optional<lv::Bytes> gid = std::nullopt) {
    Chat& c = a_.chats["d:" + peer];
    c.peer = peer;
    c.group = std::move(gid);
    return c;
  }

  // Writes and parses the whole list for one entry, so two calls around a change show the state
  // before and after it. A missing chat is recorded as a failure and gives null, and the test goes
  // on from there.
  json entry(const std::string& chat) {
    for (const json& e : list_of(a_))
      if (e["chat"] == chat) return e;
    ADD_FAILURE() << "no entry " << chat;
    return nullptr;
  }

  json view_of(const StoredMessage& m) { return json::parse(message_view_text(a_, m)); }

  // Googletest builds a new fixture for each test, so changes made here don't carry over to the
  // next one.
  AccountState a_;
};

// Id and time are fixed so that expected texts can be written out in full. Messages made here
// therefore share one id; a test that needs another id sets it afterwards.
StoredMessage message_from(std::string from, std::string body, bool out = false) {
  StoredMessage m;
  m.id = "AAAAAAAAAAAAAAAAAAAAAA";
  m.from = std::move(from);
  m.body = std::move(body);
  m.out = out;
  m.ts = 1700000000;
  return m;
}

// ---- The list

TEST_F(Views, NothingToShow) {
  // A client with no account state gives an empty list, not an error.
  EXPECT_EQ(chat_list_text(Client("/nonexistent")), "[]");
  // Contacts without chats get entries too, so the fixture's three must go before the list is
  // empty.
  a_.peers.clear();
  EXPECT_EQ(chat_list_text(a_), "[]");
}

// Chats come first, sorted by id, so "d:" stands before "g:". The contacts that have no chat
// follow in the order of their ids. Bob has a chat and must not appear a second time among them.
TEST_F(Views, ChatsInIdOrderThenPeersWithoutAChat) {
  a_.peers["gv:dan"] = Contact{"dan", std::nullopt, ContactState::blocked};
  a_.peers["gv:eve"] = Contact{"eve", std::nullopt, ContactState::pending_out};
  direct_chat(kBob);
  lv::Bytes gid = make_group("group", {});
  std::string g = group_chat(gid, "Team");
  std::vector<std::string> order;
  for (const json& e : list_of(a_)) order.push_back(e["chat"]);
  EXPECT_EQ(order, (std::vector<std::string>{"d:gv:bob", g, "d:gv:amy", "d:gv:cid", "d:gv:dan",
                                             "d:gv:eve"}));
  // Without a chat, just an established contact such as amy asks for a restart. Pending in either
  // direction and blocked do not.
  for (auto [peer, restart] :
       {std::pair{kAmy, true}, {kCid, false}, {"gv:dan", false}, {"gv:eve", false}})
    EXPECT_EQ(entry("d:" + peer)["needs_restart"], restart) << peer;
}

// Amy has a different name in each place a name can come from, so the expected text shows which
// one goes where. Her entry has no chat behind it: the title is the stored handle although a
// nickname is set, "last" is null and there is no "unread" member at all.
TEST_F(Views, APeerEntryCarriesItsStoredHandle) {
  a_.account.nicknames[kAmy] = "Aunt Amy";
  a_.known_accounts[kAmy].handle = "amy-from-chain";
  a_.profiles[kAmy] = ProfileRecord{"Amy A.", "", {}, JsonValue::map(), "", 0, 7, ""};
  a_.runtime.contact_presence[kBob] = PeerPresence{"away", "lunch", 1700000001};
  EXPECT_EQ(
      entry("d:" + kAmy).dump(),
      R"({"ask_receipts":false,"chat":"d:gv:amy","chat_ready":false,"frozen":"","group":null,)"
      R"("handle":"amy","has_avatar":true,"kind":"direct","last":null,"left":false,)"
      R"("needs_restart":true,"nickname":"Aunt Amy","peer":"gv:amy","presence":null,)"
      R"("profile_name":"Amy A.","profile_v":7,"receipt_question":false,"send_receipts":null,)"
      R"("state":"contact","stuck":false,"title":"amy","topic":"","verified":null,"verifying":false})");
  // Presence as last received; none for an account never heard from.
  EXPECT_EQ(presence_text(a_.runtime.contact_presence, kBob),
            R"({"state":"away","status":"lunch","ts":1700000001})");
  // The entry and presence_text must give the same text for an account that was heard from.
  direct_chat(kBob);
  EXPECT_EQ(entry("d:" + kBob)["presence"].dump(),
            presence_text(a_.runtime.contact_presence, kBob));
  // For an account never heard from, presence_text gives no text at all, while the list entry
  // shows null in that place.
  EXPECT_FALSE(presence_text(a_.runtime.contact_presence, kAmy).has_value());
}

// With a chat behind it the entry gains "unread", and the nickname becomes the title, unlike the
// bare contact entry above.
TEST_F(Views, ADirectChatEntry) {
  lv::Bytes gid = make_group("direct", {kBob}, {kMe, kBob});
  Chat& c = direct_chat(kBob, gid);
  c.ask_receipts = true;
  c.send_receipts = false;
  // One message and seen at 1, so unread is 0.
  c.messages.push_back(message_from(kBob, "hi"));
  c.seen = 1;
  a_.account.nicknames[kBob] = "Bobby";
  a_.verified[kBob].changed = true;
  // A round stored under the chat's id is enough for "verifying"; its contents don't matter here.
  a_.rounds["d:" + kBob] = VerifyRound{};
  json e = entry("d:" + kBob);
  // Its group is a direct one, so no group object; it loads, so no restart.
  EXPECT_EQ(e["group"], nullptr);
  EXPECT_EQ(e["needs_restart"], false);
  // The last message is a whole object of its own and is checked in another test. Taking it out
  // keeps the expected text to the chat's own members.
  e.erase("last");
  EXPECT_EQ(
      e.dump(),
      R"({"ask_receipts":true,"chat":"d:gv:bob","chat_ready":true,"frozen":"","group":null,)"
      R"("handle":"bob","has_avatar":false,"kind":"direct","left":false,)"
      R"("needs_restart":false,"nickname":"Bobby","peer":"gv:bob","presence":null,)"
      R"("profile_name":null,"profile_v":0,"receipt_question":false,"send_receipts":false,)"
      R"("state":"contact","stuck":false,"title":"Bobby","topic":"","unread":0,"verified":"changed",)"
      R"("verifying":true})");
  // The record's presence means verified, and its flag tells "yes" from "changed". An account
  // without a record shows null, as amy does above.
  a_.verified[kBob].changed = false;
  EXPECT_EQ(entry("d:" + kBob)["verified"], "yes");
  a_.peers[kBob].state = ContactState::blocked;
  EXPECT_EQ(entry("d:" + kBob)["state"], "blocked");
  a_.peers.erase(kBob);  // not in the contact list: a contact, with the chain's handle
  a_.known_accounts[kBob].handle = "bob2";
  // With the nickname gone the title falls back to the handle, which now comes from the known
  // account since the contact is gone too.
  a_.account.nicknames.clear();
  e = entry("d:" + kBob);
  EXPECT_EQ(e["state"], "contact");
  EXPECT_EQ(e["handle"], "bob2");
  EXPECT_EQ(e["title"], "bob2");
}

// Bob joins with two devices, so the group has four members: mine, amy's and bob's two. The
// expected number of people is three.
TEST_F(Views, AGroupEntryCountsPeopleNotDevices) {
  lv::Bytes gid = make_group("group", {kAmy, kBob, kBob});
  std::string g = group_chat(gid, "Team");
  a_.chats[g].topic = "plans";
  json e = entry(g);
  EXPECT_EQ(e["group"].dump(),
            R"({"admin":true,"hub":"hub.test","hub_is_mine":false,"people":3,"successor":null})");
  EXPECT_EQ(e["title"], "Team");
  EXPECT_EQ(e["topic"], "plans");
  EXPECT_EQ(e["kind"], "group");
  EXPECT_EQ(e["handle"], nullptr);
  EXPECT_EQ(e["state"], "contact");
  EXPECT_EQ(e["peer"], nullptr);

  // Here amy is the sole admin, so "admin" turns false though this account created the group.
  // Making the hub's server our own turns "hub_is_mine" true in the same step. The chat has no
  // name, which gives the title "Group chat".
  lv::Bytes mine = make_group("group", {kAmy}, {kAmy});
  a_.server = "hub.test";
  e = entry(group_chat(mine));
  EXPECT_EQ(e["group"].dump(),
            R"({"admin":false,"hub":"hub.test","hub_is_mine":true,"people":2,"successor":null})");
  EXPECT_EQ(e["title"], "Group chat");
}

// The list keeps what it read of each group between calls; a change to the
// stored group shows at the next call all the same.
TEST_F(Views, AGroupChangedSinceTheLastListShowsAsItIsNow) {
  lv::Bytes gid = make_group("group", {kAmy});
  std::string g = group_chat(gid, "Team");
  EXPECT_EQ(entry(g)["group"]["people"], 2);
  // Asked twice with no change between, so the second answer may come from what the list kept and
  // must equal the first.
  EXPECT_EQ(entry(g)["group"]["people"], 2);

  // One more account's device joins.
  SigningKey k = SigningKey::generate();
  MlsIdentity bob = new_mls_identity(kBob, k, std::nullopt).value();
  std::vector<lv::Bytes> kps = {generate_key_package(bob, 1, false).value().at(0)};
  // Adds bob's device straight through the commit functions, the way a membership change reaches
  // the store, without telling the list. It goes from me and amy to three people.
  ASSERT_TRUE(commit_device_changes(a_.mls_identity, lv::view(gid), kps, {}, std::nullopt).ok());
  ASSERT_TRUE(merge_pending_commit(storage(), lv::view(gid)).ok());
  EXPECT_EQ(entry(g)["group"]["people"], 3);

  // The record changes, then stops reading.
  set_group_record(gid, R"({"admins":[],"hub":"elsewhere.test","kind":"group","since":{}})");
  // The new record names no admins and another hub, so both members must follow it and not what
  // was kept from the last list.
  json e = entry(g);
  EXPECT_EQ(e["group"]["hub"], "elsewhere.test");
  EXPECT_EQ(e["group"]["admin"], false);
  // A record that stops reading must not leave the earlier details standing: the group becomes
  // null and the entry asks for a restart.
  set_group_record(gid, "not json");
  e = entry(g);
  EXPECT_EQ(e["group"], nullptr);
  EXPECT_EQ(e["needs_restart"], true);

  // Dropped from the store (a whole new snapshot of it).
  lv::Bytes other = make_group("group", {kAmy});
  std::string o = group_chat(other);
  EXPECT_TRUE(entry(o)["group"].is_object());
  // Swapping the whole store bypasses any change to a single group. The group must vanish from the
  // list when the store is emptied and come back, with its two people, once the saved entries are
  // put in again.
  MlsStorage::Map entries = storage().snapshot();
  storage().replace({});
  e = entry(o);
  EXPECT_EQ(e["group"], nullptr);
  EXPECT_EQ(e["needs_restart"], true);
  storage().replace(entries);
  EXPECT_EQ(entry(o)["group"]["people"], 2);
}

// Two accounts of one process may hold a group of the same id, each its own
// state of it: each list shows its own.
TEST_F(Views, TwoAccountsHoldingOneGroupIdEachSeeTheirOwn) {
  // Both states hold the same group id but differ in hub and number of people, so details kept by
  // group id alone would show up in the wrong list.
  lv::Bytes gid = make_group("group", {kAmy});
  std::string g = group_chat(gid);
  SigningKey device = SigningKey::generate();
  AccountState other =
      new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", kBob, "bob", device,
                        new_mls_identity(kBob, device, std::nullopt).value());
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = "other.test";
  ext.admins = {kBob};
  ext.since[kBob] = 0;
  ASSERT_TRUE(create_mls_group(other.mls_identity, lv::view(gid), ext).ok());
  Chat c;
  c.kind = ChatKind::group;
  c.group = gid;
  other.chats[g] = c;

  // The two lists are read in turn, twice. In the second round each is written after the other
  // account's, when both have already read their group once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(entry(g)["group"].dump(),
              R"({"admin":true,"hub":"hub.test","hub_is_mine":false,"people":2,"successor":null})");
    // The other account has no contacts and one chat, so the first entry is its group.
    json theirs = list_of(other).at(0);
    EXPECT_EQ(
        theirs["group"].dump(),
        R"({"admin":true,"hub":"other.test","hub_is_mine":false,"people":1,"successor":null})");
  }
}

// The group object is null in all these cases; the other two flags differ. "chat_ready" follows
// whether the chat names a group, even one that can't be loaded. "needs_restart" is true for a
// group chat whose group doesn't load, but for a direct chat it also takes a peer who is an
// established contact.
TEST_F(Views, OddGroupsShowNullAndAskForARestart) {
  lv::Bytes garbled = make_group("group", {kAmy});
  set_group_record(garbled, "not json");
  lv::Bytes bare = make_group("group", {kAmy});
  set_group_record(bare, std::nullopt);
  lv::Bytes stranger = make_group("group", {kAmy});
  // Valid JSON with all the usual members and one unknown one. The extra member alone makes the
  // record unreadable.
  set_group_record(stranger, R"({"admins":[],"hub":"h","kind":"group","since":{},"extra":1})");

  struct Case {
    std::string name;
    std::string chat;
    bool ready;
    bool restart;
  };
  std::vector<Case> cases = {
      {"not in the store", group_chat(lv::random_bytes(32)), true, true},
      {"record not JSON", group_chat(garbled), true, true},
      {"no record", group_chat(bare), true, true},
      {"record refused", group_chat(stranger), true, true},
  };
  Chat no_group;
  no_group.kind = ChatKind::group;
  a_.chats["g:none"] = no_group;
  cases.push_back({"group chat without a group", "g:none", false, true});
  direct_chat(kAmy, lv::random_bytes(32));
  cases.push_back({"contact's group missing", "d:" + kAmy, true, true});
  // The same missing group as amy's above, but cid is pending, so no restart is asked for.
  direct_chat(kCid, lv::random_bytes(32));
  cases.push_back({"pending peer's group missing", "d:" + kCid, true, false});
  direct_chat(kBob);
  cases.push_back({"contact without a group", "d:" + kBob, false, true});
  // This peer is in no contact list, so it counts like a pending one: not ready and no restart.
  direct_chat("gv:zed");
  cases.push_back({"peer not in the list", "d:gv:zed", false, false});

  for (const Case& c : cases) {
    json e = entry(c.chat);
    EXPECT_EQ(e["group"], nullptr) << c.name;
    EXPECT_EQ(e["chat_ready"], c.ready) << c.name;
    EXPECT_EQ(e["needs_restart"], c.restart) << c.name;
  }
}

TEST_F(Views, UnreadCountsOnlyOthersMessagesPastSeen) {
  Chat& c = direct_chat(kBob);
  c.messages.push_back(message_from(kBob, "1"));
  c.messages.push_back(message_from(kMe, "2", true));
  StoredMessage sys = message_from("", "note");
  sys.system = true;
  c.messages.push_back(sys);
  StoredMessage gone = message_from(kBob, "");
  gone.deleted = true;
  c.messages.push_back(gone);
  c.messages.push_back(message_from(kBob, "5"));
  // "seen" counts messages from the start of the chat, of any kind. Of the five, the first and the
  // last count as unread. Seen at 0 gives 2; seen at 1 or 4 leaves the last one; at 5 nothing is
  // left, and 9, past the end, must give 0 too.
  for (auto [seen, unread] : {std::pair<uint64_t, int>{0, 2}, {1, 1}, {4, 1}, {5, 0}, {9, 0}}) {
    a_.chats["d:" + kBob].seen = seen;
    EXPECT_EQ(entry("d:" + kBob)["unread"], unread) << seen;
  }
}

// The question shows when someone else has asked for a receipt and this chat has no decision yet.
// Messages are added with push_message here, not straight into the vector.
TEST_F(Views, TheReceiptQuestion) {
  Chat& c = direct_chat(kBob);
  StoredMessage asked_out = message_from(kMe, "mine", true);
  asked_out.ask_receipt = true;
  push_message(c, asked_out);
  push_message(c, message_from(kBob, "plain"));
  EXPECT_EQ(entry("d:" + kBob)["receipt_question"], false);  // only our own asked
  StoredMessage asked = message_from(kBob, "read me?");
  asked.ask_receipt = true;
  push_message(a_.chats["d:" + kBob], asked);
  // Later messages that ask for nothing don't take the question away, so looking at the newest
  // message alone would not do.
  for (int i = 0; i < 3; ++i) push_message(a_.chats["d:" + kBob], message_from(kBob, "later"));
  EXPECT_EQ(entry("d:" + kBob)["receipt_question"], true);
  // Either answer settles the question. A stored false is a decision, not the same as no value.
  for (bool decided : {true, false}) {
    a_.chats["d:" + kBob].send_receipts = decided;
    EXPECT_EQ(entry("d:" + kBob)["receipt_question"], false);
    EXPECT_EQ(entry("d:" + kBob)["send_receipts"], decided);
  }

  // A chat read back from its stored record knows it as well.
  a_.chats["d:" + kBob].send_receipts.reset();
  // Writes the chat to its record and reads it back with no decision set. The question must
  // survive this, or it would be lost at the next start.
  Chat stored = read_chat_record(chat_record_json(a_.chats["d:" + kBob]));
  EXPECT_TRUE(stored.receipt_asked.value);
  a_.chats["d:" + kBob] = std::move(stored);
  EXPECT_EQ(entry("d:" + kBob)["receipt_question"], true);
  // Indexing creates an empty chat for amy, so this is the counterpart: a record in which nobody
  // asked.
  Chat plain = read_chat_record(chat_record_json(a_.chats["d:" + kAmy]));
  EXPECT_FALSE(plain.receipt_asked.value);
}

TEST_F(Views, StuckAfterAnHourFailingOrADayUndecided) {
  // Read once, while the view reads the clock later, so ages can only grow during the run. The
  // cases that must not be stuck therefore stay a minute short: 3539 seconds of failing and 86340
  // of being undecided. The ones exactly on the limit, 3600 and 86400, are already stuck. A time
  // of 0 means it isn't happening.
  uint64_t now = server_now();
  struct Case {
    std::string frozen;
    uint64_t fail_since, undecided_since;
    bool stuck;
  } cases[] = {
      {"", 0, 0, false},
      {"", now - 3599 + 60, 0, false},  // a minute of slack for a slow run
      {"", now - 3600, 0, true},
      {"", 0, now - 86400 + 60, false},
      {"", 0, now - 86400, true},
      {"a rule was broken", 0, 0, true},
  };
  // The same chat is used for all cases, so each of the three fields is set every time and nothing
  // stays over from the case before.
  for (const Case& c : cases) {
    Chat& chat = direct_chat(kBob);
    chat.frozen = c.frozen;
    chat.fail_since = c.fail_since;
    chat.undecided_since = c.undecided_since;
    json e = entry("d:" + kBob);
    EXPECT_EQ(e["stuck"], c.stuck) << c.fail_since << " " << c.undecided_since;
    EXPECT_EQ(e["frozen"], c.frozen);
  }
  // A chat that is still on its way out already shows as left.
  a_.chats["d:" + kBob].leaving = true;
  EXPECT_EQ(entry("d:" + kBob)["left"], true);
}

TEST_F(Views, PicturesAndProfilesGiveTheAvatarAndItsVersion) {
  std::string g = group_chat(make_group("group", {}));
  a_.chats[g].picture = ChatPicture{"image/png", lv::to_bytes("one")};
  json e = entry(g);
  lv::Bytes d = lv::sha256(lv::to_bytes("one"));
  // The version of a picture is the first four bytes of its SHA-256, highest byte first. The first
  // byte is widened before the shift because moving a value of 128 or more up 24 bits doesn't fit
  // a signed int.
  uint64_t v = (uint64_t{d[0]} << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  EXPECT_EQ(e["has_avatar"], true);
  EXPECT_EQ(e["profile_v"], v);
  // Other bytes under the same chat must give another version, since nothing else in the entry
  // tells the two pictures apart.
  a_.chats[g].picture->bytes = lv::to_bytes("two");
  EXPECT_NE(entry(g)["profile_v"], v);

  direct_chat(kBob);
  // A profile without a picture still has its version, so "profile_v" is 12 while "has_avatar" is
  // false.
  a_.profiles[kBob] = ProfileRecord{"", "", {}, std::nullopt, "", 0, 12, ""};
  e = entry("d:" + kBob);
  EXPECT_EQ(e["has_avatar"], false);
  EXPECT_EQ(e["profile_v"], 12);
  EXPECT_EQ(e["profile_name"], nullptr);  // an empty name is none
}

// The old group has me, amy, bob and cid; the new one me and bob. That leaves amy and cid as
// missing. The admins go from me and amy to bob and me, so they count as changed. Accounts are
// given by handle, not by id.
TEST_F(Views, ASuccessorShowsWhoIsMissingAndTheNewAdmins) {
  lv::Bytes old_gid = make_group("group", {kAmy, kBob, kCid}, {kMe, kAmy});
  lv::Bytes new_gid = make_group("group", {kBob}, {kBob, kMe});
  std::string old_chat = group_chat(old_gid, "Old");
  std::string new_chat = group_chat(new_gid, "New");
  a_.chats[old_chat].successor = {new_chat, kBob};
  auto d = group_list_details(a_, old_chat);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(entry(old_chat)["group"]["successor"].dump(),
            R"({"admins":["bob","me"],"admins_changed":true,"by":"bob","chat":")" + new_chat +
                R"(","missing":["amy","cid"]})");

  // Same admins in another order are no change.
  lv::Bytes same = make_group("group", {kAmy}, {kAmy, kMe});
  // The new group holds me and amy, so this time bob and cid are missing. Me as the one who named
  // the successor shows as this account's own handle.
  std::string same_chat = group_chat(same);
  a_.chats[old_chat].successor = {same_chat, kMe};
  d = group_list_details(a_, old_chat);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->admins_changed);
  EXPECT_EQ(d->missing, (std::vector<std::string>{"bob", "cid"}));
  EXPECT_EQ(d->by, "me");

  // Nothing to show at the first thing that doesn't load.
  Chat lost;
  lost.kind = ChatKind::group;
  lost.group = lv::random_bytes(32);
  a_.chats["g:lost"] = lost;
  lv::Bytes broken = make_group("group", {});
  set_group_record(broken, "[]");
  std::string broken_chat = group_chat(broken);
  // Three ways for the successor not to load: no such chat, a chat whose group isn't in the store,
  // and a group whose record doesn't read. In each the old chat's own group object stays and just
  // its successor is null.
  for (std::string target : {std::string("g:nowhere"), std::string("g:lost"), broken_chat}) {
    a_.chats[old_chat].successor = {target, kBob};
    EXPECT_FALSE(group_list_details(a_, old_chat).has_value()) << target;
    EXPECT_EQ(entry(old_chat)["group"]["successor"], nullptr) << target;
  }
  EXPECT_FALSE(group_list_details(a_, "g:unknown").has_value());
  EXPECT_FALSE(group_list_details(a_, new_chat).has_value());  // no successor
}

// ---- Messages

TEST_F(Views, AMessageObject) {
  // The body contains the preview's link, without which the preview would not show.
  StoredMessage m = message_from(kBob, "see https://a.example/x and more");
  m.edited = true;
  m.ask_receipt = true;
  MessageExtras& x = m.extras.change();
  x.reply = "BBBBBBBBBBBBBBBBBBBBBB";
  x.read_by = {kMe, kAmy};
  x.reactions["\xF0\x9F\x91\x8D"] = {kBob, kMe};
  // An emoji that nobody holds any more still gets an entry, with a count of 0.
  x.reactions["x"] = {};
  x.add_who = kCid;
  x.add_state = "open";
  // The view gives the last part of the path as the name.
  x.files.push_back(json_object({{"name", json_text("dir/report.pdf")},
                                 {"mime", json_text("application/pdf")},
                                 {"size", json_uint(1234)}}));
  // Having an "image" member is what counts, so null still gives true. The missing description
  // becomes an empty text, and the line break in the title a space.
  x.previews.push_back(json_object({{"url", json_text("https://a.example/x")},
                                    {"title", json_text("A\ntitle")},
                                    {"image", JsonValue::null()}}));
  EXPECT_EQ(
      message_view_text(a_, m),
      R"({"add_state":"open","add_who":"cid","asked_receipt":true,)"
      R"("body":"see https://a.example/x and more","deleted":false,"edited":true,)"
      R"("files":[{"index":0,"mime":"application/pdf","name":"report.pdf","size":1234}],)"
      R"("from":"gv:bob","from_handle":"bob","id":"AAAAAAAAAAAAAAAAAAAAAA","outgoing":false,)"
      R"("previews":[{"desc":"","image":true,"index":0,"title":"A title","url":"https://a.example/x"}],)"
      R"("reactions":[{"count":0,"emoji":"x","mine":false,"who":[]},)"
      "{\"count\":2,\"emoji\":\"\xF0\x9F\x91\x8D\",\"mine\":true,\"who\":[\"bob\",\"me\"]}],"
      R"("read_by":["amy","me"],"reply":"BBBBBBBBBBBBBBBBBBBBBB","reportable":true,)"
      R"("system":false,"ts":1700000000,"unsupported":false})");
  json v = view_of(m);
  EXPECT_EQ(v["reactions"][1]["emoji"], "\xF0\x9F\x91\x8D");
  EXPECT_EQ(v["reactions"][0]["emoji"], "x");  // byte order of the emoji texts
  EXPECT_EQ(v["reactions"][1]["who"], json::array({"bob", "me"}));
  EXPECT_EQ(v["add_who"], "cid");
  EXPECT_EQ(v["read_by"], json::array({"amy", "me"}));
  // A new member of the message object has to be added both here and to the text above.
  EXPECT_EQ(v.size(), 19u);
}

// The first case is reportable, and each of the others breaks one condition: no id, no sender,
// sent by this account, a system message, or deleted.
TEST_F(Views, WhatMayBeReported) {
  struct Case {
    std::string id, from;
    bool out, system, deleted, reportable;
  } cases[] = {
      {"i", "gv:bob", false, false, false, true}, {"", "gv:bob", false, false, false, false},
      {"i", "", false, false, false, false},      {"i", "gv:bob", true, false, false, false},
      {"i", "gv:bob", false, true, false, false}, {"i", "gv:bob", false, false, true, false},
  };
  for (const Case& c : cases) {
    StoredMessage m = message_from(c.from, "x", c.out);
    m.id = c.id;
    m.system = c.system;
    m.deleted = c.deleted;
    json v = view_of(m);
    EXPECT_EQ(v["reportable"], c.reportable) << c.id << "/" << c.from;
    if (c.from.empty()) {
      // A message without a sender has an empty handle, whereas "add_who" below is null when there
      // is none.
      EXPECT_EQ(v["from_handle"], "");
    }
  }
  EXPECT_EQ(view_of(message_from("", "x"))["add_who"], nullptr);
}

// A name keeps what follows the last slash or backslash, loses leading dots, outer blanks, control
// characters and hidden marks, and is cut at 200 characters. If nothing remains it becomes "file".
// Members of the wrong type count as missing.
TEST_F(Views, FileRecordsShowCleanNamesAndSafeSizes) {
  struct Case {
    JsonValue record;
    std::string name, mime;
    uint64_t size;
  };
  std::vector<Case> cases;
  cases.push_back({json_object({}), "file", "", 0});
  // A record that isn't an object still gets a row with default values, so the index of the files
  // after it doesn't shift.
  cases.push_back({JsonValue::text("not an object"), "file", "", 0});
  cases.push_back({json_object({{"name", json_text("a/b\\c.txt")}}), "c.txt", "", 0});
  cases.push_back({json_object({{"name", json_text("dir/")}}), "file", "", 0});
  cases.push_back({json_object({{"name", json_text("...")}}), "file", "", 0});
  cases.push_back({json_object({{"name", json_text(" ..hidden \t")}}), "hidden", "", 0});
  // The name starts with the right-to-left override, which would make "gnp.exe" look like
  // "exe.png" on screen. The mark and the control character at the end are both dropped.
  cases.push_back(
      {json_object({{"name", json_text("\xE2\x80\xAEgnp.exe\x01")}}), "gnp.exe", "", 0});
  cases.push_back({json_object({{"name", JsonValue::integer(5)},
                                {"mime", JsonValue::integer(1)},
                                {"size", JsonValue::integer(-5)}}),
                   "file", "", 0});
  // A size given as text is not converted; it shows as 0, like the negative one above.
  cases.push_back({json_object({{"size", json_text("12")}, {"mime", json_text("text/plain")}}),
                   "file", "text/plain", 0});
  cases.push_back(
      {json_object({{"name", json_text(std::string(300, 'x'))}}), std::string(200, 'x'), "", 0});
  StoredMessage m = message_from(kBob, "");
  // The records are copied because the cases are still needed for the comparison below.
  for (const Case& c : cases) m.extras.change().files.push_back(clone_json_value(c.record));
  json files = view_of(m)["files"];
  ASSERT_EQ(files.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(files[i]["index"], i);
    EXPECT_EQ(files[i]["name"], cases[i].name) << i;
    EXPECT_EQ(files[i]["mime"], cases[i].mime) << i;
    EXPECT_EQ(files[i]["size"], cases[i].size) << i;
  }
  // A long name is cut at characters, not bytes.
  EXPECT_EQ(read_attachment(json_object({{"name", json_text(std::string(250, 'a') + "\xC3\xA9")}})),
            std::string(200, 'a'));
  std::string accents;
  // Each of the 210 characters takes two bytes. Cut at 200 characters that makes 400 bytes; a cut
  // at 200 bytes would leave half of them.
  for (int i = 0; i < 210; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(read_attachment(json_object({{"name", json_text(accents)}})).size(), 400u);
}

TEST_F(Views, OnlyHttpsPreviewsFoundInTheBodyShow) {
  StoredMessage m =
      message_from(kBob, "https://ok.example/1 http://plain.example https://ok.example/2");
  std::vector<JsonValue>& previews = m.extras.change().previews;
  // This link is in the body, so the plain http scheme alone keeps it out.
  previews.push_back(json_object({{"url", json_text("http://plain.example")}}));
  previews.push_back(
      json_object({{"url", json_text("https://ok.example/1")}, {"desc", json_text("d")}}));
  previews.push_back(json_object({{"url", json_text("https://elsewhere.example")}}));
  previews.push_back(JsonValue::text("https://ok.example/2"));
  // Also a piece of the body's text, but too short to be an https link.
  previews.push_back(json_object({{"url", json_text("https:/")}}));
  previews.push_back(json_object({{"url", json_text("HTTPS://ok.example/2")}}));
  previews.push_back(json_object({{"url", JsonValue::integer(1)}}));
  // A usable link with odd companions: the title isn't text and becomes empty, while any "image"
  // member, even an empty object, counts as an image.
  previews.push_back(json_object({{"url", json_text("https://ok.example/2")},
                                  {"title", JsonValue::integer(3)},
                                  {"image", json_object({})}}));
  // "index" is the place in the stored list, not among the previews shown, so the second one here
  // has 7 and not 1.
  json p = view_of(m)["previews"];
  EXPECT_EQ(p.dump(),
            R"([{"desc":"d","image":false,"index":1,"title":"","url":"https://ok.example/1"},)"
            R"({"desc":"","image":true,"index":7,"title":"","url":"https://ok.example/2"}])");
  // Deleting hides the previews even though the records are still in the message.
  m.deleted = true;
  EXPECT_EQ(view_of(m)["previews"], json::array());
}

// Blanks of any kind between words become one space, and control characters, hidden marks and
// broken bytes vanish. The limit counts characters, with the ellipsis as one of them: 200 letters
// stay as they are, 201 become 199 and an ellipsis, and a limit of 1 leaves the ellipsis alone.
TEST(SanitizeLine, Table) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"two\n\twords", 200, "two words"},
      {"  lead and trail  ", 200, "lead and trail"},
      {"a \xE2\x80\x8E b", 200, "a  b"},  // a word of one hidden mark leaves its space
      {"a\xE2\x80\xAE"
       "b\x7F"
       "c",
       200, "abc"},
      {"a\xC2\x85"
       "b\xE3\x80\x80"
       "c",
       200, "a b c"},  // NEL and ideographic space split
      {std::string(200, 'x'), 200, std::string(200, 'x')},
      {std::string(201, 'x'), 200, std::string(199, 'x') + "\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xE2\x80\xA6"},
      {"abc", 1, "\xE2\x80\xA6"},
      {"bad \xFF utf8", 200, "bad  utf8"},
      {"", 200, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_line(c.in, c.limit), c.out) << c.in;
}

TEST_F(Views, TheLastMessageIsTheChatsNewest) {
  Chat& c = direct_chat(kBob);
  c.messages.push_back(message_from(kBob, "old"));
  c.messages.push_back(message_from(kMe, "new", true));
  json e = entry("d:" + kBob);
  // The list and the message view must write a message alike, so the page can treat "last" as any
  // other message.
  EXPECT_EQ(e["last"], view_of(c.messages.back()));
  EXPECT_EQ(e["last"]["body"], "new");
}

// ---- The written replies

std::string bridge_text(const json& j) {
  // Compact output with characters beyond ASCII left as they are. The replace handler puts U+FFFD
  // for broken UTF-8, where nlohmann's default would throw on kOdd.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Texts on the edges of the writer's rules: escapes, controls, characters of
// two to four bytes, hidden marks, and bytes that aren't UTF-8.
const std::string kOdd = std::string("q\"b\\s\x00\x01\x1f\x7f\n\t", 11) +
                         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8D\xE2\x80\xAE\xFF\xC0\xAF\xE2\x82";

// The written texts are what the bridge writes of the same views held as
// values, byte for byte (members in key order, text escaped and mended as
// nlohmann writes it), on state that reaches every member and every rule of
// the writer.
TEST_F(Views, TheTextsAreWhatTheBridgeWritesOfTheValues) {
  // The largest value a uint64_t holds. It comes through unchanged only if the writer treats it as
  // unsigned and never as a signed number or a double.
  constexpr uint64_t kBig = std::numeric_limits<uint64_t>::max();
  a_.peers["gv:dan"] = Contact{"dan" + kOdd, std::nullopt, ContactState::blocked};
  a_.peers["gv:eve"] = Contact{"eve", std::nullopt, ContactState::pending_out};
  a_.account.nicknames[kAmy] = "Aunt " + kOdd;
  a_.profiles[kAmy] = ProfileRecord{"Amy " + kOdd, "", {}, JsonValue::map(), "", 0, kBig, ""};
  a_.profiles["gv:dan"] = ProfileRecord{"", "", {}, std::nullopt, "", 0, 3, ""};
  a_.runtime.contact_presence[kAmy] = PeerPresence{"away", kOdd, kBig};
  // No time here and a time of 0 for eve below, so the writer has to tell a missing value from a
  // zero.
  a_.runtime.contact_presence[kBob] = PeerPresence{"online", "", std::nullopt};
  a_.runtime.contact_presence["gv:eve"] = PeerPresence{"busy", "x", 0};
  a_.verified[kAmy].changed = false;
  a_.verified[kBob].changed = true;

  // A direct chat holding every kind of message.
  Chat& amy = direct_chat(kAmy, make_group("direct", {kAmy}, {kMe, kAmy}));
  amy.ask_receipts = true;
  amy.send_receipts = true;
  // The link is in the body so that the first preview added below shows; kOdd after it brings the
  // escapes and broken bytes into the body.
  StoredMessage rich = message_from(kAmy, "see https://a.example/x " + kOdd);
  rich.edited = rich.ask_receipt = rich.unsupported = true;
  rich.ts = kBig;
  MessageExtras& x = rich.extras.change();
  x.reply = kOdd;
  // The last reader is neither a contact nor a known account, so a handle has to be found for an
  // id without one.
  x.read_by = {kMe, kAmy, "gv:nobody"};
  x.reactions["\xF0\x9F\x91\x8D"] = {kBob, kMe};
  x.reactions[kOdd] = {};
  x.add_who = kCid;
  x.add_state = "open";
  x.files.push_back(json_object({{"name", json_text("dir/" + kOdd)},
                                 {"mime", json_text(kOdd)},
                                 {"size", JsonValue::integer(kJsonMaxInteger)}}));
  x.files.push_back(json_object({{"size", JsonValue::integer(-1)}}));
  x.files.push_back(JsonValue::text("not a record"));
  x.previews.push_back(json_object({{"url", json_text("https://a.example/x")},
                                    {"title", json_text(kOdd)},
                                    {"desc", json_text(std::string(500, 'd'))},
                                    {"image", JsonValue::null()}}));
  x.previews.push_back(json_object({{"url", json_text("http://a.example/x")}}));
  push_message(amy, rich);
  StoredMessage sys = message_from("", kOdd);
  sys.system = true;
  sys.ts = 0;
  push_message(amy, sys);
  StoredMessage gone = message_from(kAmy, "");
  gone.deleted = true;
  // The deleted message still carries preview records, which must come out as an empty list.
  gone.extras.change().previews = clone_json_values(rich.previews());
  push_message(amy, gone);
  StoredMessage mine = message_from(kMe, "mine", true);
  mine.id = "";
  push_message(amy, mine);
  // The full message goes in again as the newest, so that the chat's "last" holds it as well. With
  // seen at 1, it is the one unread message: those between are a system note, a deleted one and
  // our own.
  push_message(amy, rich);
  amy.seen = 1;

  // Groups: one with a successor that left people out, one of mine with a
  // picture, one that doesn't load.
  lv::Bytes old_gid = make_group("group", {kAmy, kBob, kCid}, {kMe, kAmy});
  std::string old_chat = group_chat(old_gid, "Old " + kOdd);
  std::string new_chat = group_chat(make_group("group", {kBob}, {kBob, kMe}), "New");
  a_.chats[old_chat].successor = {new_chat, kBob};
  a_.chats[old_chat].topic = kOdd;
  a_.chats[old_chat].left = true;
  a_.chats[old_chat].messages.push_back(sys);
  // The groups made by the fixture name this hub, so from here on they all show "hub_is_mine" as
  // true.
  a_.server = "hub.test";
  std::string pictured = group_chat(make_group("group", {kAmy}, {kAmy}));
  a_.chats[pictured].picture = ChatPicture{"image/png", lv::to_bytes("png")};
  a_.chats[pictured].leaving = true;
  a_.chats[pictured].frozen = kOdd;
  a_.rounds[pictured] = VerifyRound{};
  // Names a group that was never created, which gives an entry with a null group in the middle of
  // loaded ones.
  group_chat(lv::random_bytes(32), "Lost");

  // Direct chats in odd states.
  Chat& bob = direct_chat(kBob);
  bob.send_receipts = false;
  // One second after the epoch is far more than an hour ago, so the chat shows as stuck.
  bob.fail_since = 1;
  bob.messages.push_back(mine);
  direct_chat(kCid, lv::random_bytes(32)).undecided_since = 1;
  direct_chat("gv:zed").messages.push_back(gone);

  std::string list = chat_list_text(a_);
  json read = json::parse(list);
  // Four direct chats, four groups, and dan and eve as contacts without a chat.
  ASSERT_EQ(read.size(), 10u);
  // Parsing sorts the members by key and undoes the escapes, and writing puts them back nlohmann's
  // way. The texts match only if the list had the same order, escapes, spacing and number forms to
  // begin with.
  EXPECT_EQ(list, bridge_text(read));
  // The odd text as nlohmann writes it on its own, without its quotes.
  const std::string odd = bridge_text(json(kOdd));
  // The comparison above would also pass if characters had been lost before writing. This one
  // looks for the odd text in full, without the quotes around it since it also stands inside
  // longer texts.
  EXPECT_NE(list.find(odd.substr(1, odd.size() - 2)), std::string::npos);

  // The message objects, alone and as the two history replies.
  json views = json::array();
  for (const StoredMessage& m : amy.messages) {
    std::string text = message_view_text(a_, m);
    // The parsed messages are collected here as the expected content of the two history replies
    // below.
    views.push_back(json::parse(text));
    EXPECT_EQ(text, bridge_text(views.back()));
  }
  EXPECT_EQ(message_list_text(a_, amy.messages), bridge_text(views));
  EXPECT_EQ(message_list_text(a_, {}), "[]");
  // Start and total are written as they are passed in, not worked out from the messages, so values
  // that don't fit the list will do.
  EXPECT_EQ(message_page_text(a_, amy.messages, 7, kBig),
            bridge_text(json{{"messages", views}, {"start", 7}, {"total", kBig}}));

  for (const std::string& peer : {kAmy, kBob, kCid}) {
    // Stays as this text if the entry isn't found, which matches no presence and so fails the
    // comparison. Cid was never heard from and covers the case where no text stands for null.
    json shown = "no entry";
    for (const json& e : read)
      if (e["chat"] == "d:" + peer) shown = e["presence"];
    EXPECT_EQ(presence_text(a_.runtime.contact_presence, peer).value_or("null"), bridge_text(shown))
        << peer;
  }
}

}  // namespace
}  // namespace lorvane
