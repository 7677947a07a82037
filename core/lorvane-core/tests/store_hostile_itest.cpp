// Values from outside that would nest deeper in a profile file than where
// they arrived, through the real peers against the loopback homeserver: an
// admin's approval, settings from the page and from another own device, and
// inbox items that a federated server let through. Each is kept where it
// fits and refused where it doesn't, and the profile always opens again.
#include <gtest/gtest.h>

#include "account.h"
#include "client/account_keys.h"
#include "client/chats.h"
#include "client/store.h"
#include "eventually.h"
#include "groups_people.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "support/http_relay.h"

namespace lorvane {
namespace {

using namespace lorvane::testing;
using nlohmann::json;

namespace hostile_itest {

// `levels` nested arrays around a number.
JsonValue nested(size_t levels) {
  JsonValue v = JsonValue::integer(0);
  for (size_t i = 0; i < levels; ++i) v = JsonValue::array({std::move(v)});
  return v;
}
json nested_json(size_t levels) {
  json v = 0;
  for (size_t i = 0; i < levels; ++i) v = json::array({v});
  return v;
}

// The device as the program finds it at its next start.
void reopen(Person& p) {
  auto back = load_profile_state(p.client->profile_dir);
  ASSERT_TRUE(back.ok()) << p.st().handle << ": " << back.error().text();
  p.client->account_state = std::move(*back);
}

// Polls until a note starting with `text` comes, for up to 20 s (scaled).
std::string wait_note(Person& p, const std::string& text) {
  const lv_testing::Deadline deadline(std::chrono::seconds(20));
  while (!deadline.passed()) {
    auto events = poll_inbox(p.st(), true);
    EXPECT_TRUE(events.ok()) << events.error().text();
    if (!events.ok()) return {};
    for (const ClientEvent& e : *events)
      if (const auto* n = std::get_if<EvNote>(&e); n && n->text.starts_with(text)) return n->text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << p.st().handle << " got no note " << text;
  return {};
}

std::vector<std::string> bodies_in(const Person& p, const std::string& chat) {
  std::vector<std::string> out;
  if (const Chat* c = chat_of(p, chat))
    for (const StoredMessage& m : c->messages)
      if (!m.system) out.push_back(m.body);
  return out;
}

}  // namespace hostile_itest

using namespace hostile_itest;

// The answer's approval sits one level deeper in the chat file than in the
// message that brought it: one that can't be kept is refused with the answer.
TEST(StoreHostile, AnApprovalTooDeepToKeepIsRefusedAndTheChatsStayReadable) {
  TestHomeserver hs("hostile.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann"), ben = register_at(hs, "ben"), cat = register_at(hs, "cat");
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ben, ann));
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(cat, ben));
  const std::string g = call(ann, "create_group", {{"name", "Club"}, {"members", {ben.id()}}});
  poll_until(ben, [&] { return chat_of(ben, g) != nullptr; });
  ASSERT_EQ(call(ben, "group_add", {{"chat", g}, {"who", cat.id()}}), "requested");
  std::string request;
  poll_until(ann, [&] {
    for (const StoredMessage& m : chat_of(ann, g)->messages)
      if (m.add_who() == cat.id()) request = m.id;
    return !request.empty();
  });
  const lv::Bytes group = *chat_of(ann, g)->group;

  // Ann, an admin, answers with an "approval" the message itself can carry.
  for (size_t levels : {61, 60}) {
    JsonValue answer = json_object({{"t", json_text("add-answer")},
                                    {"ts", json_uint(server_now())},
                                    {"target", JsonValue::bytes(*lv::base64url_decode(request))},
                                    {"approval", nested(levels)}});
    ASSERT_TRUE(send_app_message(ann.st(), group, answer).ok());
    if (levels == 61) {
      EXPECT_EQ(wait_note(ben, "skipped an item"),
                "skipped an item: an approval that can't be kept: json: nested too deeply");
      const StoredMessage* asked = indexed_message(*chat_of(ben, g), request);
      ASSERT_TRUE(asked);
      EXPECT_EQ(asked->add_state(), "open");
      EXPECT_TRUE(chat_of(ben, g)->approvals.empty());
    } else {
      // One level less fits: kept as it came, and read back as it was.
      poll_until(ben, [&] { return !chat_of(ben, g)->approvals.empty(); });
    }
    ASSERT_NO_FATAL_FAILURE(reopen(ben));
  }
  EXPECT_EQ(chat_of(ben, g)->approvals.begin()->second, nested(60));
  // The chat works as before.
  call(ann, "send", {{"chat", g}, {"text", "still here"}});
  poll_until(ben, [&] { return bodies_in(ben, g).back() == "still here"; });
}

