// The signed originals a chat keeps as evidence and for the history backup:
// repeats within the last 200 are dropped, passing kinds are never kept, and
// the backup line names the chat the way the history format does.
#include <gtest/gtest.h>

#include "client/chats.h"
#include "client/mod.h"
#include "groups_fixture.h"
#include "lv/codec.h"

using namespace lorvane;
using namespace lorvane::testing;

namespace {

struct ChatsOriginals : ::testing::Test {
  SigningKey device = key_from(1);
  TestChain me{device, "me.test", 1000};
  AccountState state = state_for(me, device);
  lv::Bytes group = lv::Bytes(32, 0x55);
  std::string group_chat = "g:" + lv::base64url_encode(group);
  std::string direct_chat = "d:gv:peerpeerpeerpeerpeerpeer";

  ChatsOriginals() {
    Chat g;
    g.kind = ChatKind::group;
    g.group = group;
    insert_chat(state.chats, group_chat, std::move(g));
    Chat d;
    d.peer = "gv:peerpeerpeerpeerpeerpeer";
    insert_chat(state.chats, direct_chat, std::move(d));
  }

  SignedEnvelope message(JsonValue content, std::optional<lv::Bytes> in_group = std::nullopt) {
    JsonValue body =
        json_object({{"id", json_text(me.id)}, {"ts", json_uint(5)}, {"c", std::move(content)}});
    if (in_group) body.push_member("group", JsonValue::bytes(*in_group));
    return sign_object("app-message", body, device).value();
  }
  SignedEnvelope text(int n) {
    return message(json_object({{"t", json_text("text")}, {"body", json_text(std::to_string(n))}}));
  }
  const std::vector<std::string>& kept(const std::string& chat) {
    return state.signed_originals[chat];
  }
};

TEST_F(ChatsOriginals, RepeatsOnlyWithinTheLast200AreDropped) {
  for (int others : {199, 200}) {
    SCOPED_TRACE(others);
    state.signed_originals.clear();
    record_signed_original(state, group_chat, text(-1));
    for (int i = 0; i < others; ++i) record_signed_original(state, group_chat, text(i));
    size_t before = kept(group_chat).size();
    record_signed_original(state, group_chat, text(-1));
    // With 199 in between the first is still among the last 200.
    EXPECT_EQ(kept(group_chat).size(), before + (others == 200 ? 1 : 0));
  }
  state.signed_originals.clear();
  record_signed_original(state, group_chat, text(1));
  record_signed_original(state, group_chat, text(1));
  ASSERT_EQ(kept(group_chat).size(), 1u);
  EXPECT_EQ(kept(group_chat)[0], envelope_json_text(text(1)));
}

TEST_F(ChatsOriginals, PassingKindsAreNotKept) {
  for (const char* kind : {"call", "typing", "receipt", "verify-commit", "verify-reveal"})
    record_signed_original(state, group_chat, message(json_object({{"t", json_text(kind)}})));
  EXPECT_TRUE(kept(group_chat).empty());
  // Everything else is, also a content without a kind.
  record_signed_original(state, group_chat, message(json_object({{"x", json_text("y")}})));
  record_signed_original(state, group_chat, message(json_object({{"t", json_text("react")}})));
  EXPECT_EQ(kept(group_chat).size(), 2u);
  // A body that doesn't parse is dropped.
  SignedEnvelope broken = text(3);
  broken.b = "{";
  record_signed_original(state, group_chat, broken);
  EXPECT_EQ(kept(group_chat).size(), 2u);
}

TEST_F(ChatsOriginals, BackupLinesWhileTheBackupIsOn) {
  record_signed_original(state, group_chat, text(1));
  EXPECT_TRUE(state.backup.pending.empty());

  state.backup.on = true;
  lv::Bytes other = lv::Bytes(32, 0x66);
  SignedEnvelope in_group = message(json_object({{"t", json_text("text")}}), other);
  record_signed_original(state, group_chat, in_group);
  record_signed_original(state, group_chat, text(2));
  record_signed_original(state, direct_chat, text(3));
  record_signed_original(state, "g:unknown", text(4));
  ASSERT_EQ(state.backup.pending.size(), 3u);
  auto line = [&](const JsonValue& chat, const SignedEnvelope& e) {
    return write_json_text(json_object({{"t", json_text("msg")},
                                        {"chat", clone_json_value(chat)},
                                        {"msg", envelope_to_json(e)}}))
        .value();
  };
  // The group named in the signed body comes first, then the chat's own.
  EXPECT_EQ(state.backup.pending[0], line(JsonValue::bytes(other), in_group));
  EXPECT_EQ(state.backup.pending[1], line(JsonValue::bytes(group), text(2)));
  EXPECT_EQ(state.backup.pending[2], line(json_text("gv:peerpeerpeerpeerpeerpeer"), text(3)));
  EXPECT_EQ(kept("g:unknown").size(), 1u);
}

}  // namespace
