// A group across three federated loopback homeservers, every member
// receiving through the inbox pass: own changes made through the change
// pipeline merge on every device with their notes, a device that missed
// commits catches up across a hub move, a message of an epoch everyone has
// left is dropped, a hub that shows members different histories freezes the
// chat once, and a commit that can't be checked while chains are down waits
// and is applied by the group's next traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "client/contacts.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/store.h"
#include "eventually.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "support/federated_people.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;

size_t count_notes(const Person& p, const std::string& chat, const std::string& prefix) {
  const Chat* c = find_chat(p.st().chats, chat);
  if (!c) return 0;
  return std::count_if(c->messages.begin(), c->messages.end(),
                       [&](const StoredMessage& m) { return m.body.starts_with(prefix); });
}

uint64_t epoch_in(const Person& p, const lv::Bytes& gid) {
  return group_epoch(*p.st().mls_identity.storage, gid).value();
}

std::vector<MemberDevice> devices_of(const Person& p, const lv::Bytes& gid,
                                     const std::string& who) {
  std::vector<MemberDevice> out;
  const std::vector<MemberDevice> members =
      list_group_members(*p.st().mls_identity.storage, gid).value();
  for (const MemberDevice& m : members)
    if (m.account_id == who) out.push_back(m);
  return out;
}

