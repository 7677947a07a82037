// Someone removed from a group and added back later: the removed device lets
// go of the group, keeps the chat's messages, takes the new Welcome into the
// same chat and reads and sends there again; what was said in between stays
// unknown to it.
#include <gtest/gtest.h>

#include "client/chats.h"
#include "client/groups.h"
#include "groups_people.h"
#include "support/federated_people.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;
using nlohmann::json;

// Gives the message texts in the order the chat stores them, as copies that later polling can't
// change. A chat the person doesn't have gives an empty list.
std::vector<std::string> bodies_of(const Person& p, const std::string& chat) {
  std::vector<std::string> out;
  if (const Chat* c = chat_of(p, chat))
    for (const StoredMessage& m : c->messages) out.push_back(m.body);
  return out;
}

TEST(GroupsReadd, APersonRemovedAndAddedBackReadsAndSendsInTheSameChat) {
  TestHomeserver hs("a.test", TestHomeserver::Options{{}, {}});
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann"), ben = register_at(hs, "ben"), cat = register_at(hs, "cat");
  for (Person* p : {&ann, &ben, &cat}) ASSERT_TRUE(p->client->account_state);
  // Each of them becomes a contact of Ann, who makes the group. Ben and Cat aren't made contacts
  // of each other.
  for (Person* p : {&ben, &cat}) ASSERT_NO_FATAL_FAILURE(befriend_by_commands(*p, ann));

  const std::string g =
      call(ann, "create_group", {{"name", "Ropes"}, {"members", {ben.id(), cat.id()}}});
  // The chat has to exist before the polls below call back() on its bodies, since a missing chat
  // gives an empty list.
  for (Person* p : {&ben, &cat}) poll_until(*p, [&] { return chat_of(*p, g) != nullptr; });
  call(ann, "send", {{"chat", g}, {"text", "first"}});
  // Ben has to hold this message before he's removed, or finding it later wouldn't show that the
  // chat was kept.
  poll_until(ben, [&] { return bodies_of(ben, g).back() == "first"; });

  call(ann, "group_remove", {{"chat", g}, {"who", ben.id()}});
  poll_until(ben, [&] { return chat_of(ben, g)->left; });
  // The chat stays but no longer points to an MLS group; a new value there is how the test later
  // sees that Ben is back.
  EXPECT_FALSE(chat_of(ben, g)->group.has_value());
  call(ann, "send", {{"chat", g}, {"text", "while ben was out"}});
  // Cat getting the text proves it was sent, so its absence at Ben means he was left out and not
  // that it was lost.
  poll_until(cat, [&] { return bodies_of(cat, g).back() == "while ben was out"; });

  EXPECT_EQ(call(ann, "group_add", {{"chat", g}, {"who", ben.id()}}), "added");
  poll_until(ben, [&] { return chat_of(ben, g)->group.has_value(); });
  // Taken after the polling and used only until the next command, because it refers to Ben's live
  // state.
  const Chat& back = *chat_of(ben, g);
  EXPECT_FALSE(back.left || back.leaving);
  const std::vector<std::string> seen = bodies_of(ben, g);
  // Exactly one: the old message is neither lost nor stored twice when the second Welcome lands in
  // the same chat.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "first"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "while ben was out"), 0);
  EXPECT_EQ(seen.back(), "@ann.a.test added you to this group");
  EXPECT_EQ(group_people(ben.st(), *back.group).value(), (PersonSet{ann.id(), ben.id(), cat.id()}));

  // Ben's message reaching both others shows he can send in the new epoch; Ann's reply shows he
  // can read there.
  call(ben, "send", {{"chat", g}, {"text", "back again"}});
  for (Person* p : {&ann, &cat})
    poll_until(*p, [&] { return bodies_of(*p, g).back() == "back again"; });
  call(ann, "send", {{"chat", g}, {"text", "welcome back"}});
  poll_until(ben, [&] { return bodies_of(ben, g).back() == "welcome back"; });
}

}  // namespace
}  // namespace lorvane
