// A commit for an epoch this device already passed must be the one it
// applied; anything else proves the hub told members different stories.
#include <gtest/gtest.h>

#include "client/groups.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"

using namespace lorvane;
using namespace lorvane::testing;

namespace {

// Builds the value the chat keeps for a commit it applied, the SHA-256 of the commit's bytes. The
// digest is 32 bytes and fills the Key32 exactly, so the copy needs no length check.
Key32 hash_of(std::string_view s) {
  lv::Bytes h = lv::sha256(lv::view(s));
  Key32 k{};
  std::copy(h.begin(), h.end(), k.begin());
  return k;
}

// Members are initialized in declaration order and later ones use earlier ones: device feeds me,
// both feed state, and group feeds chat_id. Keep that order when adding fields.
struct GroupsEquivocation : ::testing::Test {
  SigningKey device = key_from(1);
  TestChain me{device, "me.test", 1000};
  AccountState state = state_for(me, device);
  lv::Bytes group = lv::Bytes(32, 0x33);
  std::string chat_id = "g:" + lv::base64url_encode(group);

  GroupsEquivocation() {
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group;
    chat.name = "Friends";
    // Each entry pairs an epoch with the hash of the commit applied there. Only 3 and 4 are
    // recorded, so the tests can use 2 and 5 as epochs with nothing to compare against.
    chat.applied = {{3, hash_of("commit three")}, {4, hash_of("commit four")}};
    insert_chat(state.chats, chat_id, std::move(chat));
  }
  const Chat& chat() { return *find_chat(state.chats, chat_id); }
  // Returns only the chat events. The account alarm goes to state.runtime.events instead, so a
  // test has to look at both places.
  std::vector<ClientEvent> run(uint64_t epoch, std::string_view commit) {
    std::vector<ClientEvent> updates;
    detect_hub_equivocation(state, group, epoch, lv::view(commit), updates);
    return updates;
  }
};

// Epoch 3 hashes to the recorded value. Epochs 5 and 2 lie on either side of the record, and
// without an entry a strange commit proves nothing.
TEST_F(GroupsEquivocation, SameCommitOrUnknownEpochChangesNothing) {
  Chat before = chat();
  EXPECT_TRUE(run(3, "commit three").empty());
  EXPECT_TRUE(run(5, "something else").empty());
  EXPECT_TRUE(run(2, "something else").empty());
  EXPECT_EQ(chat(), before);
  EXPECT_TRUE(state.runtime.events.empty());
}

TEST_F(GroupsEquivocation, ADifferentCommitFreezesOnce) {
  std::vector<ClientEvent> updates = run(4, "another commit four");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<EvChatEvent>(updates[0]).chat, chat_id);
  EXPECT_EQ(chat().frozen, "the group's hub gave members different changes for the same step");
  ASSERT_EQ(chat().messages.size(), 1u);
  // The group isn't in this device's MLS state, so the hub has no name.
  EXPECT_EQ(chat().messages[0].body,
            ", the server that orders this group's changes, sent different members different "
            "changes. This device stopped following them. Re-create the group to keep changing "
            "who's in it.");
  EXPECT_TRUE(chat().messages[0].system);
  ASSERT_EQ(state.runtime.events.size(), 1u);
  const auto& alert = std::get<EvAccountAlert>(state.runtime.events.front());
  EXPECT_EQ(alert.level, "alarm");
  EXPECT_EQ(alert.text,
            " gave members of \u201cFriends\u201d different changes to the group. Re-create it, so "
            "it's ordered by another server.");

  // Frozen already: a second proof adds nothing.
  EXPECT_TRUE(run(3, "another commit three").empty());
  // Epoch 3 is recorded and this commit's hash differs too, so without the frozen check there
  // would be a second note and a second alarm.
  EXPECT_EQ(chat().messages.size(), 1u);
  EXPECT_EQ(state.runtime.events.size(), 1u);
}

// Epoch 4 is recorded for the fixture's chat, but this group id belongs to no chat, so its entry
// must not be used.
TEST_F(GroupsEquivocation, NoChatNoAlarm) {
  std::vector<ClientEvent> updates;
  detect_hub_equivocation(state, lv::Bytes(32, 0x44), 4, lv::view(std::string_view("x")), updates);
  EXPECT_TRUE(updates.empty());
  EXPECT_TRUE(state.runtime.events.empty());
}

}  // namespace
