// A file we write, we can read: an arbitrary value offered where values from
// outside enter the profile (another device's account data, an admin's
// approval, a move's key copies, a file of a message, an item of the inbox
// reply) is refused there or kept; what is kept comes back the same from a
// save and a load, and the loaded state writes the same files again.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/content.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/codec.h"
#include "platform.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

AccountState account_in(const fs::path& dir) {
  static const SigningKey dev = SigningKey::from_seed(lv::Bytes(32, 3)).value();
  ApiSession s = new_api_session("http://127.0.0.1:9");
  s.set_client_base("http://127.0.0.1:9/api/v1/");  // a save asks no server
  return new_account_state(dir, std::move(s), "hs", "gv:fuzz", "me.hs", dev,
                           new_mls_identity("gv:fuzz", dev, std::nullopt).value());
}

void check(bool ok) {
  if (!ok) std::abort();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir =
      fs::temp_directory_path() / ("fuzz-roundtrip-" + std::to_string(getpid()));
  FuzzedDataProvider in(data, size);
  const int slot = in.ConsumeIntegralInRange<int>(0, 4);
  // Brackets around the text, as a peer may nest it past our own writer.
  const size_t wrap = in.ConsumeIntegralInRange<size_t>(0, 70);
  const std::string text =
      std::string(wrap, '[') + in.ConsumeRemainingBytesAsString() + std::string(wrap, ']');

  if (slot == 4) {
    // The inbox reply: every item comes out, read on its own or as its cursor
    // (for a text that is one value, not a splice of the reply's own syntax).
    auto pieces = json_array_pieces(lv::view("[" + text + "]"));
    if (!pieces.ok() || pieces->size() != 1) return 0;
    const std::string reply =
        "{\"items\":[{\"cursor\":\"1\",\"delivery\":" + text + "},{\"cursor\":\"2\"}]}";
    bool gap = false;
    auto items = read_inbox_reply(lv::view(reply), gap);
    if (!items.ok()) return 0;  // the text broke the reply's own brackets
    check(items->size() == 2 && !gap);
    auto alone = parse_json_bytes(lv::view("{\"cursor\":\"1\",\"delivery\":" + text + "}"));
    check(alone.ok() ? (*items)[0] == *alone
                     : (*items)[0] == json_object({{"cursor", json_text("1")}}));
    return 0;
  }

  fs::remove_all(dir);
  AccountState a = account_in(dir);
  if (slot == 0) {
    auto record = read_account_data(lv::view("{\"settings\":{\"s\":" + text + "}}"));
    if (!record.ok()) return 0;
    a.account = std::move(*record);
  } else {
    auto value = parse_json_bytes(lv::view(text));
    if (!value.ok()) return 0;
    if (slot == 1) {
      if (!check_json_depth(*value, kApprovalDepth).ok()) return 0;
      a.chats["g:x"].approvals["req"] = std::move(*value);
    } else if (slot == 2) {
      if (!check_json_depth(*value, kMoveKeysDepth).ok()) return 0;
      a.pending_move =
          PendingMove{"http://127.0.0.1:8", "new.hs", "me.new.hs", "", Key32{}, std::move(*value)};
    } else {
      std::vector<JsonValue> refs;
      refs.push_back(json_object({{"server", json_text("hs")},
                                  {"id", json_text(lv::base64url_encode(lv::Bytes(16, 1)))},
                                  {"key", json_text(lv::base64url_encode(lv::Bytes(16, 2)))},
                                  {"sha256", json_text(lv::base64url_encode(lv::Bytes(32, 3)))},
                                  {"size", json_uint(5)},
                                  {"x", std::move(*value)}}));
      auto files = collect_media_refs(std::move(refs));
      if (!files.ok()) return 0;
      StoredMessage m;
      m.body = "file";
      m.extras.change().files = std::move(*files);
      push_message(a.chats["d:peer"], std::move(m));
    }
  }

  check(save_profile_state(a).ok());
  auto back = load_profile_state(dir);
  check(back.ok());
  check(canon(back->account.settings) == canon(a.account.settings));
  check(back->pending_move.has_value() == a.pending_move.has_value());
  if (a.pending_move) check(canon(*back->pending_move->keys) == canon(*a.pending_move->keys));
  check(back->chats.size() == a.chats.size());
  for (const auto& [id, chat] : a.chats) {
    const Chat* got = find_chat(back->chats, id);
    check(got && canon(got->approvals) == canon(chat.approvals) &&
          got->messages.size() == chat.messages.size());
    for (size_t i = 0; i < chat.messages.size(); ++i)
      check(canon(got->messages[i].files()) == canon(chat.messages[i].files()));
  }
  const fs::path again = dir.string() + "-again";
  fs::remove_all(again);
  back->profile_dir = again;
  check(save_profile_state(*back).ok());
  for (const char* f : {"state.json", "chats.json"})
    check(decrypt_profile_file(dir / f).value() == decrypt_profile_file(again / f).value());
  fs::remove_all(again);
  set_clock_offset(0);
  return 0;
}
