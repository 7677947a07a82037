// The group commands through the command table, on three federated loopback
// homeservers, every member receiving through the inbox pass: a group made
// with someone who has no key packages yet, its name, topic and picture;
// adding and removing, add requests approved and declined; admins; a hub
// move and two admins committing in one epoch; leaving (refused as stale,
// the only admin, alone); re-creating after a fork with one member
// switching and one keeping; a restarted direct chat; and a moved hub that
// goes on ordering once the first server is gone. After every step each
// member's views of the group agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/chats.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/session.h"
#include "client/store.h"
#include "eventually.h"
#include "groups_people.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "support/federated_people.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;
using nlohmann::json;

std::string refusal(Person& p, const std::string& name, const json& args) {
  auto r = dispatch_command(*p.client, name, args);
  EXPECT_FALSE(r.ok()) << p.st().handle << " " << name << " answered " << r->dump();
  return r.ok() ? "" : r.error().text();
}

lv::Bytes group_of(const Person& p, const std::string& chat) {
  const Chat* c = chat_of(p, chat);
  return c && c->group ? *c->group : lv::Bytes();
}

uint64_t epoch_of_chat(const Person& p, const std::string& chat) {
  return group_epoch(*p.st().mls_identity.storage, group_of(p, chat)).value_or(0);
}

// What every member of a group sees alike: the shared keys of the chat list
// entry, the member rows without the viewer's own marks, the record's bytes
// and the epoch authenticator.
json shared_view(Person& p, const std::string& chat) {
  json entry;
  for (const json& e : call(p, "chats", json::object()))
    if (e["chat"] == chat) entry = e;
  json rows = call(p, "group_members", {{"chat", chat}});
  for (json& r : rows) {
    r.erase("me");
    r.erase("contact");
  }
  const lv::Bytes group = group_of(p, chat);
  const MlsStorage& storage = *p.st().mls_identity.storage;
  auto ext = load_group_extension(storage, group);
  auto mls = load_mls_group(storage, group);
  const Chat* c = chat_of(p, chat);
  return {{"title", entry.value("title", json())},
          {"topic", entry.value("topic", json())},
          {"has_avatar", entry.value("has_avatar", json())},
          {"profile_v", entry.value("profile_v", json())},
          {"group", entry.value("group", json()).is_object()
                        ? json{{"hub", entry["group"]["hub"]}, {"people", entry["group"]["people"]}}
                        : json()},
          {"members", rows},
          {"name", c ? c->name : ""},
          {"picture", c && c->picture ? lv::base64_encode(c->picture->bytes) : ""},
          {"extension", ext.ok() ? lv::base64_encode(write_group_extension(*ext).value()) : ""},
          {"authenticator", mls.ok() ? lv::base64_encode(mls->epoch_authenticator()) : ""}};
}

struct Seat {
  Person* p;
  std::string chat;
};

