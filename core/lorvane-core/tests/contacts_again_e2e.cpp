// Two people on two federated loopback homeservers whose relationship breaks
// and is made again: a block lifted, after which either side's add gives
// both a working chat; and a recovery whose new device puts up its key
// packages only after the contact's device sync has already run, which
// removed every old device: the contact adds the new one once its packages
// are there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/devices.h"
#include "eventually.h"
#include "groups_people.h"
#include "support/http_relay.h"

namespace lorvane {
namespace {

using testing::call;
using testing::chat_of;
using testing::has_note;
using testing::make_contacts;
using testing::Person;
using testing::poll;
using testing::poll_until;
using testing::register_at;

struct Pair : ::testing::Test {
  TestHomeserver a{"a.test"};
  TestHomeserver b{"b.test", a};
  Person ann, ben;

  void SetUp() override {
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    ann = register_at(a, "ann");
    ben = register_at(b, "ben");
    ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
    ASSERT_NO_FATAL_FAILURE(make_contacts(ann, ben));
    ASSERT_NO_FATAL_FAILURE(talk("before"));
  }

  // Each writes to the other in their direct chat, and each reads it.
  void talk(const std::string& tag) {
    const std::string to_ben = "d:" + ben.id(), to_ann = "d:" + ann.id();
    call(ann, "send", {{"chat", to_ben}, {"text", "ann " + tag}});
    poll_until(ben, [&] { return has_note(ben, to_ann, "ann " + tag); });
    call(ben, "send", {{"chat", to_ann}, {"text", "ben " + tag}});
    poll_until(ann, [&] { return has_note(ann, to_ben, "ben " + tag); });
  }

  void block_and_unblock() {
    call(ben, "block", {{"chat", "d:" + ann.id()}});
    EXPECT_EQ(ben.st().peers.at(ann.id()).state, ContactState::blocked);
    call(ben, "unblock", {{"chat", "d:" + ann.id()}});
    EXPECT_FALSE(ben.st().peers.contains(ann.id()));
  }
};

TEST_F(Pair, AfterAnUnblockTheOneWhoBlockedAddsAgainAndBothTalk) {
  block_and_unblock();
  call(ben, "add", {{"code", call(ann, "create_invite", nlohmann::json::object())}});
  poll_until(ann, [&] {
    auto it = ann.st().peers.find(ben.id());
    return it != ann.st().peers.end() && it->second.state == ContactState::pending_in;
  });
  call(ann, "accept", {{"chat", "d:" + ben.id()}});
  poll_until(ben, [&] {
    const Chat* c = chat_of(ben, "d:" + ann.id());
    return c && c->group && ben.st().peers.at(ann.id()).state == ContactState::contact;
  });
  talk("after");
}

TEST_F(Pair, AfterAnUnblockTheOneWhoWasBlockedAddsAgainAndBothTalk) {
  block_and_unblock();
  call(ann, "add", {{"code", call(ben, "create_invite", nlohmann::json::object())}});
  poll_until(ben, [&] {
    auto it = ben.st().peers.find(ann.id());
    return it != ben.st().peers.end() && it->second.state == ContactState::pending_in;
  });
  call(ben, "accept", {{"chat", "d:" + ann.id()}});
  const lv::Bytes group = *chat_of(ben, "d:" + ann.id())->group;
  poll_until(ann, [&] {
    const Chat* c = chat_of(ann, "d:" + ben.id());
    return c && c->group == group;
  });
  talk("after");
}

// Ann recovers her account on a new device. Ben's device sync runs between
// her recovery and her new device's key packages (held back by a relay until
// then): it can only remove her old devices. Once her packages are up, his
// next device sync adds the new device, and the chat works again.
TEST(Recovery, AContactAddsTheRecoveredDeviceOnceItsKeyPackagesAppear) {
  TestHomeserver a{"a.test"};
  TestHomeserver b{"b.test", a};
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  testing::HttpRelay relay(a.url());
  Person ann = register_at(a, "ann");
  Person ben = register_at(b, "ben");
  ASSERT_TRUE(ann.client->account_state && ben.client->account_state);
  ASSERT_NO_FATAL_FAILURE(make_contacts(ann, ben));
  const std::string to_ann = "d:" + ann.id(), to_ben = "d:" + ben.id();
  const lv::Bytes group = *chat_of(ben, to_ann)->group;
  const Key32 old_device = ann.st().device.public_key();
  auto ann_devices_at_ben = [&] {
    std::set<Key32> out;
    const std::vector<MemberDevice> members =
        list_group_members(*ben.st().mls_identity.storage, group).value();
    for (const MemberDevice& m : members)
      if (m.account_id == ann.id()) out.insert(m.device_key);
    return out;
  };

  std::atomic<bool> synced_between{false};
  relay.set_rule([&](const testing::RawRequest& r) {
    testing::RelayTurn turn;
    if (!testing::is_api_request(r, "POST", "keypackages/upload") || synced_between) return turn;
    // Ben hears of the recovery and runs his device sync before the upload
    // reaches the server.
    const lv_testing::Deadline deadline(std::chrono::seconds(15));
    while (!deadline.passed() && ann_devices_at_ben().contains(old_device)) {
      (void)poll_inbox(ben.st(), true);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    synced_between = true;
    return turn;
  });
  Person ann2;
  ann2.client = std::make_unique<Client>(testing::fresh_dir("e2e-recovered"));
  auto done = recover_account(*ann2.client, relay.url(), ann.st().handle,
                              ann.reply["recovery_words"].get<std::string>());
  ASSERT_TRUE(done.ok()) << done.error().text();
  ASSERT_TRUE(synced_between);
  ASSERT_TRUE(ann_devices_at_ben().empty()) << "the removal didn't happen before the upload";

  const Key32 new_device = ann2.st().device.public_key();
  // The next device sync is due at once, not after its usual pause.
  ben.st().runtime.last_device_sync = 0;
  poll_until(ben, [&] { return ann_devices_at_ben() == std::set<Key32>{new_device}; });
  poll_until(ann2, [&] {
    const Chat* c = chat_of(ann2, to_ben);
    return c && c->group == group;
  });
  call(ann2, "send", {{"chat", to_ben}, {"text", "back again"}});
  poll_until(ben, [&] { return has_note(ben, to_ann, "back again"); });
  call(ben, "send", {{"chat", to_ann}, {"text", "welcome back"}});
  poll_until(ann2, [&] { return has_note(ann2, to_ben, "welcome back"); });
}

}  // namespace
}  // namespace lorvane
