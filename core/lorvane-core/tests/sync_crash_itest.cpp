// A sync pass whose save stops at each of the profile's files in turn (the
// file can't be written, as on a full disk; a kill leaves the same files
// behind), against the loopback homeserver: after the restart nothing the
// batch brought is lost. Two batches: one that joins a group by a Welcome,
// and one during which the device sends a commit of its own (a queued
// removal) after the items were applied and before their save.
#include <gtest/gtest.h>

#include "client/chats.h"
#include "client/groups.h"
#include "client/store.h"
#include "client/sync.h"
#include "groups_people.h"
#include "platform.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;

namespace sync_crash_itest {

namespace fs = std::filesystem;

const char* const kFiles[] = {"chats.json",  "log.json",      "mls.json",
                              "chains.json", "profiles.json", "state.json"};

// One sync pass whose save can't write `file` (its temporary sibling is a
// folder), then the profile opened again from its files, as at the next start.
// Whatever the files hold then, no chat names a group the MLS state lacks
// (unless it left that group).
void pass_stopped_at(Person& p, const std::string& file) {
  const fs::path blocker = profile_temp_path(p.client->profile_dir / file);
  fs::create_directories(blocker);
  (void)poll_inbox(p.st(), true);  // fails, unless the pass had nothing to write there
  fs::remove_all(blocker);
  auto back = load_profile_state(p.client->profile_dir);
  ASSERT_TRUE(back.ok()) << file << ": " << back.error().text();
  p.client->account_state = std::move(*back);
  for (const auto& [id, chat] : p.st().chats)
    EXPECT_TRUE(!chat.group || chat.left ||
                holds_mls_group(*p.st().mls_identity.storage, *chat.group))
        << file << ": " << id << " names a group the MLS state lacks";
}

// The inbox items waiting for `p`, its Welcomes apart from the rest.
void waiting_items(Person& p, std::vector<JsonValue>& welcomes, std::vector<JsonValue>& traffic) {
  auto body = api_get_bytes(p.st().session, "inbox");
  ASSERT_TRUE(body.ok()) << body.error().text();
  bool gap = false;
  auto items = read_inbox_reply(lv::view(*body), gap);
  ASSERT_TRUE(items.ok()) << items.error().text();
  for (JsonValue& item : *items) {
    const JsonValue* delivery = json_get(item, "delivery");
    auto mls = delivery ? json_get_text(*delivery, "mls") : lv::Result<std::string>(lv::err(""));
    (mls.ok() && *mls == "welcome" ? welcomes : traffic).push_back(std::move(item));
  }
}

bool says(const Person& p, const std::string& chat, const std::string& text) {
  const Chat* c = chat_of(p, chat);
  return c && std::any_of(c->messages.begin(), c->messages.end(),
                          [&](const StoredMessage& m) { return m.body == text; });
}

bool in_group(const Person& p, const std::string& chat, const std::string& who) {
  const Chat* c = chat_of(p, chat);
  if (!c || !c->group) return false;
  auto people = group_people(p.st(), *c->group);
  return people.ok() && people->contains(who);
}

}  // namespace sync_crash_itest

using namespace sync_crash_itest;

TEST(SyncCrash, AWelcomeWhoseSaveStoppedAtAnyFileJoinsAfterTheRestart) {
  TestHomeserver hs("welcome-crash.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann"), ben = register_at(hs, "ben");
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ann, ben));
  for (const std::string file : kFiles) {
    const std::string g = call(ben, "create_group", {{"name", file}, {"members", {ann.id()}}});
    call(ben, "send", {{"chat", g}, {"text", "hello " + file}});
    ASSERT_NO_FATAL_FAILURE(pass_stopped_at(ann, file));
    poll_until(ann, [&] { return says(ann, g, "hello " + file); });
    ASSERT_TRUE(chat_of(ann, g) && chat_of(ann, g)->group) << file;
    call(ben, "send", {{"chat", g}, {"text", "again " + file}});
    poll_until(ann, [&] { return says(ann, g, "again " + file); });
    call(ann, "send", {{"chat", g}, {"text", "back " + file}});
    poll_until(ben, [&] { return says(ben, g, "back " + file); });
  }
}

// The save stops after "chats.json", before "mls.json": the chat the Welcome
// made is on disk, its group isn't. The group's traffic reaching the device
// before the Welcome comes again is passed over, not failed, and the Welcome
// then joins: nothing is lost and the chat works both ways.
TEST(SyncCrash, AWelcomeWhoseGroupDidntReachTheDiskJoinsAfterItsTrafficCameFirst) {
  TestHomeserver hs("welcome-order.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann"), ben = register_at(hs, "ben");
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ann, ben));
  const std::string g = call(ben, "create_group", {{"name", "order"}, {"members", {ann.id()}}});
  call(ben, "send", {{"chat", g}, {"text", "hello"}});
  ASSERT_NO_FATAL_FAILURE(pass_stopped_at(ann, "mls.json"));
  ASSERT_TRUE(chat_of(ann, g)) << "the chat reached the disk";
  EXPECT_FALSE(chat_of(ann, g)->group);
  call(ben, "send", {{"chat", g}, {"text", "early"}});

  std::vector<JsonValue> welcomes, traffic;
  ASSERT_NO_FATAL_FAILURE(waiting_items(ann, welcomes, traffic));
  ASSERT_EQ(welcomes.size(), 1u);
  ASSERT_GE(traffic.size(), 2u);
  std::vector<ClientEvent> events;
  EXPECT_EQ(apply_inbox_items(ann.st(), traffic, events), traffic.size());
  EXPECT_EQ(describe(events).find("skipped"), std::string::npos) << describe(events);

  // The next pass brings the Welcome and, behind it, the traffic again.
  poll_until(ann, [&] { return says(ann, g, "hello") && says(ann, g, "early"); });
  ASSERT_TRUE(chat_of(ann, g)->group);
  call(ben, "send", {{"chat", g}, {"text", "again"}});
  poll_until(ann, [&] { return says(ann, g, "again"); });
  call(ann, "send", {{"chat", g}, {"text", "back"}});
  poll_until(ben, [&] { return says(ben, g, "back"); });
}

TEST(SyncCrash, ABatchDuringWhichAnOwnCommitWentOutLosesNoMessageWhereverItsSaveStopped) {
  TestHomeserver hs("commit-crash.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann"), ben = register_at(hs, "ben"), cat = register_at(hs, "cat");
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ben, ann));
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(cat, ann));
  for (const std::string file : kFiles) {
    const std::string g =
        call(ann, "create_group", {{"name", file}, {"members", {ben.id(), cat.id()}}});
    for (Person* p : {&ben, &cat}) poll_until(*p, [&] { return chat_of(*p, g) != nullptr; });
    // Ann's next pass reads Ben's message, then commits Cat's leaving.
    call(ben, "send", {{"chat", g}, {"text", "hello " + file}});
    call(cat, "group_leave", {{"chat", g}});
    ASSERT_NO_FATAL_FAILURE(pass_stopped_at(ann, file));
    poll_until(ann, [&] { return says(ann, g, "hello " + file) && !in_group(ann, g, cat.id()); });
    poll_until(ben, [&] { return !in_group(ben, g, cat.id()); });
    call(ben, "send", {{"chat", g}, {"text", "again " + file}});
    poll_until(ann, [&] { return says(ann, g, "again " + file); });
    poll_until(cat, [&] { return chat_of(cat, g)->left; });
  }
}

}  // namespace
}  // namespace lorvane
