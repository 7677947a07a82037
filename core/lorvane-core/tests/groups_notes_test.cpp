// The notes a merged commit leaves in the chat: people added, removed or
// gone (told apart by who proposed the removal), and device changes, which
// are all a direct chat gets.
#include <gtest/gtest.h>

#include "client/groups.h"
#include "client/membership.h"
#include "groups_fixture.h"
#include "lv/codec.h"
#include "lv/crypto.h"

using namespace lorvane;
using namespace lorvane::testing;

namespace {

struct Device {
  std::string account;
  SigningKey key;
};

struct GroupsNotes : ::testing::Test {
  SigningKey mine = key_from(1);
  TestChain me{mine, "me.test", 1000};
  TestChain ann{key_from(2), "ann.test", 1000};
  TestChain ben{key_from(3), "ben.test", 1000};
  AccountState state = state_for(me, mine);
  lv::Bytes group = lv::random_bytes(32);
  std::string chat_id;

  GroupsNotes() {
    hold_chain(state, ann);
    hold_chain(state, ben);
  }
  void start(std::string kind, std::string id) {
    GroupExtension ext;
    ext.kind = kind;
    ext.hub = "hs.test";
    ext.since = {{me.id, 0}};
    ASSERT_TRUE(create_mls_group(state.mls_identity, group, ext).ok());
    chat_id = std::move(id);
    Chat chat;
    chat.kind = kind == "group" ? ChatKind::group : ChatKind::direct;
    chat.group = group;
    insert_chat(state.chats, chat_id, std::move(chat));
  }
  // One locally merged commit; the members before it.
  std::vector<MemberDevice> change(const std::vector<Device>& add,
                                   const std::vector<MemberDevice>& remove) {
    std::vector<MemberDevice> before =
        list_group_members(*state.mls_identity.storage, group).value();
    std::vector<lv::Bytes> packages;
    for (const Device& d : add)
      packages.push_back(
          generate_key_package(new_mls_identity(d.account, d.key, std::nullopt).value(), 1, false)
              .value()
              .at(0));
    EXPECT_TRUE(
        commit_device_changes(state.mls_identity, group, packages, remove, std::nullopt).ok());
    EXPECT_TRUE(merge_pending_commit(*state.mls_identity.storage, group).ok());
    return before;
  }
  std::vector<std::string> notes_after(size_t from) {
    std::vector<std::string> out;
    const auto& msgs = find_chat(state.chats, chat_id)->messages;
    for (size_t i = from; i < msgs.size(); ++i) out.push_back(msgs[i].body);
    return out;
  }
  size_t count() { return find_chat(state.chats, chat_id)->messages.size(); }
};

MemberDevice dev(const std::string& account, const SigningKey& k) {
  return {account, k.public_key()};
}

// Notes come account by account in id order.
std::vector<std::string> in_id_order(
    const std::map<std::string, std::vector<std::string>>& by_account) {
  std::vector<std::string> out;
  for (const auto& [id, notes] : by_account) out.insert(out.end(), notes.begin(), notes.end());
  return out;
}

TEST_F(GroupsNotes, GroupChats) {
  start("group", "g:x");
  SigningKey ann1 = key_from(11), ann2 = key_from(12), ben1 = key_from(13), mine2 = key_from(14);
  auto before = change({{ann.id, ann1}, {ben.id, ben1}}, {});
  // Ann added Ben (as this device sees a commit of hers).
  size_t n = count();
  auto ev = announce_member_changes(state, group, before, ann.id);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<EvChatEvent>(*ev).chat, "g:x");
  std::vector<std::string> want;
  for (const TestChain* p : {&ann, &ben})  // in account-id order
    want.push_back("@ann.test added @" + p->handle);
  if (ann.id > ben.id) std::swap(want[0], want[1]);
  EXPECT_EQ(notes_after(n), want);

  // This account's own commit adds nobody in its notes; device changes of
  // people who stay are noted, removal first.
  before = change({{ann.id, ann2}, {me.id, mine2}}, {dev(ann.id, ann1)});
  n = count();
  ASSERT_TRUE(announce_member_changes(state, group, before, me.id));
  EXPECT_EQ(
      notes_after(n),
      in_id_order({{ann.id, {"A device of @ann.test's was removed", "@ann.test has a new device"}},
                   {me.id, {"A new device was added to your account"}}}));

  // Ben gone: by his own proposal, by someone else's, by this account's, or
  // without a map.
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> removals;
    std::vector<std::string> want;
  };
  before = change({}, {dev(ben.id, ben1)});
  const Case cases[] = {
      {"no map", std::nullopt, {"@ben.test left the group"}},
      {"himself",
       std::map<std::string, std::string>{{ben.id, ben.id}},
       {"@ben.test left the group"}},
      {"by ann",
       std::map<std::string, std::string>{{ben.id, ann.id}},
       {"@ann.test removed @ben.test"}},
      {"by this account", std::map<std::string, std::string>{{ben.id, me.id}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n = count();
    auto e =
        announce_member_changes(state, group, before, ann.id, c.removals ? &*c.removals : nullptr);
    EXPECT_EQ(e.has_value(), !c.want.empty());
    EXPECT_EQ(notes_after(n), c.want);
  }
  // Nothing changed for anyone: no note, no update.
  auto same = list_group_members(*state.mls_identity.storage, group).value();
  EXPECT_FALSE(announce_member_changes(state, group, same, ann.id));
}

TEST_F(GroupsNotes, DirectChatsGetDeviceNotesOnly) {
  start("direct", "d:" + ann.id);
  SigningKey ann1 = key_from(21), ann2 = key_from(22), mine2 = key_from(23), mine3 = key_from(24);
  change({{ann.id, ann1}, {me.id, mine2}, {me.id, mine3}}, {});
  auto before = change({{ann.id, ann2}}, {dev(me.id, mine2), dev(me.id, mine3)});
  size_t n = count();
  ASSERT_TRUE(announce_member_changes(state, group, before, ann.id));
  EXPECT_EQ(notes_after(n), in_id_order({{ann.id, {"@ann.test has a new device"}},
                                         {me.id, {"2 devices were removed from your account"}}}));
}

}  // namespace