// Settings from the page, and from another device of the account, land in
// "state.json" one level deeper than in the account data.
TEST(StoreHostile, SettingsThatStateJsonCantHoldAreRefusedWherePageOrDeviceSendsThem) {
  TestHomeserver hs("settings.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  Person ann = register_at(hs, "ann");
  ASSERT_TRUE(ann.client->account_state);
  const json fits = {{"s", nested_json(60)}};  // 62 deep: the most "state.json" holds
  call(ann, "set_settings", {{"settings", fits}});
  auto too_deep =
      dispatch_command(*ann.client, "set_settings", {{"settings", {{"s", nested_json(61)}}}});
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().text(), "those settings can't be kept: json: nested too deeply");
  ASSERT_NO_FATAL_FAILURE(reopen(ann));
  EXPECT_EQ(ann.st().account.settings, json_from_bridge(fits).value());

  // Another device of Ann's writes a record whose settings are too deep for
  // "state.json" (63 deep: the record itself reads).
  AccountState& a = ann.st();
  const uint64_t version = a.account_version;
  const std::string plain =
      "{\"folders\":[],\"nicknames\":{},\"settings\":{\"s\":" + std::string(61, '[') + "0" +
      std::string(61, ']') + "}}";
  std::array<uint8_t, kSealNonceSize> nonce{};
  lv::random_fill(nonce);
  lv::Bytes ct = seal_account_data(*a.account_key, nonce,
                                   lv::view(account_data_aad(a.id, version + 1)), lv::view(plain))
                     .value();
  ASSERT_TRUE(
      call_client_api(a.session, "POST", "account/data",
                      json_object({{"ct", JsonValue::bytes(ct)}, {"replaces", json_uint(version)}}))
          .ok());
  auto changed = dispatch_command(*ann.client, "set_settings", {{"settings", {{"t", 1}}}});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(), "settings that can't be kept: json: nested too deeply");
  ASSERT_NO_FATAL_FAILURE(reopen(ann));
  EXPECT_EQ(ann.st().account.settings, json_from_bridge(fits).value());
  EXPECT_EQ(ann.st().account_version, version);
}

// An item the GET "inbox" reply carries three levels deeper than the stream
// does: read on its own, like a stream item. One that even then is too deep
// is passed over and acknowledged; the items around it are applied.
TEST(StoreHostile, InboxItemsAreReadOneByOneAndAnUnreadableOneIsAcknowledged) {
  TestHomeserver hs("inbox.test");
  ASSERT_TRUE(hs.ok()) << hs.error();
  HttpRelay relay(hs.url());
  Person ann;
  ann.client = std::make_unique<Client>(fresh_dir("e2e-relayed-ann"));
  ASSERT_TRUE(sign_up(*ann.client,
                      json_object({{"server", json_text(relay.url())}, {"name", json_text("ann")}}))
                  .ok());
  Person ben = register_at(hs, "ben");
  ASSERT_NO_FATAL_FAILURE(befriend_by_commands(ann, ben));
  const std::string chat = "d:" + ben.id();
  for (const char* text : {"one", "two", "three"})
    call(ben, "send", {{"chat", "d:" + ann.id()}, {"text", text}});

  // What a federated server let through: the first message's item as deep as
  // an item may be, the second's one level more.
  relay.set_rule([](const RawRequest& r) {
    RelayTurn turn;
    if (!is_api_request(r, "GET", "inbox")) return turn;
    turn.rewrite = [](std::string body) {
      json reply = json::parse(body);
      size_t seen = 0;
      for (json& item : reply["items"]) {
        if (!item.contains("delivery") || item["delivery"].value("mls", "") != "app") continue;
        if (seen < 2) item["delivery"]["x"] = nested_json(seen == 0 ? 61 : 62);
        ++seen;
      }
      return reply.dump();
    };
    return turn;
  });
  auto events = poll_inbox(ann.st(), true);
  ASSERT_TRUE(events.ok()) << events.error().text();
  relay.pass_everything();
  EXPECT_EQ(bodies_in(ann, chat), (std::vector<std::string>{"one", "three"}));
  // Everything was acknowledged, the unreadable item too.
  JsonValue left = call_client_api(ann.st().session, "GET", "inbox").value();
  EXPECT_TRUE(json_get_array(left, "items").value()->empty());
  call(ben, "send", {{"chat", "d:" + ann.id()}, {"text", "four"}});
  poll_until(ann, [&] { return bodies_in(ann, chat).back() == "four"; });
}

// The own homeserver's copies of the account key (GET "account/keys") are kept
// in "state.json" two levels deeper than in its reply until a move is done:
// a reply that couldn't be kept there stops the move before anything changed,
// and the profile goes on saving and opening.
TEST(StoreHostile, MoveKeysThatStateJsonCantHoldStopTheMoveBeforeAnythingChanged) {
  TestHomeserver home("keys-home.test");
  ASSERT_TRUE(home.ok()) << home.error();
  TestHomeserver next("keys-next.test", home);
  ASSERT_TRUE(next.ok()) << next.error();
  HttpRelay relay(home.url());
  Person ann;
  ann.client = std::make_unique<Client>(fresh_dir("e2e-moving-ann"));
  ASSERT_TRUE(sign_up(*ann.client,
                      json_object({{"server", json_text(relay.url())}, {"name", json_text("ann")}}))
                  .ok());
  relay.set_rule([](const RawRequest& r) {
    RelayTurn turn;
    if (!is_api_request(r, "GET", "account/keys")) return turn;
    turn.rewrite = [](std::string body) {
      json reply = json::parse(body);
      reply["x"] = nested_json(62);  // the reply reads (63 deep); "state.json" can't hold it
      return reply.dump();
    };
    return turn;
  });
  auto moved = dispatch_command(*ann.client, "move_to", {{"server", next.url()}, {"name", "ann"}});
  relay.pass_everything();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text(),
            "your server's copies of your account key can't be kept: json: nested too deeply");
  EXPECT_FALSE(ann.st().pending_move);
  // Saving goes on, and the profile opens at its old home.
  call(ann, "set_settings", {{"settings", {{"t", 1}}}});
  ASSERT_NO_FATAL_FAILURE(reopen(ann));
  EXPECT_EQ(ann.st().server, "keys-home.test");
  EXPECT_FALSE(ann.st().pending_move);
  EXPECT_EQ(ann.st().account.settings, json_from_bridge(json{{"t", 1}}).value());
}

}  // namespace
}  // namespace lorvane