// Polls until `done` holds (federation takes a moment), for up to 15 s;
// returns every event of those passes.
std::vector<ClientEvent> poll_events_until(Person& p, const std::function<bool()>& done) {
  std::vector<ClientEvent> events;
  const auto until = lv_testing::Deadline(std::chrono::seconds(60)).at();
  for (;;) {
    for (ClientEvent& e : poll(p)) events.push_back(std::move(e));
    if (done()) return events;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << p.st().handle << " didn't get there: " << describe(events);
      return events;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

size_t inbox_size(const Person& p) {
  JsonValue inbox = call_client_api(p.st().session, "GET", "inbox").value();
  return json_get_array(inbox, "items").value()->size();
}

void wait_inbox(const Person& p, size_t n) {
  (void)lv_testing::eventually([&] { return inbox_size(p) >= n; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(50));
  ASSERT_GE(inbox_size(p), n) << p.st().handle;
}

// Drops everything waiting in the device's inbox, unapplied.
void drop_inbox(Person& p) {
  JsonValue inbox = call_client_api(p.st().session, "GET", "inbox").value();
  std::string last;
  for (const JsonValue& item : *json_get_array(inbox, "items").value())
    last = json_get_text(item, "cursor").value();
  if (last.empty()) return;
  ASSERT_TRUE(call_client_api(p.st().session, "POST", "inbox/ack",
                              build_one_member_object("upto", json_text(last)))
                  .ok());
}

void change(Person& by, const lv::Bytes& gid, const OwnChange& c) {
  auto r = commit_own_change(by.st(), gid, c);
  ASSERT_TRUE(r.ok()) << by.st().handle << ": " << r.error().text();
  ASSERT_TRUE(save_profile_state(by.st()).ok());
}

OwnChange edit(std::function<void(GroupExtension&)> f) {
  OwnChange c;
  c.edit = [f = std::move(f)](GroupExtension& e) -> lv::Status {
    f(e);
    return {};
  };
  return c;
}

// Ann (a.test), Ben with two devices (b.test), Cat (c.test) and Dan
// (a.test), each a contact of Ann, in Ann's group whose hub is a.test.
struct ThreeServerGroup : ::testing::Test {
  ThreeServers hs{"a.test", "b.test", "c.test"};
  Person ann, ben, ben2, cat, dan;
  lv::Bytes gid;
  std::string chat;

  void SetUp() override {
    ASSERT_TRUE(hs.ok()) << hs.error();
    ann = register_at(hs.a, "ann");
    ben = register_at(hs.b, "ben");
    cat = register_at(hs.c, "cat");
    dan = register_at(hs.a, "dan");
    ASSERT_TRUE(ann.client->account_state && ben.client->account_state &&
                cat.client->account_state && dan.client->account_state);
    for (Person* p : {&ben, &cat, &dan}) {
      ASSERT_NO_FATAL_FAILURE(befriend(*p, ann));
      (void)poll(*p);
    }
    ben2 = second_device(ben);
    ASSERT_TRUE(ben2.client->account_state);
    (void)poll(ann);

    HubGroup made = make_hub_group(ann.st(), "Ropes");
    gid = made.id;
    chat = made.chat;
    OwnChange add;
    add.key_packages = claim_key_packages(ann.st(), ben.id(), {}, lv::ByteView(gid)).value();
    ASSERT_EQ(add.key_packages.size(), 2u);
    for (Person* p : {&cat, &dan}) {
      std::vector<lv::Bytes> more =
          claim_key_packages(ann.st(), p->id(), {}, lv::ByteView(gid)).value();
      for (lv::Bytes& k : more) add.key_packages.push_back(std::move(k));
    }
    ASSERT_NO_FATAL_FAILURE(change(ann, gid, add));
    for (Person* p : {&ben, &ben2, &cat, &dan}) {
      (void)poll_events_until(*p, [&] { return find_chat(p->st().chats, chat) != nullptr; });
      ASSERT_TRUE(find_chat(p->st().chats, chat)) << p->st().handle;
    }
    for (Person* p : {&ben, &ben2, &cat, &dan})
      EXPECT_TRUE(has_note(*p, chat, "@ann.a.test added you to this group")) << notes_of(*p, chat);
  }

  std::vector<Person*> everyone() { return {&ann, &ben, &ben2, &cat, &dan}; }

  // Each device polls until it is at the committer's epoch or has left.
  void settle(std::vector<Person*> who, const Person& committer) {
    const uint64_t target = epoch_in(committer, gid);
    for (Person* p : who)
      (void)poll_events_until(*p, [&] {
        const Chat* c = find_chat(p->st().chats, chat);
        return (c && c->left) || epoch_in(*p, gid) == target;
      });
  }
};

TEST_F(ThreeServerGroup, CommitsMergeEverywhereWithTheirNotes) {
  // Cat made an admin.
  ASSERT_NO_FATAL_FAILURE(
      change(ann, gid, edit([&](GroupExtension& e) { e.admins.push_back(cat.id()); })));
  settle({&ben, &ben2, &cat, &dan}, ann);
  EXPECT_TRUE(has_note(cat, chat, "@ann.a.test made you an admin")) << notes_of(cat, chat);
  for (Person* p : {&ben, &ben2, &dan})
    EXPECT_TRUE(has_note(*p, chat, "@ann.a.test made @cat.c.test an admin")) << notes_of(*p, chat);

  // Cat takes Ann's role, then moves the group to c.test. Ben's second
  // device misses both commits.
  ASSERT_NO_FATAL_FAILURE(
      change(cat, gid, edit([&](GroupExtension& e) { std::erase(e.admins, ann.id()); })));
  OwnChange move = edit([&](GroupExtension& e) { e.hub = cat.st().server; });
  move.before_publish = [&](const DeviceCommit& c) -> lv::Status {
    LV_TRY(call_client_api(cat.st().session, "POST", "groups/create",
                           json_object({{"group", JsonValue::bytes(gid)},
                                        {"kind", json_text("group")},
                                        {"epoch-key", json_bytes32(c.next_hub_key)},
                                        {"epoch", json_uint(c.epoch + 1)}})));
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(change(cat, gid, move));
  settle({&ann, &ben, &dan}, cat);
  ASSERT_NO_FATAL_FAILURE(wait_inbox(ben2, 2));
  ASSERT_NO_FATAL_FAILURE(drop_inbox(ben2));
  EXPECT_TRUE(has_note(ann, chat, "@cat.c.test removed you as an admin")) << notes_of(ann, chat);
  EXPECT_TRUE(has_note(ben, chat, "@cat.c.test removed @ann.a.test as an admin"))
      << notes_of(ben, chat);
  for (Person* p : {&ann, &ben, &dan})
    EXPECT_TRUE(has_note(*p, chat, "@cat.c.test moved this group to c.test")) << notes_of(*p, chat);
  EXPECT_EQ(load_group_extension(*ann.st().mls_identity.storage, gid).value().hub, "c.test");

  // Cat removes Dan; Ben's second device, two commits behind, catches up
  // from both hubs.
  ASSERT_NO_FATAL_FAILURE(
      change(cat, gid, OwnChange{{}, devices_of(cat, gid, dan.id()), nullptr, nullptr}));
  settle({&ann, &ben, &ben2, &dan}, cat);
  EXPECT_TRUE(has_note(dan, chat, "@cat.c.test removed you from the group")) << notes_of(dan, chat);
  EXPECT_TRUE(find_chat(dan.st().chats, chat)->left);
  EXPECT_EQ(epoch_in(ben2, gid), epoch_in(cat, gid));
  for (const char* note :
       {"@cat.c.test removed @ann.a.test as an admin", "@cat.c.test moved this group to c.test",
        "@cat.c.test removed @dan.a.test"})
    EXPECT_TRUE(has_note(ben2, chat, note)) << note << "\n" << notes_of(ben2, chat);

  // Cat leaves; Ben's device commits the Remove, and with no admin left the
  // longest-standing person, Ann, becomes one.
  cat.st().chats.change(chat)->leaving = true;
  ASSERT_TRUE(send_leave_proposal(cat.st(), gid).ok());
  const uint64_t at_leave = epoch_in(ben, gid);
  (void)poll_events_until(ben, [&] { return epoch_in(ben, gid) > at_leave; });
  settle({&ann, &ben2, &cat}, ben);
  EXPECT_TRUE(find_chat(cat.st().chats, chat)->left);
  EXPECT_EQ(load_group_extension(*ben.st().mls_identity.storage, gid).value().admins,
            std::vector<std::string>{ann.id()});
  EXPECT_TRUE(has_note(ann, chat, "You are now an admin")) << notes_of(ann, chat);
  EXPECT_TRUE(has_note(ben2, chat, "@ann.a.test is now an admin")) << notes_of(ben2, chat);
  EXPECT_TRUE(has_note(ann, chat, "@cat.c.test left the group")) << notes_of(ann, chat);

  // Ben leaves from his first device; Ann commits it; the second device
  // learns it left from another device.
  ben.st().chats.change(chat)->leaving = true;
  ASSERT_TRUE(send_leave_proposal(ben.st(), gid).ok());
  const uint64_t at_ben_leave = epoch_in(ann, gid);
  (void)poll_events_until(ann, [&] { return epoch_in(ann, gid) > at_ben_leave; });
  settle({&ben2, &ben}, ann);
  EXPECT_TRUE(find_chat(ben.st().chats, chat)->left);
  EXPECT_TRUE(find_chat(ben2.st().chats, chat)->left);
  EXPECT_TRUE(has_note(ben2, chat, "You left the group from another device"))
      << notes_of(ben2, chat);
  EXPECT_EQ(count_notes(ben, chat, "You left the group"), 0u) << notes_of(ben, chat);
  EXPECT_EQ(group_people(ann.st(), gid).value(), PersonSet{ann.id()});
  for (Person* p : everyone())
    EXPECT_EQ(find_chat(p->st().chats, chat)->frozen, "") << p->st().handle;
}

// A message Ben made in an epoch the others have left, sent through his own
// server (which isn't the hub, so nothing refuses it as stale): every device
// drops it and keeps its chat and MLS state as they were.
TEST_F(ThreeServerGroup, AMessageOfAnEpochLeftBehindIsDropped) {
  AccountState& b = ben.st();
  const uint64_t old_epoch = epoch_in(ben, gid);
  JsonValue body = json_object({{"id", json_text(b.id)},
                                {"group", JsonValue::bytes(gid)},
                                {"ts", json_uint(server_now())},
                                {"c", json_object({{"t", json_text("text")},
                                                   {"id", JsonValue::bytes(lv::random_bytes(16))},
                                                   {"ts", json_uint(server_now())},
                                                   {"body", json_text("from the past")}})}});
  std::string plaintext = envelope_json_text(sign_object("app-message", body, b.device).value());
  mls::Group g = load_mls_group(*b.mls_identity.storage, gid).value();
  lv::Bytes late = g.encrypt(lv::view(plaintext)).value();
  ASSERT_TRUE(store_mls_group(*b.mls_identity.storage, g).ok());

  ASSERT_NO_FATAL_FAILURE(change(ann, gid, OwnChange{}));
  settle({&ben, &ben2, &cat, &dan}, ann);
  ASSERT_EQ(epoch_in(ben, gid), old_epoch + 1);

  std::vector<Person*> receivers = {&ann, &ben2, &cat, &dan};
  std::vector<Chat> chats;
  std::vector<lv::Secret> states;
  for (Person* p : receivers) {
    chats.push_back(*find_chat(p->st().chats, chat));
    states.push_back(dump_mls_state(*p->st().mls_identity.storage));
  }
  JsonValue to = JsonValue::array();
  const PersonSet people = group_people(b, gid).value();
  for (const std::string& id : people) to.push_element(json_text(id));
  JsonValue delivery = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                    {"kind", json_text("mls")},
                                    {"to", std::move(to)},
                                    {"group", JsonValue::bytes(gid)},
                                    {"epoch", json_uint(old_epoch)},
                                    {"mls", json_text("app")},
                                    {"data", JsonValue::bytes(late)}});
  JsonArray deliveries;
  deliveries.push_back(std::move(delivery));
  auto sent = post_deliveries(b.session, std::move(deliveries));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_EQ(sent->size(), 1u);
  for (size_t i = 0; i < receivers.size(); ++i) {
    Person& p = *receivers[i];
    SCOPED_TRACE(p.st().handle);
    ASSERT_NO_FATAL_FAILURE(wait_inbox(p, 1));
    std::vector<ClientEvent> events = poll(p);
    EXPECT_TRUE(bodies(events).empty()) << describe(events);
    EXPECT_TRUE(*find_chat(p.st().chats, chat) == chats[i]) << notes_of(p, chat);
    EXPECT_TRUE(dump_mls_state(*p.st().mls_identity.storage) == states[i]);
  }
}

// With the hub switched to accept a second commit for a passed epoch, the
// devices that applied the first one freeze the chat, once, with a note and
// an alarm.
TEST_F(ThreeServerGroup, AHubThatForksTheHistoryFreezesTheChatOnce) {
  ASSERT_NO_FATAL_FAILURE(set_test_switch(hs.a, "passed-epochs", true));
  ASSERT_NO_FATAL_FAILURE(change(ann, gid, OwnChange{}));
  // Cat and Dan haven't seen Ann's commit: both commit the same epoch again.
  ASSERT_NO_FATAL_FAILURE(change(cat, gid, OwnChange{}));
  ASSERT_NO_FATAL_FAILURE(change(dan, gid, OwnChange{}));
  ASSERT_NO_FATAL_FAILURE(set_test_switch(hs.a, "passed-epochs", false));

  const std::string frozen = "the group's hub gave members different changes for the same step";
  for (Person* p : {&ann, &ben, &ben2}) {
    SCOPED_TRACE(p->st().handle);
    // Both second commits reach each of them; the first already freezes.
    ASSERT_NO_FATAL_FAILURE(wait_inbox(*p, p == &ann ? 2 : 3));
    std::vector<ClientEvent> events =
        poll_events_until(*p, [&] { return !find_chat(p->st().chats, chat)->frozen.empty(); });
    for (ClientEvent& e : poll(*p)) events.push_back(std::move(e));
    EXPECT_EQ(find_chat(p->st().chats, chat)->frozen, frozen);
    EXPECT_EQ(count_notes(*p, chat, "a.test, the server that orders this group's changes"), 1u)
        << notes_of(*p, chat);
    size_t alarms = 0;
    for (const ClientEvent& e : events)
      if (const auto* alert = std::get_if<EvAccountAlert>(&e)) {
        EXPECT_EQ(alert->level, "alarm");
        EXPECT_EQ(alert->text, "a.test gave members of \u201c" + chat_title(p->st(), chat) +
                                   "\u201d different changes to the group. Re-create it, so it's "
                                   "ordered by another server.");
        ++alarms;
      }
    EXPECT_EQ(alarms, 1u) << describe(events);
  }
}

// While Ben's server fails every chain request, the commit that adds a
// person his devices don't know can't be checked: the chat is marked as
// waiting, once. Once chains come back, the group's next message brings the
// commit in and is read.
TEST_F(ThreeServerGroup, ACommitThatCantBeCheckedWaitsForTheNextTraffic) {
  Person eve = register_at(hs.c, "eve");
  ASSERT_TRUE(eve.client->account_state);
  ASSERT_NO_FATAL_FAILURE(befriend(eve, ann));
  (void)poll(eve);
  ASSERT_NO_FATAL_FAILURE(set_test_switch(hs.b, "chains-fail", true));
  OwnChange add;
  add.key_packages = claim_key_packages(ann.st(), eve.id(), {}, lv::ByteView(gid)).value();
  ASSERT_NO_FATAL_FAILURE(change(ann, gid, add));
  const uint64_t before = epoch_in(ben, gid);
  for (int pass = 0; pass < 2; ++pass) {
    for (Person* p : {&ben, &ben2}) {
      SCOPED_TRACE(p->st().handle);
      (void)poll_inbox(p->st(), true);
      const Chat* c = find_chat(p->st().chats, chat);
      EXPECT_NE(c->undecided_since, 0u);
      EXPECT_EQ(count_notes(*p, chat, "A change to this group can't be checked yet"), 1u)
          << notes_of(*p, chat);
      EXPECT_EQ(epoch_in(*p, gid), before);
      EXPECT_EQ(c->frozen, "");
    }
  }
  ASSERT_NO_FATAL_FAILURE(set_test_switch(hs.b, "chains-fail", false));
  ASSERT_TRUE(send_app_message(ann.st(), gid,
                               json_object({{"t", json_text("text")},
                                            {"id", JsonValue::bytes(lv::random_bytes(16))},
                                            {"ts", json_uint(server_now())},
                                            {"body", json_text("welcome, eve")}}))
                  .ok());
  for (Person* p : {&ben, &ben2}) {
    SCOPED_TRACE(p->st().handle);
    std::vector<ClientEvent> events;
    for (const lv_testing::Deadline deadline(std::chrono::seconds(60));
         bodies(events).empty() && !deadline.passed();) {
      for (ClientEvent& e : poll(*p)) events.push_back(std::move(e));
      if (bodies(events).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(bodies(events), std::vector<std::string>{"welcome, eve"}) << describe(events);
    EXPECT_EQ(epoch_in(*p, gid), epoch_in(ann, gid));
    EXPECT_EQ(find_chat(p->st().chats, chat)->undecided_since, 0u);
    EXPECT_TRUE(group_people(p->st(), gid).value().contains(eve.id()));
  }
}

}  // namespace
}  // namespace lorvane
