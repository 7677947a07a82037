// Two federated loopback homeservers and real accounts on each: registering,
// signing in and key packages; chain alerts and contact requests judged by
// the chains the homes serve; a group that gains and loses a second device
// of one account; commits that need the hub's receipt; a commit that breaks
// the group rules; a forged Welcome into a live group; catching up on missed
// commits; acknowledging only what is saved (across a crash); a gap that
// makes a device rejoin; stream items against polling; the message commands
// of the command table between the two servers, in a group chat and in a
// direct chat made by an invite and its accept, with typing and presence
// over an open stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/account_keys.h"
#include "client/contacts.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "groups_fixture.h"
#include "json.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "support/federated_people.h"
#include "support/homeserver.h"
#include "support/session_fake_server.h"
#include "support/stream_client.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;

using testing::add_person;
using testing::append_own_entry;
using testing::bodies;
using testing::describe;
using testing::fresh_dir;
using testing::make_contacts;
using testing::Person;
using testing::poll;
using testing::register_at;
using testing::second_device;
using testing::text_of;

lv::Bytes create_group(Person& p) {
  lv::Bytes gid = testing::make_hub_group(p.st(), "Group").id;
  EXPECT_TRUE(save_profile_state(p.st()).ok());
  return gid;
}

std::string chat_of(const lv::Bytes& gid) { return "g:" + lv::base64url_encode(gid); }

void send_text(Person& p, const lv::Bytes& gid, const std::string& text) {
  JsonValue content = json_object({{"t", json_text("text")},
                                   {"id", JsonValue::bytes(lv::random_bytes(16))},
                                   {"ts", json_uint(server_now())},
                                   {"body", json_text(text)}});
  auto sent = send_app_message(p.st(), gid, content);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
}

std::set<Key32> devices_in(const AccountState& a, const lv::Bytes& gid, const std::string& who) {
  std::set<Key32> out;
  const std::vector<MemberDevice> members =
      list_group_members(*a.mls_identity.storage, gid).value();
  for (const MemberDevice& m : members) {
    if (m.account_id == who) out.insert(m.device_key);
  }
  return out;
}

size_t messages_in(const AccountState& a, const lv::Bytes& gid) {
  const Chat* chat = find_chat(a.chats, chat_of(gid));
  if (!chat) return 0;
  return std::count_if(chat->messages.begin(), chat->messages.end(),
                       [](const StoredMessage& m) { return !m.system; });
}

// The raw inbox of a device, without applying or acknowledging it.
JsonArray raw_inbox(const Person& p) {
  auto reply = call_client_api(p.st().session, "GET", "inbox");
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  if (!reply.ok()) return {};
  return clone_json_values(*json_get_array(*reply, "items").value());
}

struct Federated : ::testing::Test {
  explicit Federated(std::vector<std::string> b_args = {}) : b("b.test", a, std::move(b_args)) {}
  void SetUp() override {
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
  }
  TestHomeserver a{"a.test"};
  TestHomeserver b;
};

// Ann on server a, Ben on server b, contacts, and a group of Ann's with Ben
// in it.
struct WithGroup : Federated {
  explicit WithGroup(std::vector<std::string> b_args = {}) : Federated(std::move(b_args)) {}
  void SetUp() override {
    Federated::SetUp();
    ann = register_at(a, "ann");
    ben = register_at(b, "ben");
    ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
    make_contacts(ben, ann);
    (void)poll(ben);
    gid = create_group(ann);
    add_person(ann, gid, ben.id());
    auto events = poll(ben);
    ASSERT_TRUE(find_chat(ben.st().chats, chat_of(gid))) << describe(events);
    (void)poll(ann);
  }
  Person ann, ben;
  lv::Bytes gid;
};

TEST_F(Federated, AccountsRegisterSignInAndOfferKeyPackages) {
  Person ann = register_at(a, "ann");
  Person ben = register_at(b, "ben");
  ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
  for (Person* p : {&ann, &ben}) {
    const std::string words = p->reply.value("recovery_words", "");
    size_t count = 0;
    for (size_t i = 0; i < words.size();) {
      size_t j = words.find(' ', i);
      if (j == std::string::npos) j = words.size();
      if (j > i) ++count;
      i = j + 1;
    }
    EXPECT_EQ(count, 12u) << words;
    EXPECT_TRUE(p->st().session.token());
  }
  // Signing in again gives a fresh session that the server takes.
  ben.st().session.set_token(std::nullopt);
  ASSERT_TRUE(ensure_session(ben.st()).ok());
  EXPECT_TRUE(poll_inbox(ben.st(), true).ok());
  // Ann, on the other server, can claim Ben's key package.
  auto packages = claim_key_packages(ann.st(), ben.id(), {}, std::nullopt);
  ASSERT_TRUE(packages.ok()) << packages.error().text();
  ASSERT_EQ(packages->size(), 1u);
  auto member = read_claimed_key_package(packages->at(0));
  ASSERT_TRUE(member.ok()) << member.error().text();
  EXPECT_EQ(member->member, (MemberDevice{ben.id(), ben.st().device.public_key()}));
}

TEST_F(Federated, ChainAlertsAreShownOnlyForEntriesOnTheOwnChain) {
  Person ben = register_at(b, "ben");
  ASSERT_TRUE(ben.client->account_state);
  Person ben2 = second_device(ben);
  (void)poll(ben);
  // The second device adds a third: the first hears of it from the server
  // and finds the entry on the chain.
  append_own_entry(ben2, json_object({{"op", json_text("add-device")},
                                      {"key", json_bytes32(SigningKey::generate().public_key())},
                                      {"name", json_text("third")}}));
  const JsonArray alert_items = raw_inbox(ben);
  auto events = poll_inbox(ben.st(), true);
  ASSERT_TRUE(events.ok()) << events.error().text();
  bool alerted = false;
  for (const ClientEvent& e : *events) {
    if (const auto* a = std::get_if<EvAccountAlert>(&e)) {
      EXPECT_EQ(a->text, "A new device was added (third). Not you? Remove it under Your devices.");
      EXPECT_EQ(a->level, "notice");
      alerted = true;
    }
  }
  EXPECT_TRUE(alerted) << describe(*events);

  // The same notice again, offered anew or replayed by a server, raises no
  // second alert: not now, and not after a restart either.
  auto alerts_of = [](const std::vector<ClientEvent>& got) {
    return std::count_if(got.begin(), got.end(), [](const ClientEvent& e) {
      return std::holds_alternative<EvAccountAlert>(e);
    });
  };
  EXPECT_EQ(alerts_of(apply_inbox_items(ben.st(), alert_items)), 0) << "replayed";
  ASSERT_TRUE(save_profile_state(ben.st()).ok());
  AccountState restarted = load_profile_state(ben.st().profile_dir).value();
  EXPECT_EQ(alerts_of(apply_inbox_items(restarted, alert_items)), 0) << "after a restart";

  // A notice whose entry no device of the account signed urges nothing.
  SigningKey forger = SigningKey::generate();
  JsonValue body =
      json_object({{"id", json_text(ben.id())},
                   {"seq", json_uint(9)},
                   {"ts", json_uint(server_now())},
                   {"ops", JsonValue::array({json_object({{"op", json_text("set-recovery")}})})}});
  JsonValue forged = envelope_to_json(sign_object("chain-entry", body, forger).value());
  std::vector<JsonValue> items;
  items.push_back(json_object({{"notice", json_object({{"t", json_text("chain-alert")},
                                                       {"level", json_text("alarm")},
                                                       {"entry", std::move(forged)}})}}));
  auto noted = apply_inbox_items(ben.st(), items);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(text_of(noted[0]),
            "note: skipped an item: a chain alert for an entry that isn't on your account's chain");
}

