// The chat side of joining a group by Welcome: new group chats, chats that
// waited for their group (as after a rejoin), chats that hold a group
// already, re-created groups and their successors, and direct chats with
// their peer.
#include <gtest/gtest.h>

#include "client/groups.h"
#include "client/membership.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"

using namespace lorvane;
using namespace lorvane::testing;

namespace {

struct Person {
  SigningKey key;
  TestChain chain;
  Person(uint8_t n, std::string handle) : key(key_from(n)), chain(key, std::move(handle), 1000) {}
  const std::string& id() const { return chain.id; }
};

struct GroupsWelcome : ::testing::Test {
  Person me{1, "me.test"}, ann{2, "ann.test"}, ben{3, "ben.test"}, cat{4, "cat.test"};
  AccountState state = state_for(me.chain, me.key);

  GroupsWelcome() {
    for (const Person* p : {&ann, &ben, &cat}) hold_chain(state, p->chain);
    state.peers[ann.id()] = Contact{"ann.test", std::nullopt, ContactState::contact};
  }

  // A group in this device's storage holding this device and one device of
  // each of `others` (built and merged locally; no hub involved).
  lv::Bytes make_group(std::string kind, std::vector<const Person*> others,
                       std::optional<Key32> replaces = std::nullopt) {
    lv::Bytes id = lv::random_bytes(32);
    GroupExtension ext;
    ext.kind = kind;
    ext.hub = "hs.test";
    ext.since = {{me.id(), 0}};
    if (kind == "group") ext.admins = {me.id()};
    for (const Person* p : others) ext.since[p->id()] = 0;
    ext.replaces = replaces;
    EXPECT_TRUE(create_mls_group(state.mls_identity, id, ext).ok());
    if (others.empty()) return id;
    std::vector<lv::Bytes> packages;
    for (const Person* p : others) {
      MlsIdentity them = new_mls_identity(p->id(), p->key, std::nullopt).value();
      packages.push_back(generate_key_package(them, 1, false).value().at(0));
    }
    EXPECT_TRUE(commit_device_changes(state.mls_identity, id, packages, {}, std::nullopt).ok());
    EXPECT_TRUE(merge_pending_commit(*state.mls_identity.storage, id).ok());
    return id;
  }
  static std::string gid(const lv::Bytes& g) { return "g:" + lv::base64url_encode(g); }
  static Key32 key32(const lv::Bytes& b) {
    Key32 k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
  }
  std::optional<ClientEvent> welcome(const lv::Bytes& group, bool by_self,
                                     const std::string& from) {
    auto r = welcome_into_chat(state, group, by_self, from);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::nullopt;
  }
  Chat& chat(const std::string& id) { return *state.chats.change(id); }
};

template <class E>
std::string chat_of(const std::optional<ClientEvent>& ev) {
  if (!ev || !std::holds_alternative<E>(*ev)) return "(other)";
  return std::get<E>(*ev).chat;
}

TEST_F(GroupsWelcome, NewGroupChatsAndChatsThatWaited) {
  lv::Bytes g = make_group("group", {&ann, &ben});
  state.runtime.last_device_sync = 99;
  EXPECT_EQ(chat_of<EvJoined>(welcome(g, false, ann.id())), gid(g));
  Chat& c = chat(gid(g));
  EXPECT_EQ(c.kind, ChatKind::group);
  EXPECT_EQ(c.group, g);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].body, "@ann.test added you to this group");
  // Ben isn't a contact: his devices are brought in at the next pass, now.
  EXPECT_TRUE(state.runtime.device_sync_due.contains(ben.id()));
  EXPECT_FALSE(state.runtime.device_sync_due.contains(ann.id()));
  EXPECT_EQ(state.runtime.last_device_sync, 0u);

  lv::Bytes waited = make_group("group", {&ann});
  Chat pending;
  pending.kind = ChatKind::group;
  pending.left = true;
  insert_chat(state.chats, gid(waited), std::move(pending));
  EXPECT_EQ(chat_of<EvChatEvent>(welcome(waited, true, me.id())), gid(waited));
  EXPECT_EQ(chat(gid(waited)).group, waited);
  EXPECT_FALSE(chat(gid(waited)).left);
  EXPECT_TRUE(chat(gid(waited)).messages.empty());

  // A chat whose device was removed lost its group; someone adding the
  // person back brings it in again, its messages kept and a note added.
  lv::Bytes back = make_group("group", {&ann});
  Chat removed;
  removed.kind = ChatKind::group;
  removed.left = true;
  StoredMessage earlier;
  earlier.id = "AAAAAAAAAAAAAAAAAAAAAA";
  earlier.body = "@ann.test removed you from the group";
  removed.messages.push_back(earlier);
  insert_chat(state.chats, gid(back), std::move(removed));
  EXPECT_EQ(chat_of<EvChatEvent>(welcome(back, false, ann.id())), gid(back));
  EXPECT_EQ(chat(gid(back)).group, back);
  EXPECT_FALSE(chat(gid(back)).left);
  ASSERT_EQ(chat(gid(back)).messages.size(), 2u);
  EXPECT_EQ(chat(gid(back)).messages[0].body, "@ann.test removed you from the group");
  EXPECT_EQ(chat(gid(back)).messages[1].body, "@ann.test added you to this group");
}

