// A file we write, we can read: every value from outside that its way in
// accepts (another device's account data, an admin's approval, a move's key
// copies, a message's files, an inbox item) comes back the same from a save
// and a load; what couldn't come back is refused where it enters. Also: the
// load error names the file, and the MLS state never goes to disk ahead of
// the chats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "client/content.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/codec.h"
#include "platform.h"

namespace lorvane {
namespace {

namespace roundtrip_test {

namespace fs = std::filesystem;

fs::path fresh(const std::string& tag) {
  fs::path dir =
      fs::path(::testing::TempDir()) / ("roundtrip-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

AccountState account_in(const fs::path& dir) {
  SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 3)).value();
  ApiSession s = new_api_session("http://127.0.0.1:9");
  s.set_client_base("http://127.0.0.1:9/api/v1/");
  return new_account_state(dir, std::move(s), "hs", "gv:roundtrip", "me.hs", dev,
                           new_mls_identity("gv:roundtrip", dev, std::nullopt).value());
}

// Random values of every kind, some of them nested past any file's room.
class Values {
 public:
  explicit Values(uint32_t seed) : rng_(seed) {}

  // Nested close to `room` levels deep, mostly.
  JsonValue any(size_t room) {
    const int pick = room == 0 || rng_() % 200 == 0 ? int(rng_() % 4) : 4 + int(rng_() % 3);
    switch (pick) {
      case 0:
        return JsonValue::null();
      case 1:
        return JsonValue::boolean(rng_() % 2);
      case 2:
        return JsonValue::integer(int64_t(rng_() % 2000001) - 1000000);
      case 3:
        return JsonValue::text(text());
      case 4:
      case 5: {
        JsonValue a = JsonValue::array();
        // One element goes deep, any others stay shallow.
        const size_t n = rng_() % 4 == 0 ? 1 + rng_() % 3 : 1;
        for (size_t i = 0; i < n; ++i) a.push_element(any(i == 0 ? room - 1 : 0));
        return a;
      }
      default:
        return map(room);
    }
  }

  // One member goes deep, the others stay shallow (the tree stays small).
  JsonValue map(size_t room) {
    JsonValue m = JsonValue::map();
    const size_t n = 1 + rng_() % 3;
    for (size_t i = 0; i < n; ++i)
      m.push_member("k" + std::to_string(i) + text(),
                    room == 0 ? JsonValue::null() : any(i == 0 ? room - 1 : 0));
    return m;
  }

  // Now and then shallow; mostly around the depths where the files' room ends.
  size_t room() { return rng_() % 4 == 0 ? rng_() % 10 : 55 + rng_() % 15; }
  size_t below(size_t n) { return rng_() % n; }