// A contact request names its requester's chain, but that copy is the
// requester's own word: an old prefix still lists a device the account has
// removed since. The chain as the account's home serves it decides.
TEST_F(Federated, AContactRequestIsCheckedAgainstTheChainItsHomeServes) {
  Person xena = register_at(b, "xena");
  Person yan = register_at(a, "yan");
  ASSERT_TRUE(xena.client->account_state && yan.client->account_state);
  const SigningKey old_device = xena.st().device;
  const std::vector<SignedEnvelope> old_chain =
      fetch_account_chain(xena.st(), xena.id(), "", false).value().entries;
  Person xena2 = second_device(xena);
  append_own_entry(xena2, json_object({{"op", json_text("remove-device")},
                                       {"key", json_bytes32(old_device.public_key())}}));
  const std::vector<SignedEnvelope> chain_now =
      fetch_account_chain(xena2.st(), xena.id(), "", false).value().entries;

  auto request_item = [&](const SigningKey& key, const std::vector<SignedEnvelope>& chain) {
    JsonValue body = json_object({{"from", json_text(xena.id())},
                                  {"to", json_text(yan.id())},
                                  {"ts", json_uint(server_now())},
                                  {"nonce", json_text(lv::hex_encode(lv::random_bytes(8)))},
                                  {"invite", json_text("")}});
    JsonValue entries = JsonValue::array();
    for (const SignedEnvelope& e : chain) entries.push_element(envelope_to_json(e));
    std::vector<JsonValue> items;
    items.push_back(json_object(
        {{"notice",
          json_object(
              {{"t", json_text("contact-request")},
               {"request", envelope_to_json(sign_object("contact-request", body, key).value())},
               {"chain", std::move(entries)}})}}));
    return items;
  };

  auto refused = apply_inbox_items(yan.st(), request_item(old_device, old_chain));
  ASSERT_EQ(refused.size(), 1u) << describe(refused);
  EXPECT_EQ(
      text_of(refused[0]),
      "note: skipped an item: contact request isn't signed by one of the requester's devices");
  EXPECT_FALSE(yan.st().peers.contains(xena.id()));

  auto taken = apply_inbox_items(yan.st(), request_item(xena2.st().device, chain_now));
  ASSERT_EQ(taken.size(), 1u) << describe(taken);
  EXPECT_TRUE(std::holds_alternative<EvContactRequest>(taken[0])) << describe(taken);
  ASSERT_TRUE(yan.st().peers.contains(xena.id()));
  EXPECT_EQ(yan.st().peers.at(xena.id()).state, ContactState::pending_in);
}

// Yan's home, b, can be made to fail every chain request for a while.
struct SwitchedB : Federated {
  SwitchedB() : Federated({"--test-switches"}) {}
};

TEST_F(SwitchedB, AContactRequestThatMeetsAServerDownComesAgainInsteadOfBeingLost) {
  Person xena = register_at(a, "xena");
  Person yan = register_at(b, "yan");
  ASSERT_TRUE(xena.client->account_state && yan.client->account_state);
  auto invite = dispatch_command(*yan.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  ASSERT_TRUE(dispatch_command(*xena.client, "add", {{"code", *invite}}).ok());

  ASSERT_NO_FATAL_FAILURE(testing::set_test_switch(b, "chains-fail", true));
  auto down = poll_inbox(yan.st(), true);
  ASSERT_TRUE(down.ok()) << down.error().text();
  EXPECT_FALSE(yan.st().peers.contains(xena.id())) << describe(*down);
  for (const ClientEvent& e : *down)
    EXPECT_FALSE(text_of(e).starts_with("note: skipped")) << text_of(e);
  EXPECT_EQ(raw_inbox(yan).size(), 1u) << "the request was acknowledged";

  // The server is back; the request comes again once its next try is due.
  ASSERT_NO_FATAL_FAILURE(testing::set_test_switch(b, "chains-fail", false));
  ASSERT_EQ(yan.st().runtime.held_items.size(), 1u);
  yan.st().runtime.held_retry_at = 0;
  auto back = poll(yan);
  ASSERT_EQ(back.size(), 1u) << describe(back);
  EXPECT_TRUE(std::holds_alternative<EvContactRequest>(back[0])) << describe(back);
  ASSERT_TRUE(yan.st().peers.contains(xena.id()));
  EXPECT_EQ(yan.st().peers.at(xena.id()).state, ContactState::pending_in);
  EXPECT_TRUE(yan.st().runtime.held_items.empty());
  EXPECT_TRUE(raw_inbox(yan).empty());
}

TEST_F(Federated, AnAccountDataWriteKeepsWhatAnotherDeviceWroteMeanwhile) {
  Person ben = register_at(b, "ben");
  ASSERT_TRUE(ben.client->account_state && ben.st().account_key);
  Person ben2 = second_device(ben);
  ben2.st().account_key = ben.st().account_key;
  ASSERT_TRUE(fetch_account_data(ben2.st()).ok());
  ASSERT_TRUE(fetch_account_data(ben.st()).ok());

  // The second device names a contact; the first, not having seen that,
  // changes a setting from the record it holds.
  AccountData named = clone_account_data(ben2.st().account);
  named.nicknames["gv:aaaaaaaaaaaaaaaaaaaaaaaa"] = "Ann";
  ASSERT_TRUE(write_account_data(ben2.st(), named).ok());
  AccountData themed = clone_account_data(ben.st().account);
  themed.settings = json_object({{"theme", json_text("dark")}});
  auto written = write_account_data(ben.st(), themed);
  ASSERT_TRUE(written.ok()) << written.error().text();

  ASSERT_TRUE(fetch_account_data(ben2.st()).ok());
  const AccountData& now = ben2.st().account;
  EXPECT_EQ(now.nicknames.at("gv:aaaaaaaaaaaaaaaaaaaaaaaa"), "Ann");
  EXPECT_EQ(json_get_text(now.settings, "theme").value_or(""), "dark");
  EXPECT_EQ(ben2.st().account_version, ben.st().account_version);
}

// A rejoin whose entry may have reached the chain just before the device
// stopped: the new key was saved first, and the next pass settles it.
TEST_F(Federated, AnInterruptedKeyRotationIsSettledByTheChain) {
  for (bool appended : {true, false}) {
    SCOPED_TRACE(appended ? "the entry reached the chain" : "the entry never left");
    Person ben = register_at(b, appended ? "ben" : "bea");
    ASSERT_TRUE(ben.client->account_state);
    AccountState& st = ben.st();
    const Key32 old_key = st.device.public_key();
    SigningKey next = SigningKey::generate();
    Key32 seed{};
    std::copy(next.seed().begin(), next.seed().end(), seed.begin());
    st.pending_rotation = seed;
    ASSERT_TRUE(save_profile_state(st).ok());
    if (appended) {
      append_own_entry(
          ben, {json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(old_key)}}),
                json_object({{"op", json_text("add-device")},
                             {"key", json_bytes32(next.public_key())},
                             {"name", json_text("Device")}})});
    }
    // The process stops here; the next start reads what was saved.
    const fs::path dir = st.profile_dir;
    ben.client.reset();
    AccountState back = load_profile_state(dir).value();
    ASSERT_TRUE(back.pending_rotation);
    auto events = poll_inbox(back, true);
    ASSERT_TRUE(events.ok()) << events.error().text();
    EXPECT_FALSE(back.pending_rotation);
    const Key32 want = appended ? next.public_key() : old_key;
    EXPECT_EQ(back.device.public_key(), want);
    EXPECT_EQ(load_profile_state(dir).value().device.public_key(), want);
    // Signed in and working with whichever key is the account's.
    EXPECT_TRUE(poll_inbox(back, true).ok());
  }
}