// A Welcome into a group whose chat holds a group already is refused, and
// the chat keeps its messages, its frozen state and its group. (A rejoin
// after a gap starts with chats that hold no group: the case above.)
TEST_F(GroupsWelcome, AChatThatHoldsAGroupIsNeverReplaced) {
  lv::Bytes g = make_group("group", {&ann});
  Chat old;
  old.kind = ChatKind::group;
  old.group = g;
  old.frozen = "stale";
  StoredMessage m;
  m.id = "AAAAAAAAAAAAAAAAAAAAAA";
  m.body = "earlier";
  old.messages.push_back(m);
  old.seen = 1;
  insert_chat(state.chats, gid(g), old);
  auto r = welcome_into_chat(state, g, true, me.id());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "that group's chat is in use");
  EXPECT_EQ(chat(gid(g)), old);
}

TEST_F(GroupsWelcome, ReCreatedGroups) {
  lv::Bytes old_group = make_group("group", {&ann, &ben});
  Chat old;
  old.kind = ChatKind::group;
  old.group = old_group;
  old.name = "Hikers";
  insert_chat(state.chats, gid(old_group), std::move(old));

  // From another device of this account: the old chat moves at once.
  lv::Bytes mine = make_group("group", {&ann}, key32(old_group));
  EXPECT_EQ(chat_of<EvChatEvent>(welcome(mine, true, me.id())), gid(old_group));
  EXPECT_EQ(chat(gid(old_group)).group, mine);
  EXPECT_EQ(chat(gid(old_group)).messages.back().body, "You re-created this group");
  EXPECT_FALSE(find_chat(state.chats, gid(mine)));

  // From someone who was in it, with nobody new: offered as the successor.
  lv::Bytes theirs = make_group("group", {&ann}, key32(mine));
  EXPECT_EQ(chat_of<EvChatEvent>(welcome(theirs, false, ann.id())), gid(old_group));
  ASSERT_TRUE(chat(gid(old_group)).successor);
  EXPECT_EQ(*chat(gid(old_group)).successor, (std::pair{gid(theirs), ann.id()}));
  EXPECT_EQ(chat(gid(old_group)).messages.back().body,
            "@ann.test re-created this group. Check who's in it before you switch.");
  EXPECT_EQ(chat(gid(theirs)).messages.back().body,
            "This is a re-creation of \u201cHikers\u201d. It stays separate until you switch to it "
            "there.");

  // With someone who was never in it: kept apart, and why.
  lv::Bytes outsider = make_group("group", {&ann, &cat}, key32(mine));
  EXPECT_EQ(chat_of<EvJoined>(welcome(outsider, false, ann.id())), gid(outsider));
  EXPECT_EQ(chat(gid(outsider)).messages.back().body,
            "This group says it replaces \u201cHikers\u201d, but @cat.test wasn't in it, so it's "
            "kept separate.");

  // A group this device has left stays apart as well.
  chat(gid(old_group)).leaving = true;
  lv::Bytes late = make_group("group", {&ann}, key32(mine));
  EXPECT_EQ(chat_of<EvJoined>(welcome(late, false, ann.id())), gid(late));
  EXPECT_EQ(chat(gid(late)).messages.back().body,
            "This group says it replaces \u201cHikers\u201d, but you've left that group, so it's "
            "kept separate.");

  // So does one this device was removed from, whose chat kept no group.
  lv::Bytes gone = make_group("group", {&ann});
  Chat removed;
  removed.kind = ChatKind::group;
  removed.left = true;
  removed.name = "Climbers";
  insert_chat(state.chats, gid(gone), std::move(removed));
  lv::Bytes after = make_group("group", {&ann}, key32(gone));
  EXPECT_EQ(chat_of<EvJoined>(welcome(after, false, ann.id())), gid(after));
  EXPECT_EQ(chat(gid(after)).messages.back().body,
            "This group says it replaces \u201cClimbers\u201d, but you've left that group, so it's "
            "kept separate.");
  EXPECT_FALSE(chat(gid(gone)).group);
}