 private:
  std::string text() {
    static const char* kParts[] = {
        "", "a", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "/", " "};
    std::string out;
    for (size_t n = rng_() % 4; n > 0; --n) out += kParts[rng_() % 10];
    return out;
  }
  std::mt19937 rng_;
};

// The text of a value wrapped in `extra` arrays: deeper than any value our
// own writer would make, as a peer may send it.
std::string text_of(const JsonValue& v, size_t extra = 0) {
  std::string out;
  EXPECT_TRUE(write_json(v, out).ok());
  return std::string(extra, '[') + out + std::string(extra, ']');
}

// Values compare as the files hold them: members in canonical order.
std::string canon(const JsonValue& v) { return write_json_text(v).value_or("(unwritable)"); }
std::string canon(const std::vector<JsonValue>& list) {
  return canon(JsonValue::array(clone_json_values(list)));
}
std::string canon(const std::map<std::string, JsonValue>& m) {
  JsonValue o = JsonValue::map();
  for (const auto& [k, v] : m) o.push_member(k, clone_json_value(v));
  return canon(o);
}

// A media reference as a peer sends it (bytes as text), carrying `extra`.
JsonValue media_ref_with(JsonValue extra) {
  return json_object({{"server", json_text("hs")},
                      {"id", json_text(lv::base64url_encode(lv::Bytes(16, 1)))},
                      {"key", json_text(lv::base64url_encode(lv::Bytes(16, 2)))},
                      {"sha256", json_text(lv::base64url_encode(lv::Bytes(32, 3)))},
                      {"size", json_uint(5)},
                      {"x", std::move(extra)}});
}

}  // namespace roundtrip_test

using namespace roundtrip_test;

TEST(StoreRoundTrip, WhatTheWaysInAcceptComesBackFromTheFiles) {
  const fs::path dir = fresh("property");
  Values values(20261217);
  int kept = 0, refused = 0;
  for (int round = 0; round < 80; ++round) {
    AccountState a = account_in(dir);
    // Another device's account data, as fetch_account_data reads it.
    const std::string record =
        "{\"settings\":{\"s\":" + text_of(values.any(values.room() % 60), values.below(12)) + "}}";
    auto read = read_account_data(lv::view(record));
    if (read.ok()) a.account = std::move(*read);
    // An admin's approval, as apply_add_answer keeps it.
    const JsonValue approval = values.any(values.room());
    const bool approval_kept = check_json_depth(approval, kApprovalDepth).ok();
    if (approval_kept) a.chats["g:x"].approvals["req"] = clone_json_value(approval);
    // The key copies a move carries, as move_account keeps them.
    const JsonValue keys = values.any(values.room());
    if (check_json_depth(keys, kMoveKeysDepth).ok())
      a.pending_move = PendingMove{"http://127.0.0.1:8",  "new.hs", "me.new.hs", "", Key32{},
                                   clone_json_value(keys)};
    // A message's file, as apply_app_message collects it.
    std::vector<JsonValue> refs;
    refs.push_back(media_ref_with(values.any(values.room())));
    auto files = collect_media_refs(std::move(refs));
    if (files.ok()) {
      StoredMessage m;
      m.body = "file";
      m.extras.change().files = std::move(*files);
      push_message(a.chats["d:peer"], std::move(m));
    }
    kept += read.ok() + approval_kept + files.ok();
    refused += !read.ok() + !approval_kept + !files.ok();

    ASSERT_TRUE(save_profile_state(a).ok()) << round;
    auto back = load_profile_state(dir);
    ASSERT_TRUE(back.ok()) << round << ": " << back.error().text();
    EXPECT_EQ(canon(back->account.settings), canon(a.account.settings)) << round;
    EXPECT_EQ(back->chats.size(), a.chats.size()) << round;
    for (const auto& [id, chat] : a.chats) {
      const Chat* got = find_chat(back->chats, id);
      ASSERT_TRUE(got) << round << " " << id;
      EXPECT_EQ(canon(got->approvals), canon(chat.approvals)) << round;
      ASSERT_EQ(got->messages.size(), chat.messages.size()) << round;
      for (size_t i = 0; i < chat.messages.size(); ++i) {
        EXPECT_EQ(canon(got->messages[i].files()), canon(chat.messages[i].files()));
      }
    }
    ASSERT_EQ(back->pending_move.has_value(), a.pending_move.has_value()) << round;
    if (a.pending_move) {
      EXPECT_EQ(canon(*back->pending_move->keys), canon(*a.pending_move->keys)) << round;
    }
    // The loaded state writes the very same files again.
    const fs::path again = dir.string() + "-again";
    fs::remove_all(again);
    back->profile_dir = again;
    ASSERT_TRUE(save_profile_state(*back).ok());
    for (const char* f : {"state.json", "chats.json", "mls.json", "log.json"})
      EXPECT_EQ(decrypt_profile_file(dir / f).value(), decrypt_profile_file(again / f).value())
          << round << " " << f;
    fs::remove_all(again);
    fs::remove_all(dir);
  }
  // Both sides of the bound were tried.
  EXPECT_GT(kept, 40);
  EXPECT_GT(refused, 40);
}

TEST(StoreRoundTrip, AnInboxItemIsReadOnItsOwnAndOneThatCantBeIsPassedOver) {
  Values values(7);
  for (int round = 0; round < 200; ++round) {
    const std::string item = "{\"cursor\":\"5\",\"delivery\":" +
                             text_of(values.any(values.room() % 60), values.below(12)) + "}";
    const std::string reply = "{\"gap\":true,\"items\":[" + item + ",{\"cursor\":\"6\"}]}";
    bool gap = false;
    auto items = read_inbox_reply(lv::view(reply), gap);
    ASSERT_TRUE(items.ok()) << items.error().text();
    EXPECT_TRUE(gap);
    ASSERT_EQ(items->size(), 2u);
    auto alone = parse_json_bytes(item);
    if (alone.ok()) {
      EXPECT_EQ((*items)[0], *alone) << round;
    } else {
      EXPECT_EQ((*items)[0], json_object({{"cursor", json_text("5")}})) << round;
    }
    EXPECT_EQ((*items)[1], json_object({{"cursor", json_text("6")}}));
  }
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"", "missing array field \"items\""},
      {"[]", "missing array field \"items\""},
      {"{\"gap\":true}", "missing array field \"items\""},
      {"{\"items\":{}}", "missing array field \"items\""},
      {"{\"items\":[1,}", "json: unexpected input at byte 12"},
  };
  for (const Case& c : cases) {
    bool gap = false;
    auto items = read_inbox_reply(lv::view(c.reply), gap);
    ASSERT_FALSE(items.ok()) << c.reply;
    EXPECT_EQ(items.error().text(), c.error) << c.reply;
    EXPECT_EQ(gap, c.reply == "{\"gap\":true}");
  }
}