TEST_F(WithGroup, MessagesReachTheOtherServer) {
  send_text(ann, gid, "hello ben");
  auto events = poll(ben);
  EXPECT_EQ(bodies(events), std::vector<std::string>{"hello ben"}) << describe(events);
  // Acknowledged: the next poll brings nothing new.
  EXPECT_TRUE(bodies(poll(ben)).empty());
}

TEST_F(Federated, AcceptingMakesADirectChatWithEveryDeviceOfBoth) {
  Person ann = register_at(a, "ann");
  Person ben = register_at(b, "ben");
  ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
  Person ann2 = second_device(ann);
  const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann.id();
  // Ben adds Ann with her invite; she sees the request in her inbox.
  auto invite = dispatch_command(*ann.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  auto added = dispatch_command(*ben.client, "add", {{"code", *invite}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(*added, to_ann);
  EXPECT_EQ(ben.st().peers.at(ann.id()).state, ContactState::pending_out);
  auto asked = poll(ann);
  ASSERT_EQ(ann.st().peers.at(ben.id()).state, ContactState::pending_in) << describe(asked);

  auto accepted = dispatch_command(*ann.client, "accept", {{"chat", to_ben}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(ann.st().peers.at(ben.id()).state, ContactState::contact);
  const Chat* chat = find_chat(ann.st().chats, to_ben);
  ASSERT_TRUE(chat && chat->group);
  const lv::Bytes gid = *chat->group;
  EXPECT_EQ(group_epoch(*ann.st().mls_identity.storage, gid).value(), 1u);
  EXPECT_EQ(devices_in(ann.st(), gid, ann.id()).size(), 2u);
  EXPECT_EQ(devices_in(ann.st(), gid, ben.id()).size(), 1u);
  // The saved profile holds the contact and the chat's group.
  AccountState saved = load_profile_state(ann.client->profile_dir).value();
  EXPECT_EQ(saved.peers.at(ben.id()).state, ContactState::contact);
  EXPECT_EQ(find_chat(saved.chats, to_ben)->group, chat->group);
  auto twice = dispatch_command(*ann.client, "accept", {{"chat", to_ben}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "no pending request from " + ben.st().handle);

  // Both of Ben's ends join; every device reads a message in the chat.
  auto events = poll(ben);
  const Chat* bens = find_chat(ben.st().chats, to_ann);
  ASSERT_TRUE(bens && bens->group == gid) << describe(events);
  events = poll(ann2);
  ASSERT_TRUE(find_chat(ann2.st().chats, to_ben)) << describe(events);
  auto sent = dispatch_command(*ben.client, "send", {{"chat", to_ann}, {"text", "hi ann"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(bodies(poll(ann)), std::vector<std::string>{"hi ann"});
  EXPECT_EQ(bodies(poll(ann2)), std::vector<std::string>{"hi ann"});
  sent =
      dispatch_command(*ann.client, "send", {{"chat", "@" + ben.st().handle}, {"text", "hi ben"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(bodies(poll(ben)), std::vector<std::string>{"hi ben"});
}

TEST_F(WithGroup, ASecondDeviceIsAddedToTheGroupAndRemovedAgain) {
  Person ben2 = second_device(ben);
  const Key32 key2 = ben2.st().device.public_key();
  // Ann hears of Ben's new device from his server; Ben's first device knows
  // it appended the entry itself.
  ben.st().runtime.device_sync_due.insert(ben.id());
  ben.st().runtime.last_device_sync = 0;
  (void)poll(ann);
  (void)poll(ben);
  (void)poll(ann);
  EXPECT_TRUE(devices_in(ann.st(), gid, ben.id()).contains(key2));
  auto joined = poll(ben2);
  ASSERT_TRUE(find_chat(ben2.st().chats, chat_of(gid))) << describe(joined);
  EXPECT_EQ(group_epoch(*ben2.st().mls_identity.storage, gid).value(),
            group_epoch(*ann.st().mls_identity.storage, gid).value());

  send_text(ann, gid, "to both of you");
  EXPECT_EQ(bodies(poll(ben)), std::vector<std::string>{"to both of you"});
  EXPECT_EQ(bodies(poll(ben2)), std::vector<std::string>{"to both of you"});

  // Ben removes the second device from his account; the groups follow.
  append_own_entry(ben,
                   json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(key2)}}));
  ben.st().runtime.device_sync_due.insert(ben.id());
  ben.st().runtime.last_device_sync = 0;
  (void)poll(ben);
  (void)poll(ann);
  (void)poll(ben);
  EXPECT_FALSE(devices_in(ann.st(), gid, ben.id()).contains(key2));
  EXPECT_FALSE(devices_in(ben.st(), gid, ben.id()).contains(key2));
  EXPECT_EQ(devices_in(ann.st(), gid, ben.id()), std::set<Key32>{ben.st().device.public_key()});
  send_text(ann, gid, "just you now");
  EXPECT_EQ(bodies(poll(ben)), std::vector<std::string>{"just you now"});
}

TEST_F(WithGroup, CommitsAreTakenOnlyWithTheHubsReceipt) {
  // Ann makes Ben an admin: one commit that only changes the group record.
  GroupExtension ext = load_group_extension(*ann.st().mls_identity.storage, gid).value();
  ext.admins.push_back(ben.id());
  DeviceCommit commit = commit_device_changes(ann.st().mls_identity, gid, {}, {}, ext).value();
  ASSERT_TRUE(publish_commit(ann.st(), gid, std::move(commit), {ann.id()}).ok());

  JsonArray items = raw_inbox(ben);
  const JsonValue* delivery = nullptr;
  for (const JsonValue& item : items) {
    const JsonValue* d = json_get(item, "delivery");
    if (d && json_get_text(*d, "mls").value_or("") == "commit") delivery = d;
  }
  ASSERT_NE(delivery, nullptr);
  const lv::Secret before = dump_mls_state(*ben.st().mls_identity.storage);
  const uint64_t epoch = group_epoch(*ben.st().mls_identity.storage, gid).value();

  auto altered = [&](auto change) {
    JsonValue d = clone_json_value(*delivery);
    change(d);
    return d;
  };
  auto member = [](JsonValue& v, const char* name) -> JsonValue& {
    for (JsonMember& m : v.as_map()) {
      if (m.key == name) return m.value;
    }
    v.push_member(name, JsonValue());
    return v.as_map().back().value;
  };
  struct Case {
    const char* what;
    JsonValue delivery;
    const char* want;
  };
  Case cases[] = {
      {"no receipt", altered([](JsonValue& d) {
         std::erase_if(d.as_map(), [](const JsonMember& m) { return m.key == "receipt"; });
       }),
       "commit without a receipt"},
      {"another commit", altered([&](JsonValue& d) {
         lv::Bytes data = json_get_bytes(d, "data").value();
         data.back() ^= 1;
         member(d, "data") = JsonValue::bytes(data);
       }),
       "receipt doesn't match the commit"},
      {"signed with a key instead of a key id", altered([&](JsonValue& d) {
         JsonValue& r = member(d, "receipt");
         std::erase_if(r.as_map(), [](const JsonMember& m) { return m.key == "kid"; });
         r.push_member("k", json_bytes32(Key32{}));
       }),
       "receipt must name a server key"},
      {"a changed body", altered([&](JsonValue& d) {
         JsonValue& r = member(d, "receipt");
         std::string b = json_get_text(r, "b").value();
         const size_t at = b.find("\"ts\":") + 5;
         b[at] = b[at] == '1' ? '2' : '1';
         member(r, "b") = json_text(b);
       }),
       "signed: bad signature"},
      {"an unknown key id",
       altered([&](JsonValue& d) { member(member(d, "receipt"), "kid") = json_text("nobody"); }),
       "receipt key isn't in the hub's server document"},
  };
  for (Case& c : cases) {
    std::vector<ClientEvent> events;
    auto got = dispatch_inbound(ben.st(), c.delivery, events);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), c.want) << c.what;
    EXPECT_EQ(dump_mls_state(*ben.st().mls_identity.storage), before) << c.what;
  }
  // The receipt is the hub's own: taken, and the group moves on.
  std::vector<ClientEvent> events;
  auto got = dispatch_inbound(ben.st(), *delivery, events);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(group_epoch(*ben.st().mls_identity.storage, gid).value(), epoch + 1);
  GroupExtension now = load_group_extension(*ben.st().mls_identity.storage, gid).value();
  EXPECT_EQ(now.admins, ext.admins);
  // The same commit again is history: compared, not applied.
  EXPECT_TRUE(dispatch_inbound(ben.st(), *delivery, events).ok());
  EXPECT_EQ(group_epoch(*ben.st().mls_identity.storage, gid).value(), epoch + 1);
}

TEST_F(WithGroup, ACommitThatBreaksTheRulesLeavesTheStorageAsItWas) {
  // Ben slips in a device that isn't on his account's chain.
  MlsIdentity stranger = new_mls_identity(ben.id(), SigningKey::generate(), std::nullopt).value();
  lv::Bytes kp = generate_key_package(stranger, 1, false).value().at(0);
  DeviceCommit commit =
      commit_device_changes(ben.st().mls_identity, gid, {kp}, {}, std::nullopt).value();
  ASSERT_TRUE(publish_commit(ben.st(), gid, std::move(commit), {ben.id()}).ok());

  const lv::Secret before = dump_mls_state(*ann.st().mls_identity.storage);
  const uint64_t epoch = group_epoch(*ann.st().mls_identity.storage, gid).value();
  auto events = poll_inbox(ann.st(), true);
  ASSERT_TRUE(events.ok()) << events.error().text();
  EXPECT_EQ(dump_mls_state(*ann.st().mls_identity.storage), before);
  EXPECT_EQ(group_epoch(*ann.st().mls_identity.storage, gid).value(), epoch);
  const Chat* chat = find_chat(ann.st().chats, chat_of(gid));
  ASSERT_NE(chat, nullptr);
  EXPECT_FALSE(chat->frozen.empty()) << describe(*events);
  // And it stays so on disk.
  auto reopened = load_profile_state(ann.st().profile_dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(dump_mls_state(*reopened->mls_identity.storage), before);
}

// Ben, a member of Ann's group, builds a group of his own under the same
// id and sends Ann a Welcome into it, the delivery naming another group.
// Ann refuses it before anything is stored, says so, and the group goes on.
TEST_F(WithGroup, AForgedWelcomeDoesNotTakeOverALiveGroup) {
  send_text(ben, gid, "before");
  EXPECT_EQ(bodies(poll(ann)), std::vector<std::string>{"before"});
  AccountState& an = ann.st();
  an.chats.change(chat_of(gid))->frozen = "a frozen state to keep";
  ASSERT_TRUE(save_profile_state(an).ok());
  const Chat chat_before = *find_chat(an.chats, chat_of(gid));
  const lv::Secret mls_before = dump_mls_state(*an.mls_identity.storage);

  AccountState& bn = ben.st();
  MlsIdentity forger = new_mls_identity(bn.id, bn.device, std::nullopt).value();
  ASSERT_TRUE(
      create_mls_group(forger, gid, load_group_extension(*bn.mls_identity.storage, gid).value())
          .ok());
  std::vector<lv::Bytes> packages = claim_key_packages(bn, ann.id(), {}, lv::ByteView(gid)).value();
  DeviceCommit forged = commit_device_changes(forger, gid, packages, {}, std::nullopt).value();
  ASSERT_TRUE(forged.welcome_bytes);

  for (const lv::Bytes& named : {lv::random_bytes(32), lv::Bytes{}}) {
    SCOPED_TRACE(named.empty() ? "naming no group" : "naming another group");
    JsonValue delivery = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                      {"kind", json_text("mls")},
                                      {"to", JsonValue::array({json_text(ann.id())})},
                                      {"group", JsonValue::bytes(named)},
                                      {"mls", json_text("welcome")},
                                      {"data", JsonValue::bytes(*forged.welcome_bytes)}});
    auto sent = call_client_api(
        bn.session, "POST", "send",
        build_one_member_object("deliveries", JsonValue::array({std::move(delivery)})));
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    auto events = poll(ann);
    bool alarmed = false;
    for (const ClientEvent& e : events) {
      if (const auto* alert = std::get_if<EvAccountAlert>(&e)) {
        EXPECT_EQ(alert->level, "alarm");
        EXPECT_EQ(alert->text,
                  "This device refused to join a group: it's for another group than the one it was "
                  "sent for. Someone may be trying to slip a device into it.");
        alarmed = true;
      }
    }
    EXPECT_TRUE(alarmed) << describe(events);
    EXPECT_TRUE(*find_chat(an.chats, chat_of(gid)) == chat_before);
    EXPECT_TRUE(dump_mls_state(*an.mls_identity.storage) == mls_before);
    AccountState reopened = load_profile_state(an.profile_dir).value();
    EXPECT_TRUE(*find_chat(reopened.chats, chat_of(gid)) == chat_before);
    EXPECT_TRUE(dump_mls_state(*reopened.mls_identity.storage) == mls_before);
  }
  // The real group still carries Ben's messages to Ann.
  send_text(ben, gid, "after");
  EXPECT_EQ(bodies(poll(ann)), std::vector<std::string>{"after"});
}

// The commits Ben's inbox holds for a group, oldest first, as items of a
// hub's commit list.
// A command through the table; its error fails the test.
void run(Person& p, const char* name, nlohmann::json args) {
  auto got = dispatch_command(*p.client, name, args);
  ASSERT_TRUE(got.ok()) << name << ": " << got.error().text();
}

const StoredMessage* last_message(const Person& p, const std::string& chat) {
  const Chat* c = find_chat(p.st().chats, chat);
  return c && !c->messages.empty() ? &c->messages.back() : nullptr;
}

const StoredMessage* message_of(const Person& p, const std::string& chat, const std::string& id) {
  const Chat* c = find_chat(p.st().chats, chat);
  if (!c) return nullptr;
  for (const StoredMessage& m : c->messages)
    if (m.id == id) return &m;
  return nullptr;
}

TEST_F(WithGroup, MessageCommandsTravelBothWays) {
  const std::string chat = chat_of(gid);
  const std::string thumbs = "\xF0\x9F\x91\x8D";

  run(ann, "send", {{"chat", chat}, {"text", " hello ben "}});
  const StoredMessage* sent = last_message(ann, chat);
  ASSERT_TRUE(sent && sent->out);
  const std::string first = sent->id.str();
  EXPECT_EQ(sent->body, " hello ben ");
  EXPECT_EQ(sent->from, ann.id());
  ASSERT_EQ(bodies(poll(ben)), std::vector<std::string>{" hello ben "});
  ASSERT_NE(message_of(ben, chat, first), nullptr);

  // A reply, and the other side's view of it.
  run(ben, "send", {{"chat", chat}, {"text", "hi ann"}, {"reply", first}});
  const std::string second = last_message(ben, chat)->id.str();
  (void)poll(ann);
  const StoredMessage* reply = message_of(ann, chat, second);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->reply(), first);
  EXPECT_FALSE(reply->out);

  // Someone else's message is refused before anything goes out.
  auto foreign =
      dispatch_command(*ben.client, "edit", {{"chat", chat}, {"target", first}, {"text", "x"}});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "only the person who sent a message can change it");

  run(ann, "edit", {{"chat", chat}, {"target", first}, {"text", "hello again"}});
  (void)poll(ben);
  EXPECT_EQ(message_of(ben, chat, first)->body, "hello again");
  EXPECT_TRUE(message_of(ben, chat, first)->edited);
  EXPECT_TRUE(message_of(ann, chat, first)->edited);

  run(ben, "react", {{"chat", chat}, {"target", first}, {"emoji", thumbs}});
  (void)poll(ann);
  const std::map<std::string, std::set<std::string>> with_ben = {{thumbs, {ben.id()}}};
  EXPECT_EQ(message_of(ann, chat, first)->reactions(), with_ben);
  EXPECT_EQ(message_of(ben, chat, first)->reactions(), with_ben);
  run(ben, "react", {{"chat", chat}, {"target", first}, {"emoji", thumbs}, {"remove", true}});
  (void)poll(ann);
  EXPECT_TRUE(message_of(ann, chat, first)->reactions().empty());

  // Typing travels only to devices on the stream: a polling device sees none
  // of it, and what comes after still decrypts (its generations were used).
  run(ann, "typing", {{"chat", chat}, {"on", true}});
  run(ann, "typing", {{"chat", chat}, {"on", false}});
  EXPECT_TRUE(poll(ben).empty());

  // Receipts: Ann asks, Ben answers once he has switched them on.
  run(ann, "set_ask_receipts", {{"chat", chat}, {"on", true}});
  run(ann, "send", {{"chat", chat}, {"text", "read me"}});
  const std::string asking = last_message(ann, chat)->id.str();
  EXPECT_TRUE(last_message(ann, chat)->ask_receipt);
  (void)poll(ben);
  ASSERT_TRUE(message_of(ben, chat, asking)->ask_receipt);
  run(ben, "mark_read", {{"chat", chat}});  // not decided yet: nothing goes out
  (void)poll(ann);
  EXPECT_TRUE(message_of(ann, chat, asking)->read_by().empty());
  run(ben, "set_receipts", {{"chat", chat}, {"on", true}});
  EXPECT_EQ(find_chat(ben.st().chats, chat)->receipted, asking);
  (void)poll(ann);
  EXPECT_EQ(message_of(ann, chat, asking)->read_by(), std::set<std::string>{ben.id()});

  run(ann, "delete", {{"chat", chat}, {"target", first}});
  (void)poll(ben);
  EXPECT_TRUE(message_of(ben, chat, first)->deleted);
  EXPECT_EQ(message_of(ben, chat, first)->body, "");

  // Both sides kept the same messages, and their files read back so.
  run(ben, "mark_seen", {{"chat", chat}});
  const Chat* bens = find_chat(ben.st().chats, chat);
  EXPECT_EQ(bens->seen, bens->messages.size());
  auto reloaded = load_profile_state(ben.client->profile_dir);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
  EXPECT_EQ(*find_chat(reloaded->chats, chat), *bens);
  EXPECT_EQ(messages_in(ann.st(), gid), messages_in(ben.st(), gid));

  // The history commands show the same messages as views, oldest first.
  auto all = dispatch_command(*ben.client, "history", {{"chat", chat}});
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), bens->messages.size());
  for (size_t i = 0; i < all->size(); ++i)
    EXPECT_EQ((*all)[i]["id"], bens->messages[i].id.str()) << i;
  auto view_of = [&](const std::string& id) {
    for (const auto& v : *all)
      if (v["id"] == id) return v;
    return nlohmann::json();
  };
  EXPECT_EQ(view_of(second)["reply"], first);
  EXPECT_EQ(view_of(first)["deleted"], true);
  auto last = dispatch_command(*ben.client, "history_page", {{"chat", chat}, {"limit", 1}});
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ((*last)["total"], bens->messages.size());
  EXPECT_EQ((*last)["start"], bens->messages.size() - 1);
  ASSERT_EQ((*last)["messages"].size(), 1u);
  EXPECT_EQ((*last)["messages"][0], all->back());
}

std::vector<JsonValue> commit_items(const JsonArray& inbox, const lv::Bytes& gid) {
  std::vector<JsonValue> out;
  for (const JsonValue& item : inbox) {
    const JsonValue* d = json_get(item, "delivery");
    if (!d || json_get_text(*d, "mls").value_or("") != "commit") continue;
    if (json_get_bytes(*d, "group").value_or(lv::Bytes{}) != gid) continue;
    out.push_back(json_object({{"epoch", json_uint(json_get_uint(*d, "epoch").value())},
                               {"data", JsonValue::bytes(json_get_bytes(*d, "data").value())},
                               {"receipt", clone_json_value(*json_get(*d, "receipt"))}}));
  }
  return out;
}

// Ben's device catches up on commits it missed, from a stand-in for his
// homeserver that answers the commit list as each case says and passes every
// other request on to the real one. The commits and receipts are real: Ann
// made them at her server, the group's hub.
TEST_F(WithGroup, CatchingUpOnCommits) {
  AccountState& an = ann.st();
  // A second group, for a commit Ben's rules refuse.
  lv::Bytes refused_group = create_group(ann);
  add_person(ann, refused_group, ben.id());
  (void)poll(ben);
  (void)poll(ann);
  ASSERT_TRUE(find_chat(ben.st().chats, chat_of(refused_group)));
  ASSERT_TRUE(save_profile_state(ben.st()).ok());
  const fs::path base = fresh_dir("catch-up");
  fs::copy(ben.st().profile_dir, base, fs::copy_options::recursive);
  const uint64_t e = group_epoch(*ben.st().mls_identity.storage, gid).value();
  const uint64_t e2 = group_epoch(*ben.st().mls_identity.storage, refused_group).value();

  // Seventeen commits that only change the group record (Ben made an admin
  // and taken back), then one that moves the group to Ben's server.
  auto commit_record = [&](auto change) {
    GroupExtension ext = load_group_extension(*an.mls_identity.storage, gid).value();
    change(ext);
    DeviceCommit c = commit_device_changes(an.mls_identity, gid, {}, {}, ext).value();
    auto published = publish_commit(an, gid, std::move(c), {an.id});
    ASSERT_TRUE(published.ok()) << published.error().text();
  };
  for (int i = 0; i < 17; ++i) {
    commit_record([&](GroupExtension& ext) {
      if (i % 2 == 0)
        ext.admins.push_back(ben.id());
      else
        std::erase(ext.admins, ben.id());
    });
  }
  commit_record([&](GroupExtension& ext) { ext.hub = "b.test"; });
  // Ann adds a device under Ben's name that his chain never listed.
  MlsIdentity stranger = new_mls_identity(ben.id(), SigningKey::generate(), std::nullopt).value();
  DeviceCommit bad = commit_device_changes(an.mls_identity, refused_group,
                                           {generate_key_package(stranger, 1, false).value().at(0)},
                                           {}, std::nullopt)
                         .value();
  ASSERT_TRUE(publish_commit(an, refused_group, std::move(bad), {ben.id()}).ok());

  const JsonArray inbox = raw_inbox(ben);
  const std::vector<JsonValue> commits = commit_items(inbox, gid);
  const std::vector<JsonValue> refused = commit_items(inbox, refused_group);
  ASSERT_EQ(commits.size(), 18u);
  ASSERT_EQ(refused.size(), 1u);

  std::mutex mu;
  std::deque<FakeReply> script;
  std::vector<std::string> asked;
  ApiSession real = new_api_session(b.url());
  real.set_token(ben.st().session.token());
  FakeServer home(
      [&](const FakeRequest& r) -> FakeReply {
        const std::string op = r.op();
        if (op.rfind("groups/", 0) == 0 && op.find("/commits?") != std::string::npos) {
          std::lock_guard<std::mutex> l(mu);
          asked.push_back(op);
          if (script.empty())
            return testing::json_reply(json_object({{"items", JsonValue::array()}}));
          FakeReply next = script.front();
          script.pop_front();
          return next;
        }
        std::optional<JsonValue> body;
        if (r.method == "POST") body = r.json();
        auto reply = call_client_api(real, r.method, op, body);
        if (reply.ok()) return testing::json_reply(*reply);
        if (const ApiError* err = api_error_of(reply.error()))
          return testing::api_error_reply(err->status, err->code, err->msg);
        return {502, "{}"};
      },
      "b.test");

  auto list = [&](const std::vector<JsonValue>& from, std::vector<size_t> which,
                  std::optional<JsonValue> extra = std::nullopt) {
    JsonValue items = JsonValue::array();
    for (size_t i : which) items.push_element(clone_json_value(from.at(i)));
    if (extra) items.push_element(std::move(*extra));
    return testing::json_reply(json_object({{"items", std::move(items)}}));
  };
  // An item of the epoch after the hub move, which nobody may use.
  JsonValue unusable =
      json_object({{"epoch", json_uint(e + 18)},
                   {"data", JsonValue::bytes(lv::to_bytes("not a commit"))},
                   {"receipt", clone_json_value(*json_get(commits[0], "receipt"))}});
  const std::string at_hub = "&hub=a.test";
  auto path = [&](const lv::Bytes& g, uint64_t after, const std::string& hub) {
    return "groups/" + lv::base64url_encode(g) + "/commits?after=" + std::to_string(after) + hub;
  };
  std::vector<FakeReply> sixteen_and_one;
  for (size_t i = 0; i < 17; ++i) sixteen_and_one.push_back(list(commits, {i}));

  struct Case {
    const char* what;
    const lv::Bytes& group;
    size_t applied_first;  // commits of the group applied before the catch-up
    std::vector<FakeReply> replies;
    bool ok;
    uint64_t epoch;
    std::vector<std::string> paths;  // every request, or only how many when the texts are empty
    bool gap = false;
    bool frozen = false;
  };
  Case cases[] = {
      {"asks the hub for what follows the epoch before its own",
       gid,
       0,
       {list(commits, {0, 1})},
       true,
       e + 2,
       {path(gid, e - 1, at_hub), path(gid, e + 1, at_hub)}},
      {"skips the epochs it isn't at",
       gid,
       1,
       {list(commits, {0, 3, 1, 2})},
       true,
       e + 3,
       {path(gid, e, at_hub), path(gid, e + 2, at_hub)}},
      {"stops after sixteen fetches", gid, 0, sixteen_and_one, true, e + 16,
       std::vector<std::string>(16)},
      {"a hub move leaves the rest of the list",
       gid,
       17,
       {list(commits, {17}, clone_json_value(unusable))},
       true,
       e + 18,
       {path(gid, e + 16, at_hub), path(gid, e + 17, "")}},
      {"a refused commit is asked for once",
       refused_group,
       0,
       std::vector<FakeReply>(16, list(refused, {0})),
       true,
       e2,
       {path(refused_group, e2 - 1, at_hub)},
       false,
       true},
      {"commits the hub no longer has",
       gid,
       0,
       {testing::api_error_reply(410, "gone")},
       false,
       e,
       {path(gid, e - 1, at_hub)},
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fresh_dir("catch-up-case");
    fs::copy(base, dir, fs::copy_options::recursive);
    AccountState st = load_profile_state(dir).value();
    st.session = new_api_session(home.url());
    st.session.set_token(ben.st().session.token());
    const std::vector<JsonValue>& own = &c.group == &gid ? commits : refused;
    std::vector<ClientEvent> events;
    for (size_t i = 0; i < c.applied_first; ++i) {
      SignedEnvelope receipt = read_signed_envelope(*json_get(own[i], "receipt")).value();
      const uint64_t ts = json_get_uint(parse_json_bytes(receipt.b).value(), "ts").value();
      ASSERT_TRUE(
          apply_commit(st, c.group, json_get_bytes(own[i], "data").value(), ts, events).ok());
    }
    {
      std::lock_guard<std::mutex> l(mu);
      script.assign(c.replies.begin(), c.replies.end());
      asked.clear();
    }
    auto got = catch_up_commits(st, c.group, events);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? std::string() : got.error().text());
    EXPECT_EQ(group_epoch(*st.mls_identity.storage, c.group).value(), c.epoch);
    EXPECT_EQ(st.runtime.history_gap, c.gap);
    EXPECT_EQ(!find_chat(st.chats, chat_of(c.group))->frozen.empty(), c.frozen);
    std::lock_guard<std::mutex> l(mu);
    if (!c.paths.empty() && !c.paths[0].empty()) {
      EXPECT_EQ(asked, c.paths);
    } else {
      EXPECT_EQ(asked.size(), c.paths.size());
    }
  }
}

TEST_F(WithGroup, ItemsAreAcknowledgedOnlyAfterTheSaveSoACrashLosesNothing) {
  for (const char* text : {"one", "two", "three"}) send_text(ann, gid, text);
  const fs::path dir = ben.st().profile_dir;
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The pass saves; the process dies before it can acknowledge.
    auto pass = poll_inbox_pass(ben.st(), true);
    if (pass.ok() && pass->ack) raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // What the dead process saved is there; the homeserver offers the items
  // again and applying them a second time changes nothing.
  ben.client.reset();
  auto reopened = load_profile_state(dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  ben.client = std::make_unique<Client>(dir);
  ben.client->account_state = std::move(*reopened);
  EXPECT_EQ(messages_in(ben.st(), gid), 3u);
  EXPECT_EQ(raw_inbox(ben).size(), 3u);
  auto again = poll(ben);
  EXPECT_TRUE(bodies(again).empty()) << describe(again);
  EXPECT_EQ(messages_in(ben.st(), gid), 3u);
  EXPECT_TRUE(raw_inbox(ben).empty());
  send_text(ann, gid, "four");
  EXPECT_EQ(bodies(poll(ben)), std::vector<std::string>{"four"});
}

TEST_F(WithGroup, StreamItemsGiveTheSameUpdatesAsPolling) {
  send_text(ann, gid, "first");
  send_text(ann, gid, "second");
  // A copy of Ben's profile takes the items from the stream, the original
  // polls them.
  ASSERT_TRUE(save_profile_state(ben.st()).ok());
  const fs::path copy = fresh_dir("stream");
  fs::copy(ben.st().profile_dir, copy, fs::copy_options::recursive);
  AccountState streamed = load_profile_state(copy).value();

  std::vector<nlohmann::json> pushed;
  for (const JsonValue& item : raw_inbox(ben)) {
    pushed.push_back(nlohmann::json::parse(write_json_text(item).value()));
  }
  ASSERT_EQ(pushed.size(), 2u);
  // A broken item in between is noted and the next one still applies.
  pushed.insert(pushed.begin() + 1, nlohmann::json{{"cursor", "x"}, {"delivery", {{"from", 5}}}});
  auto applied = apply_stream_items(streamed, stream_items_to_json(pushed));
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  auto polled = poll(ben);

  std::vector<nlohmann::json> from_stream = events_to_updates(std::move(applied->events));
  std::vector<nlohmann::json> from_poll = events_to_updates(std::move(polled));
  ASSERT_EQ(from_stream.size(), from_poll.size() + 1) << nlohmann::json(from_stream).dump();
  EXPECT_EQ(from_stream[1]["text"], "skipped an item: missing text field \"from\"");
  from_stream.erase(from_stream.begin() + 1);
  EXPECT_EQ(from_stream, from_poll);
  EXPECT_EQ(applied->ack, std::optional<std::string>(pushed.back()["cursor"].get<std::string>()));
  EXPECT_EQ(messages_in(streamed, gid), messages_in(ben.st(), gid));
}

struct SmallInbox : WithGroup {
  SmallInbox() : WithGroup({"--inbox-limit", "4"}) {}
};

TEST_F(SmallInbox, AGapMakesTheDeviceRejoinUnderANewKey) {
  const Key32 old_key = ben.st().device.public_key();
  for (int i = 0; i < 6; ++i) send_text(ann, gid, "flood " + std::to_string(i));
  auto events = poll(ben);
  const Key32 new_key = ben.st().device.public_key();
  ASSERT_NE(new_key, old_key) << describe(events);
  bool told = false;
  for (const ClientEvent& e : events) {
    if (const auto* a = std::get_if<EvAccountAlert>(&e)) {
      told |= a->text ==
              "This device was offline too long to catch up. It's been re-added to your chats.";
    }
  }
  EXPECT_TRUE(told) << describe(events);
  EXPECT_FALSE(ben.st().pending_rotation);
  const Chat* chat = find_chat(ben.st().chats, chat_of(gid));
  ASSERT_NE(chat, nullptr);
  EXPECT_FALSE(chat->group);
  // The chain says the same, and a restart finds the new key.
  FetchedChain chain = fetch_account_chain(ann.st(), ben.id(), "", true).value();
  EXPECT_TRUE(chain.state.devices.contains(new_key));
  EXPECT_FALSE(chain.state.devices.contains(old_key));
  EXPECT_EQ(load_profile_state(ben.st().profile_dir).value().device.public_key(), new_key);

  // Ann follows Ben's chain: his old device leaves the group, the new one
  // comes in and gets the chat back.
  (void)poll(ann);
  EXPECT_EQ(devices_in(ann.st(), gid, ben.id()), std::set<Key32>{new_key});
  auto rejoined = poll(ben);
  chat = find_chat(ben.st().chats, chat_of(gid));
  ASSERT_TRUE(chat && chat->group) << describe(rejoined);
  send_text(ann, gid, "welcome back");
  EXPECT_EQ(bodies(poll(ben)), std::vector<std::string>{"welcome back"});
}

// A direct chat made the way people make one (an invite, an accept) between
// the two servers and used only through the command table: each change shows
// in both sides' histories, pages, chat lists and sync updates.
TEST_F(Federated, ADirectChatThroughTheCommandTable) {
  Person ann = register_at(a, "ann");
  Person ben = register_at(b, "ben");
  ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
  make_contacts(ben, ann);
  const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann.id();
  const std::string thumbs = "\xF0\x9F\x91\x8D";
  using nlohmann::json;
  auto call = [](Person& p, const char* name, json args) {
    auto got = dispatch_command(*p.client, name, args);
    EXPECT_TRUE(got.ok()) << name << ": " << got.error().text();
    return got.ok() ? *got : json();
  };
  auto updates = [&](Person& p) { return call(p, "sync", json::object()); };
  auto has_update = [](const json& list, const std::string& kind, const std::string& chat) {
    for (const json& u : list)
      if (u.value("kind", "") == kind && u.value("chat", "") == chat) return true;
    return false;
  };
  auto view = [&](Person& p, const std::string& chat, const std::string& id) {
    json all = call(p, "history", {{"chat", chat}});
    for (const json& v : all)
      if (v["id"] == id) return v;
    return json();
  };
  auto entry = [&](Person& p, const std::string& chat) {
    for (const json& e : call(p, "chats", json::object()))
      if (e["chat"] == chat) return e;
    return json();
  };

  // A text with a link preview whose picture is uploaded; the other side's
  // update, view, list entry and the picture through its own server.
  const std::string link = "https://example.test/page";
  const std::string picture =  // a 1x1 PNG
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJg"
      "gg==";
  call(ann, "send",
       {{"chat", to_ben},
        {"text", "look: " + link},
        {"preview",
         {{"url", link},
          {"title", "A page"},
          {"desc", "What it says"},
          {"image", {{"mime", "image/png"}, {"data", picture}}}}}});
  const std::string first = last_message(ann, to_ben)->id.str();
  json got = updates(ben);
  EXPECT_TRUE(has_update(got, "message", to_ann)) << got.dump();
  json seen_by_ben = view(ben, to_ann, first);
  EXPECT_EQ(seen_by_ben["body"], "look: " + link);
  EXPECT_EQ(seen_by_ben["outgoing"], false);
  ASSERT_EQ(seen_by_ben["previews"].size(), 1u) << seen_by_ben.dump();
  EXPECT_EQ(seen_by_ben["previews"][0]["title"], "A page");
  EXPECT_EQ(seen_by_ben["previews"][0]["desc"], "What it says");
  EXPECT_EQ(seen_by_ben["previews"][0]["image"], true);
  EXPECT_EQ(call(ben, "preview_image", {{"chat", to_ann}, {"msg", first}}),
            json({{"mime", "image/png"}, {"data", picture}}));
  EXPECT_EQ(view(ann, to_ben, first)["previews"], seen_by_ben["previews"]);
  EXPECT_EQ(entry(ben, to_ann)["unread"], 1);
  EXPECT_EQ(entry(ben, to_ann)["last"]["id"], first);
  call(ben, "mark_seen", {{"chat", to_ann}});
  EXPECT_EQ(entry(ben, to_ann)["unread"], 0);

  // A reply, an edit, a reaction added and taken back, a deletion.
  call(ben, "send", {{"chat", to_ann}, {"text", "nice"}, {"reply", first}});
  const std::string second = last_message(ben, to_ann)->id.str();
  got = updates(ann);
  EXPECT_TRUE(has_update(got, "message", to_ben)) << got.dump();
  EXPECT_EQ(view(ann, to_ben, second)["reply"], first);
  call(ann, "edit", {{"chat", to_ben}, {"target", first}, {"text", "look again: " + link}});
  EXPECT_TRUE(has_update(updates(ben), "chat-event", to_ann));
  EXPECT_EQ(view(ben, to_ann, first)["body"], "look again: " + link);
  EXPECT_EQ(view(ben, to_ann, first)["edited"], true);
  call(ben, "react", {{"chat", to_ann}, {"target", first}, {"emoji", thumbs}});
  EXPECT_TRUE(has_update(updates(ann), "chat-event", to_ben));
  const json reacted = {
      {{"count", 1}, {"emoji", thumbs}, {"mine", false}, {"who", {ben.st().handle}}}};
  EXPECT_EQ(view(ann, to_ben, first)["reactions"], reacted);
  EXPECT_EQ(message_of(ben, to_ann, first)->reactions(),
            message_of(ann, to_ben, first)->reactions());
  call(ben, "react", {{"chat", to_ann}, {"target", first}, {"emoji", thumbs}, {"remove", true}});
  (void)updates(ann);
  EXPECT_TRUE(message_of(ann, to_ben, first)->reactions().empty());

  // Typing on and off reaches Ben's open stream only (the server keeps no
  // copy to poll) and touches neither history.
  const size_t before_typing = find_chat(ben.st().chats, to_ann)->messages.size();
  const json info = call(ben, "stream_info", json::object());
  testing::StreamClient stream(info.value("url", ""), info.value("token", ""));
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(stream.wait_for([](const json& f) { return f.value("t", "") == "ready"; }))
      << stream.error();
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    call(ann, "typing", {{"chat", to_ben}, {"on", on}});
    auto item = stream.wait_for([](const json& f) {
      return f.value("t", "") == "item" && f["item"].is_object() && !f["item"].contains("cursor");
    });
    ASSERT_TRUE(item) << stream.error();
    const json applied = call(ben, "stream_items", {{"items", json::array({(*item)["item"]})}});
    EXPECT_TRUE(applied["ack"].is_null()) << applied.dump();
    EXPECT_EQ(applied["updates"],
              json::array(
                  {{{"kind", "typing"}, {"chat", to_ann}, {"from", ann.st().handle}, {"on", on}}}))
        << applied.dump();
  }
  EXPECT_FALSE(has_update(updates(ben), "typing", to_ann));

  // Ann's presence reaches the same stream as a frame carrying her
  // profile's version; newer than the none Ben holds, it refreshes his copy.
  ASSERT_EQ(call(ann, "publish_profile", {{"name", "Ann"}})["v"], 1);
  call(ann, "set_presence", {{"state", "busy"}, {"status", "in a meeting"}});
  auto frame = stream.wait_for([&](const json& f) {
    return f.value("t", "") == "presence" && f.value("id", "") == ann.id();
  });
  ASSERT_TRUE(frame) << stream.error();
  EXPECT_EQ((*frame)["state"], "busy");
  EXPECT_EQ((*frame)["pv"], 1);
  EXPECT_FALSE(ben.st().profiles.count(ann.id()));
  EXPECT_EQ(call(ben, "presence_frame", {{"frame", *frame}}),
            json::array({{{"kind", "presence"}, {"id", ann.id()}}}));
  EXPECT_EQ(entry(ben, to_ann)["presence"]["state"], "busy");
  EXPECT_EQ(entry(ben, to_ann)["presence"]["status"], "in a meeting");
  ASSERT_TRUE(ben.st().profiles.count(ann.id()));
  EXPECT_EQ(ben.st().profiles.at(ann.id()).name, "Ann");
  EXPECT_EQ(load_profile_state(ben.st().profile_dir).value().profiles.at(ann.id()).v, 1u);
  EXPECT_EQ(find_chat(ben.st().chats, to_ann)->messages.size(), before_typing);
  EXPECT_EQ(find_chat(ann.st().chats, to_ben)->messages.size(), before_typing);

  // Receipts both ways: each asks, the other switches them on and marks read.
  for (auto [asker, reader, at_asker, at_reader] :
       {std::tuple<Person*, Person*, std::string, std::string>{&ann, &ben, to_ben, to_ann},
        std::tuple<Person*, Person*, std::string, std::string>{&ben, &ann, to_ann, to_ben}}) {
    SCOPED_TRACE(asker->st().handle);
    call(*asker, "set_ask_receipts", {{"chat", at_asker}, {"on", true}});
    call(*asker, "send", {{"chat", at_asker}, {"text", "tell me when you've read this"}});
    const std::string asking = last_message(*asker, at_asker)->id.str();
    (void)updates(*reader);
    EXPECT_EQ(view(*reader, at_reader, asking)["asked_receipt"], true);
    call(*reader, "set_receipts", {{"chat", at_reader}, {"on", true}});
    call(*reader, "mark_read", {{"chat", at_reader}});
    EXPECT_EQ(find_chat(reader->st().chats, at_reader)->receipted, asking);
    EXPECT_TRUE(has_update(updates(*asker), "chat-event", at_asker));
    EXPECT_EQ(view(*asker, at_asker, asking)["read_by"], json::array({reader->st().handle}));
  }

  call(ann, "delete", {{"chat", to_ben}, {"target", first}});
  (void)updates(ben);
  EXPECT_EQ(view(ben, to_ann, first)["deleted"], true);
  EXPECT_EQ(view(ben, to_ann, first)["body"], "");

  // Both sides hold the same messages in the same order, page by page.
  const Chat* anns = find_chat(ann.st().chats, to_ben);
  const Chat* bens = find_chat(ben.st().chats, to_ann);
  ASSERT_EQ(anns->messages.size(), bens->messages.size());
  for (size_t i = 0; i < anns->messages.size(); ++i) {
    EXPECT_EQ(anns->messages[i].id, bens->messages[i].id) << i;
    EXPECT_NE(anns->messages[i].out, bens->messages[i].out) << i;
  }
  json page = call(ben, "history_page",
                   {{"chat", to_ann}, {"end", bens->messages.size() - 1}, {"limit", 2}});
  EXPECT_EQ(page["total"], bens->messages.size());
  EXPECT_EQ(page["start"], bens->messages.size() - 3);
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["id"], bens->messages[bens->messages.size() - 3].id.str());
  EXPECT_EQ(entry(ann, to_ben)["title"], ben.st().handle);
  EXPECT_EQ(entry(ann, to_ben)["chat_ready"], true);
}

}  // namespace
}  // namespace lorvane