TEST_F(GroupsWelcome, DirectChats) {
  lv::Bytes first = make_group("direct", {&ann});
  EXPECT_EQ(chat_of<EvJoined>(welcome(first, false, ann.id())), "d:" + ann.id());
  EXPECT_EQ(chat("d:" + ann.id()).group, first);
  EXPECT_TRUE(chat("d:" + ann.id()).messages.empty());

  lv::Bytes restarted = make_group("direct", {&ann});
  EXPECT_EQ(chat_of<EvChatEvent>(welcome(restarted, false, ann.id())), "d:" + ann.id());
  EXPECT_EQ(chat("d:" + ann.id()).group, restarted);
  EXPECT_EQ(chat("d:" + ann.id()).messages.back().body,
            "@ann.test restarted this chat. Every device on both sides is in it now.");

  // A pending request turns into a contact with its chain's handle.
  state.peers[ben.id()] = Contact{"", std::nullopt, ContactState::pending_out};
  EXPECT_EQ(chat_of<EvJoined>(welcome(make_group("direct", {&ben}), false, ben.id())),
            "d:" + ben.id());
  EXPECT_EQ(state.peers[ben.id()].state, ContactState::contact);

  // Nobody else in it, someone else's direct chat, and a blocked peer are refused.
  EXPECT_EQ(welcome_into_chat(state, make_group("direct", {}), false, ann.id()).error().text(),
            "group has no other member");
  lv::Bytes foreign = make_group("direct", {&cat});
  EXPECT_EQ(welcome_into_chat(state, foreign, false, ann.id()).error().text(),
            "a direct chat from someone who isn't in it");
  state.peers[cat.id()] = Contact{"cat.test", std::nullopt, ContactState::blocked};
  EXPECT_EQ(welcome_into_chat(state, foreign, false, cat.id()).error().text(),
            "that account is blocked");
  EXPECT_EQ(state.peers[cat.id()].state, ContactState::blocked);
  EXPECT_FALSE(find_chat(state.chats, "d:" + cat.id()));

  // Someone whose request waits here can't make themself a contact by
  // starting the chat; another own device that accepted the request can.
  state.peers[cat.id()] = Contact{"cat.test", std::nullopt, ContactState::pending_in};
  EXPECT_EQ(welcome_into_chat(state, foreign, false, cat.id()).error().text(),
            "a direct chat from someone whose request isn't accepted");
  EXPECT_EQ(state.peers[cat.id()].state, ContactState::pending_in);
  EXPECT_FALSE(find_chat(state.chats, "d:" + cat.id()));
  EXPECT_EQ(chat_of<EvJoined>(welcome(foreign, true, me.id())), "d:" + cat.id());
  EXPECT_EQ(state.peers[cat.id()].state, ContactState::contact);
}

}  // namespace