TEST(StoreRoundTrip, AStreamItemTooDeepToReadIsPassedOverWithItsCursor) {
  nlohmann::json deep = 0;
  for (int i = 0; i < 70; ++i) deep = nlohmann::json::array({deep});
  const std::vector<nlohmann::json> items = {{{"cursor", "1"}, {"delivery", deep}},
                                             {{"cursor", "2"}, {"notice", {{"t", "x"}}}},
                                             {{"delivery", deep}}};
  std::vector<JsonValue> got = stream_items_to_json(items);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json_object({{"cursor", json_text("1")}}));
  EXPECT_EQ(json_get_text(got[1], "cursor").value(), "2");
}

TEST(StoreRoundTrip, ALoadThatFailsNamesTheFile) {
  const fs::path dir = fresh("names");
  ASSERT_TRUE(save_profile_state(account_in(dir)).ok());
  std::string state = lv::to_string(decrypt_profile_file(dir / "state.json").value());
  state.insert(state.size() - 1, ",\"deep\":" + std::string(64, '[') + std::string(64, ']'));
  { std::ofstream(dir / "state.json", std::ios::trunc) << state; }
  auto loaded = load_profile_state(dir);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "couldn't read state.json: json: nested too deeply");
  fs::remove_all(dir);
}

// A file whose temporary sibling is a folder can't be written: the save stops
// there, as on a full disk.
TEST(StoreRoundTrip, TheMlsStateNeverGoesToDiskAheadOfTheChats) {
  const fs::path dir = fresh("order");
  AccountState a = account_in(dir);
  ASSERT_TRUE(save_profile_state(a).ok());
  const lv::Bytes mls_before = decrypt_profile_file(dir / "mls.json").value();
  // Keys spent (a message read) and the message kept, both in memory only.
  a.mls_identity.storage->put(lv::to_bytes("spent"), lv::to_bytes("yes"));
  StoredMessage m;
  m.body = "read in this pass";
  push_message(a.chats["d:peer"], std::move(m));
  for (const char* blocked : {"chats", "log"}) {
    if (std::string(blocked) == "log") a.signed_originals["d:peer"] = {"envelope"};
    const fs::path tmp = profile_temp_path(dir / (std::string(blocked) + ".json"));
    fs::create_directories(tmp);
    EXPECT_FALSE(persist_mls_state(a).ok()) << blocked;
    EXPECT_EQ(decrypt_profile_file(dir / "mls.json").value(), mls_before) << blocked;
    fs::remove_all(tmp);
  }
  ASSERT_TRUE(persist_mls_state(a).ok());
  EXPECT_NE(decrypt_profile_file(dir / "mls.json").value(), mls_before);
  AccountState back = load_profile_state(dir).value();
  EXPECT_EQ(back.chats.at("d:peer").messages.at(0).body, "read in this pass");
  EXPECT_EQ(back.signed_originals.at("d:peer"), std::vector<std::string>{"envelope"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lorvane