// Each device polls until it is at the first one's epoch, then all views agree.
void expect_agreement(const std::vector<Seat>& seats) {
  const uint64_t epoch = epoch_of_chat(*seats[0].p, seats[0].chat);
  for (const Seat& s : seats)
    poll_until(*s.p, [&] { return epoch_of_chat(*s.p, s.chat) >= epoch; });
  // Application messages (name, topic, picture) come after the commits.
  for (const lv_testing::Deadline deadline(std::chrono::seconds(60)); !deadline.passed();) {
    bool same = true;
    const json first = shared_view(*seats[0].p, seats[0].chat);
    for (const Seat& s : seats) same = same && shared_view(*s.p, s.chat) == first;
    if (same) return;
    for (const Seat& s : seats) (void)poll(*s.p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const json first = shared_view(*seats[0].p, seats[0].chat);
  for (const Seat& s : seats)
    EXPECT_EQ(shared_view(*s.p, s.chat).dump(1), first.dump(1)) << s.p->st().handle;
}

bool is_admin_in(const Person& p, const std::string& chat, const std::string& who) {
  auto ext = load_group_extension(*p.st().mls_identity.storage, group_of(p, chat));
  return ext.ok() && std::find(ext->admins.begin(), ext->admins.end(), who) != ext->admins.end();
}

std::string open_request(const Person& p, const std::string& chat, const std::string& who) {
  if (const Chat* c = chat_of(p, chat))
    for (const StoredMessage& m : c->messages)
      if (m.add_who() == who && m.add_state() == "open") return m.id.str();
  return "";
}

TEST(GroupCommands, AGroupsWholeLifeOnThreeServers) {
  ThreeServers hs("a.test", "b.test", "c.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs.a, "ann"), dan = register_at(hs.a, "dan"),
         fay = register_at(hs.a, "fay");
  Person ben = register_at(hs.b, "ben"), eve = register_at(hs.b, "eve");
  Person cat = register_at(hs.c, "cat");
  Person kim = keyless_at(hs.c, "kim");
  for (Person* p : {&ann, &dan, &fay, &ben, &eve, &cat, &kim})
    ASSERT_TRUE(p->client->account_state);
  for (Person* p : {&ben, &cat, &dan, &eve, &fay})
    ASSERT_NO_FATAL_FAILURE(befriend_by_commands(*p, ann));
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ann, kim));  // Kim accepts: Ann has packages
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(eve, ben));
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(eve, cat));
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(dan, cat));
  call(ann, "send", {{"chat", "d:" + ben.id()}, {"text", "before the group"}});
  poll_until(ben, [&] { return chat_of(ben, "d:" + ann.id())->messages.size() == 1; });
  Person ben2 = second_device(ben);
  ASSERT_TRUE(ben2.client->account_state);
  (void)poll(ann);

  // ---- Made with four people, one of whom has no key packages yet.
  json made =
      call(ann, "create_group",
           {{"name", "  Ropes  "}, {"members", {ben.id(), "@CAT.c.test", 7, dan.id(), kim.id()}}});
  ASSERT_TRUE(made.is_string());
  const std::string g = made;
  EXPECT_EQ(notes_of(ann, g),
            "You created this group\nCouldn't add @kim.c.test: no devices to add yet. Try again "
            "later.\n");
  for (Person* p : {&ben, &ben2, &cat, &dan})
    poll_until(*p, [&] { return chat_of(*p, g) && chat_of(*p, g)->name == "Ropes"; });
  call(ann, "group_meta", {{"chat", g}, {"topic", "knots  "}});
  const std::string png = lv::base64_encode(lv::view(std::string("\x89PNG\r\n\x1a\n-picture-")));
  call(ann, "group_picture", {{"chat", g}, {"picture", {{"mime", "image/png"}, {"data", png}}}});
  EXPECT_TRUE(has_note(ann, g, "You changed the topic") &&
              has_note(ann, g, "You changed the group's picture"))
      << notes_of(ann, g);
  std::vector<Seat> group = {{&ann, g}, {&ben, g}, {&ben2, g}, {&cat, g}, {&dan, g}};
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));
  EXPECT_EQ(chat_of(dan, g)->topic, "knots");

  // ---- The admin adds Kim, who has key packages now, and Fay.
  ASSERT_TRUE(upload_key_packages(kim.st(), false).ok());
  EXPECT_EQ(call(ann, "group_add", {{"chat", g}, {"who", "@kim.c.test"}}), "added");
  EXPECT_EQ(call(ann, "group_add", {{"chat", g}, {"who", fay.id()}}), "added");
  EXPECT_TRUE(has_note(ann, g, "You added @kim.c.test") &&
              has_note(ann, g, "You added @fay.a.test"));
  for (Person* p : {&kim, &fay}) {
    poll_until(*p, [&] { return chat_of(*p, g) && chat_of(*p, g)->picture.has_value(); });
    group.push_back({p, g});
  }
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));

  // ---- Members ask to add Eve: Cat's request is declined, Ben's approved
  // and carried out by his device.
  EXPECT_EQ(call(cat, "group_add", {{"chat", g}, {"who", eve.id()}}), "requested");
  poll_until(ann, [&] { return !open_request(ann, g, eve.id()).empty(); });
  const std::string declined = open_request(ann, g, eve.id());
  call(ann, "group_answer", {{"chat", g}, {"request", declined}, {"approve", false}});
  EXPECT_EQ(refusal(ann, "group_answer", {{"chat", g}, {"request", declined}, {"approve", true}}),
            "that request was already answered");
  poll_until(cat, [&] { return open_request(cat, g, eve.id()).empty(); });
  EXPECT_EQ(find_message(find_chat(cat.st().chats, g)->messages, declined)->add_state(),
            "declined");
  EXPECT_EQ(call(ben, "group_add", {{"chat", g}, {"who", "@eve.b.test"}}), "requested");
  poll_until(ann, [&] { return !open_request(ann, g, eve.id()).empty(); });
  call(ann, "group_answer",
       {{"chat", g}, {"request", open_request(ann, g, eve.id())}, {"approve", true}});
  poll_until(ben,
             [&] { return group_people(ben.st(), group_of(ben, g)).value().contains(eve.id()); });
  poll_until(eve, [&] { return chat_of(eve, g) != nullptr; });
  group.push_back({&eve, g});
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));

  // ---- Admins made and withdrawn ("on" left out makes one).
  call(ann, "group_admin", {{"chat", g}, {"who", "cat.c.test"}});
  EXPECT_TRUE(has_note(ann, g, "You made @cat.c.test an admin"));
  call(ann, "group_admin", {{"chat", g}, {"who", "cat.c.test"}, {"on", false}});
  EXPECT_TRUE(has_note(ann, g, "You removed @cat.c.test as an admin"));
  call(ann, "group_admin", {{"chat", g}, {"who", ben.id()}, {"on", true}});
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));

  // ---- Ben moves the hub to his server, which orders what follows.
  call(ben, "group_move_hub", {{"chat", g}});
  EXPECT_TRUE(has_note(ben, g, "You moved this group to b.test"));
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));
  EXPECT_EQ(load_group_extension(*dan.st().mls_identity.storage, group_of(dan, g)).value().hub,
            "b.test");

  // ---- Two admins commit in one epoch: Ann removes Fay; Ben's own
  // withdrawal comes second, is refused as stale without marking the chat
  // failed, and goes through once he has caught up.
  call(ann, "group_remove", {{"chat", g}, {"who", "@fay.a.test"}});
  EXPECT_TRUE(has_note(ann, g, "You removed @fay.a.test"));
  EXPECT_NE(refusal(ben, "group_admin", {{"chat", g}, {"who", ben.id()}, {"on", false}})
                .find("stale-epoch"),
            std::string::npos);
  EXPECT_EQ(chat_of(ben, g)->fail_since, 0u);
  poll_until(ben, [&] { return epoch_of_chat(ben, g) == epoch_of_chat(ann, g); });
  call(ben, "group_admin", {{"chat", g}, {"who", ben.id()}, {"on", false}});
  EXPECT_TRUE(has_note(ben, g, "You removed yourself as an admin")) << notes_of(ben, g);
  poll_until(fay, [&] { return chat_of(fay, g)->left; });
  EXPECT_TRUE(has_note(fay, g, "@ann.a.test removed you from the group")) << notes_of(fay, g);
  std::erase_if(group, [&](const Seat& s) { return s.p == &fay || s.p == &ben2; });
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));  // Ben's second device stays behind
  EXPECT_EQ(load_group_extension(*eve.st().mls_identity.storage, group_of(eve, g)).value().admins,
            std::vector<std::string>{ann.id()});

  // ---- Ben leaves from his second device, which is behind: the hub
  // refuses the proposals as stale, and the chat can still send. The next
  // leave goes through and another member's commit takes both devices out.
  EXPECT_EQ(refusal(ben2, "group_leave", {{"chat", g}}), "leave rejected: stale-epoch");
  EXPECT_FALSE(chat_of(ben2, g)->leaving);
  EXPECT_TRUE(load_mls_group(*ben2.st().mls_identity.storage, group_of(ben2, g))
                  .value()
                  .proposal_store()
                  .empty());
  poll_until(ben2, [&] { return epoch_of_chat(ben2, g) == epoch_of_chat(ann, g); });
  call(ben2, "send", {{"chat", g}, {"text", "still here"}});
  poll_until(dan, [&] {
    return !chat_of(dan, g)->messages.empty() &&
           chat_of(dan, g)->messages.back().body == "still here";
  });
  call(ben2, "group_leave", {{"chat", g}});
  EXPECT_TRUE(chat_of(ben2, g)->leaving);
  EXPECT_EQ(refusal(ben2, "group_leave", {{"chat", g}}), "you left this group");
  for (Person* p : {&ann, &cat, &dan, &eve, &kim})
    poll_until(*p,
               [&] { return !group_people(p->st(), group_of(*p, g)).value().contains(ben.id()); });
  for (Person* p : {&ben, &ben2}) poll_until(*p, [&] { return chat_of(*p, g)->left; });
  std::erase_if(group, [&](const Seat& s) { return s.p == &ben; });
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));

  // ---- The only admin leaves: one commit hands the role on, then the
  // proposals go out and another member commits them.
  const uint64_t before_handover = epoch_of_chat(ann, g);
  call(ann, "group_leave", {{"chat", g}});
  EXPECT_EQ(epoch_of_chat(ann, g), before_handover + 1);
  EXPECT_TRUE(chat_of(ann, g)->leaving);
  EXPECT_EQ(chat_of(ann, g)->messages.back().body, "You left the group");
  std::erase_if(group, [&](const Seat& s) { return s.p == &ann; });
  for (const Seat& s : group)
    poll_until(*s.p, [&] {
      return !group_people(s.p->st(), group_of(*s.p, g)).value().contains(ann.id());
    });
  poll_until(ann, [&] { return chat_of(ann, g)->left; });
  ASSERT_NO_FATAL_FAILURE(expect_agreement(group));
  const std::vector<std::string> admins =
      load_group_extension(*cat.st().mls_identity.storage, group_of(cat, g)).value().admins;
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_NE(admins[0], ann.id());

  // ---- Alone in a group, Cat leaves at once.
  const std::string solo = call(cat, "create_group", {{"name", "Solo"}, {"members", {eve.id()}}});
  call(cat, "group_remove", {{"chat", solo}, {"who", eve.id()}});
  call(cat, "group_leave", {{"chat", solo}});
  EXPECT_TRUE(chat_of(cat, solo)->left);
  EXPECT_EQ(chat_of(cat, solo)->messages.back().body, "You left the group");

  // ---- The hub forks the history; Cat re-creates the group without Kim,
  // who isn't her contact; Dan switches, Eve keeps the old one.
  ASSERT_NO_FATAL_FAILURE(set_test_switch(hs.b, "passed-epochs", true));
  ASSERT_TRUE(commit_own_change(cat.st(), group_of(cat, g), OwnChange{}).ok());
  ASSERT_TRUE(commit_own_change(dan.st(), group_of(dan, g), OwnChange{}).ok());
  ASSERT_NO_FATAL_FAILURE(set_test_switch(hs.b, "passed-epochs", false));
  poll_until(cat, [&] { return !chat_of(cat, g)->frozen.empty(); });
  EXPECT_EQ(call(cat, "group_recreate", {{"chat", g}}), json::array({"@kim.c.test"}));
  EXPECT_TRUE(has_note(cat, g,
                       "@kim.c.test aren't your contacts, so they weren't added. Someone who knows "
                       "them can add them, and you approve."))
      << notes_of(cat, g);
  const std::string successor = group_chat_id(group_of(cat, g));
  for (Person* p : {&dan, &eve})
    poll_until(*p, [&] { return chat_of(*p, g)->successor.has_value(); });
  EXPECT_EQ(chat_of(eve, g)->successor->first, successor);
  call(dan, "group_switch", {{"chat", g}});
  EXPECT_EQ(chat_of(dan, successor), nullptr);
  EXPECT_EQ(chat_of(dan, g)->messages.back().body, "You switched to the re-created group");
  call(eve, "group_keep", {{"chat", g}});
  EXPECT_FALSE(chat_of(eve, g)->successor);
  ASSERT_NE(chat_of(eve, successor), nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_agreement({{&cat, g}, {&dan, g}, {&eve, successor}}));
  EXPECT_EQ(chat_of(dan, g)->name, "Ropes");

  // ---- Ann restarts her direct chat with Ben: both of his devices are in
  // the new group, the messages stay, and the old group is let go.
  const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann.id();
  const lv::Bytes old_direct = group_of(ann, to_ben);
  call(ann, "restart_chat", {{"chat", to_ben}});
  EXPECT_NE(group_of(ann, to_ben), old_direct);
  EXPECT_EQ(chat_of(ann, to_ben)->messages.front().body, "before the group");
  EXPECT_EQ(chat_of(ann, to_ben)->messages.back().body,
            "You restarted this chat. Every device on both sides is in it now.");
  for (Person* p : {&ben, &ben2})
    poll_until(
        *p, [&] { return chat_of(*p, to_ann) && group_of(*p, to_ann) == group_of(ann, to_ben); });
  EXPECT_EQ(chat_of(ben, to_ann)->messages.front().body, "before the group");
  EXPECT_EQ(group_people(ann.st(), group_of(ann, to_ben)).value(), (PersonSet{ann.id(), ben.id()}));
  EXPECT_EQ(
      list_group_members(*ann.st().mls_identity.storage, group_of(ann, to_ben)).value().size(), 3u);
  const size_t kept = chat_of(ann, to_ben)->messages.size();
  ASSERT_TRUE(send_app_message(ben.st(), old_direct,
                               json_object({{"t", json_text("text")},
                                            {"id", JsonValue::bytes(lv::random_bytes(16))},
                                            {"ts", json_uint(server_now())},
                                            {"body", json_text("into the old group")}}))
                  .ok());
  call(ben2, "send", {{"chat", to_ann}, {"text", "from my other device"}});
  poll_until(ann, [&] { return chat_of(ann, to_ben)->messages.size() > kept; });
  EXPECT_EQ(chat_of(ann, to_ben)->messages.back().body, "from my other device")
      << notes_of(ann, to_ben);
  EXPECT_EQ(chat_of(ann, to_ben)->messages.size(), kept + 1);

  // ---- A group moved to b.test goes on there once a.test is gone.
  const std::string moved =
      call(ann, "create_group", {{"name", "Moved"}, {"members", {ben.id(), cat.id()}}});
  call(ann, "group_admin", {{"chat", moved}, {"who", ben.id()}});
  for (Person* p : {&ben, &ben2, &cat})
    poll_until(*p, [&] { return chat_of(*p, moved) && is_admin_in(*p, moved, ben.id()); });
  call(ben, "group_move_hub", {{"chat", moved}});
  for (Person* p : {&ben2, &cat})
    poll_until(*p, [&] { return epoch_of_chat(*p, moved) == epoch_of_chat(ben, moved); });
  hs.a.stop();
  call(ben, "group_admin", {{"chat", moved}, {"who", "@cat.c.test"}});
  ASSERT_NO_FATAL_FAILURE(expect_agreement({{&ben, moved}, {&ben2, moved}, {&cat, moved}}));
  EXPECT_TRUE(is_admin_in(cat, moved, cat.id()));
}

}  // namespace
}  // namespace lorvane
