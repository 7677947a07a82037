#include "app.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "client/calls.h"
#include "client/contacts.h"
#include "client/group_members.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "diag.h"
#include "identity.h"
#include "lv/codec.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------- readers

lv::Error missing_argument(std::string_view key) {
  return lv::err("missing argument " + json_quoted(key));
}

lv::Error not_signed_in() { return lv::err("not signed in"); }

lv::Result<AccountState*> signed_in(Client& client) {
  if (!client.account_state) return not_signed_in();
  return &*client.account_state;
}

namespace {

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

lv::Result<std::string_view> required_string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return missing_argument(key);
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::string_view> optional_string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

bool bool_arg(const Json& args, std::string_view key) { return optional_bool_arg(args, key).value_or(false); }

lv::Result<bool> required_bool_arg(const Json& args, std::string_view key) {
  auto v = optional_bool_arg(args, key);
  if (!v) return missing_argument(key);
  return *v;
}

std::optional<bool> optional_bool_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<uint64_t> uint_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

std::vector<std::string> texts_arg(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const Json* any_arg(const Json& args, std::string_view key) { return member(args, key); }

lv::Result<lv::Bytes> decode_base64_file(std::string_view text) {
  auto bytes = lv::base64_decode(text);
  if (!bytes) return lv::err("bad file data");
  return std::move(*bytes);
}

namespace {

std::string text_member_or(const Json& object, std::string_view key, std::string_view fallback) {
  auto v = optional_string_arg(object, key);
  return std::string(v ? *v : fallback);
}

bool is_preview_image_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

}  // namespace

lv::Result<std::optional<PreviewArg>> preview_arg(const Json& args) {
  const Json* p = member(args, "preview");
  if (!p || !p->is_object()) return std::optional<PreviewArg>();
  PreviewArg out;
  out.url = text_member_or(*p, "url", "");
  out.title = text_member_or(*p, "title", "");
  out.desc = text_member_or(*p, "desc", "");
  if (const Json* image = member(*p, "image"); image && image->is_object()) {
    PreviewImageArg img;
    img.mime = text_member_or(*image, "mime", "");
    // The data is decoded before the type is looked at: bad data is an error
    // even for an image that would be dropped.
    img.data = LV_TRY(decode_base64_file(text_member_or(*image, "data", "")));
    if (is_preview_image_type(img.mime)) out.image = std::move(img);
  }
  return std::optional<PreviewArg>(std::move(out));
}

lv::Result<std::optional<ChatPicture>> picture_arg(const Json& args) {
  const Json* p = member(args, "picture");
  if (!p || p->is_null()) return std::optional<ChatPicture>();
  auto mime = optional_string_arg(*p, "mime");
  if (!mime) return lv::err("missing mime");
  auto data = optional_string_arg(*p, "data");
  if (!data) return lv::err("missing data");
  ChatPicture out;
  out.mime = std::string(*mime);
  out.bytes = LV_TRY(decode_base64_file(*data));
  return std::optional<ChatPicture>(std::move(out));
}

lv::Result<std::vector<FileArg>> files_arg(const Json& args) {
  const Json* files = member(args, "files");
  if (!files || !files->is_array()) return missing_argument("files");
  std::vector<FileArg> out;
  out.reserve(files->size());
  for (const Json& f : *files) {
    FileArg file;
    file.name = text_member_or(f, "name", "file");
    file.mime = text_member_or(f, "mime", "");
    file.data = LV_TRY(decode_base64_file(text_member_or(f, "data", "")));
    out.push_back(std::move(file));
  }
  return out;
}

lv::Result<AvatarArg> avatar_arg(const Json& args) {
  AvatarArg out;
  const Json* a = member(args, "avatar");
  if (!a) return out;
  if (a->is_string() && a->get_ref<const std::string&>() == "remove") {
    out.change = AvatarArg::Change::remove;
  } else if (a->is_object()) {
    out.change = AvatarArg::Change::set;
    out.mime = text_member_or(*a, "mime", "");
    out.data = LV_TRY(decode_base64_file(text_member_or(*a, "data", "")));
  }
  return out;
}

namespace {

// The decoder's own complaint, naming the first bad place.
lv::Result<lv::Bytes> decode_hex(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit)
      return lv::err("invalid character " + json_quoted(std::string_view(&c, 1)) + " at position " +
                     std::to_string(i));
  }
  if (text.size() % 2) return lv::err("odd number of digits");
  auto bytes = lv::hex_decode(text);
  if (!bytes) return lv::err("odd number of digits");
  return std::move(*bytes);
}

}  // namespace

lv::Result<Key32> device_key_arg(const Json& args) {
  std::string_view key = LV_TRY(required_string_arg(args, "key"));
  lv::Bytes bytes = LV_TRY(decode_hex(key));
  auto out = bytes_to_key32(std::move(bytes));
  if (!out) return lv::err("bad device key");
  return *out;
}

// ---------------------------------------------------------------- own chain

lv::Result<Json> own_chain_reply(AccountState& account) {
  OwnChain chain = LV_TRY(fetch_own_chain(account));
  Json entries = Json::array();
  const size_t n = std::min(chain.entries.size(), chain.steps.size());
  const DeviceMap none;
  for (size_t i = 0; i < n; ++i) {
    const SignedEnvelope& entry = chain.entries[i];
    const ChainStep& step = chain.steps[i];
    const DeviceMap& before = i ? chain.steps[i - 1].state.devices : none;

    Json body = Json::parse(entry.b, nullptr, /*allow_exceptions=*/false);
    auto body_member = [&](const char* key) -> Json {
      if (!body.is_object()) return nullptr;
      auto it = body.find(key);
      return it == body.end() ? Json(nullptr) : *it;
    };
    std::string by;
    if (step.recovery_signed) {
      by = "recovery key";
    } else if (entry.k) {
      by = device_name_of(before, step.state.devices, *entry.k).value_or("");
    }
    if (by.empty()) by = std::string(default_device_name());
    const Key32 hash = hash_envelope(entry);
    entries.push_back({
        {"seq", body_member("seq")},
        {"ts", body_member("ts")},
        {"prev", body_member("prev")},
        {"ops", body_member("ops")},
        {"hash", lv::hex_encode(lv::ByteView(hash.data(), hash.size()))},
        {"signer", entry.k ? Json(lv::hex_encode(lv::ByteView(entry.k->data(), entry.k->size())))
                           : Json(nullptr)},
        {"by", by},
        {"by_recovery", step.recovery_signed},
        {"state",
         {{"handle", step.state.handle},
          {"home", step.state.home},
          {"devices", step.state.devices.size()},
          {"recovery_uses", step.state.recovery_uses}}},
    });
  }
  return Json{{"id", account.id}, {"entries", std::move(entries)}};
}

// ---------------------------------------------------------------- handlers

namespace {

lv::Error not_available(std::string_view name) {
  return lv::err(std::string(name) + " isn't available yet");
}

// A command name as a template argument, so that one handler template
// serves every row of the same shape.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Rows whose only reads are required texts, then the account check (for the
// rows that check it first, the dispatcher already has).
template <Name name, Name... keys>
lv::Result<Json> texts_then_unavailable(Client& client, const Json& args) {
  const std::array<std::string_view, sizeof...(keys)> names = {keys.view()...};
  for (std::string_view key : names) LV_TRY(required_string_arg(args, key));
  LV_TRY(signed_in(client));
  return not_available(name.view());
}

// Rows that work without an account and whose operation is missing.
template <Name name, Name... keys>
lv::Result<Json> open_then_unavailable(Client&, const Json& args) {
  const std::array<std::string_view, sizeof...(keys)> names = {keys.view()...};
  for (std::string_view key : names) LV_TRY(required_string_arg(args, key));
  return not_available(name.view());
}

template <Name name>
lv::Result<Json> open_unavailable(Client&, const Json&) {
  return not_available(name.view());
}

// ---- Account and onboarding

lv::Result<Json> me_command(Client& client, const Json&) {
  if (!client.account_state) return Json(nullptr);
  return me_reply(*client.account_state);
}

lv::Result<Json> register_row(Client& client, const Json& args) {
  auto invite = optional_string_arg(args, "invite");
  std::string_view server = trim_white_space(LV_TRY(required_string_arg(args, "server")));
  std::string_view name = trim_white_space(LV_TRY(required_string_arg(args, "name")));
  JsonValue request = json_object({{"server", json_text(server)}, {"name", json_text(name)}});
  // A blank invite is no invite: the server document's own one applies.
  if (invite && !trim_white_space(*invite).empty())
    request.push_member("invite", json_text(trim_white_space(*invite)));
  return register_command(client, request);
}

lv::Result<Json> import_profile_row(Client& client, const Json& args) {
  std::string path(trim_white_space(LV_TRY(required_string_arg(args, "path"))));
  if (path.starts_with("~/")) {
    std::string home;
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else {
      auto profile = user_profile_folder();
      if (!profile.ok()) return no_home_folder_error(profile.error());
      home = std::move(*profile);
    }
    path = (fs::path(home) / path.substr(2)).string();
  }
  Client imported = LV_TRY(import_profile_dir(path, client.profile_dir));
  Json me = imported.account_state ? me_reply(*imported.account_state) : Json(nullptr);
  client = std::move(imported);
  return me;
}

lv::Result<Json> start_approval_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "code"));
  LV_TRY(required_string_arg(args, "name"));
  (void)bool_arg(args, "scanned");
  LV_TRY(signed_in(client));
  return not_available("start_approval");
}

lv::Result<Json> finish_approval_row(Client& client, const Json&) {
  if (!client.pending_approval) return lv::err("no approval in progress");
  LV_TRY(signed_in(client));
  return not_available("finish_approval");
}

lv::Result<Json> cancel_approval_row(Client& client, const Json&) {
  client.pending_approval.reset();
  return Json(nullptr);
}

lv::Result<Json> begin_link_row(Client&, const Json& args) {
  LV_TRY(required_string_arg(args, "server"));
  LV_TRY(required_string_arg(args, "handle"));
  return not_available("begin_link");
}

lv::Result<Json> recover_row(Client&, const Json& args) {
  LV_TRY(required_string_arg(args, "server"));
  LV_TRY(required_string_arg(args, "handle"));
  LV_TRY(required_string_arg(args, "words"));
  return not_available("recover");
}

lv::Result<Json> own_chain_row(Client& client, const Json&) {
  return own_chain_reply(*client.account_state);
}

lv::Result<Json> move_to_row(Client& client, const Json& args) {
  (void)optional_string_arg(args, "invite");
  LV_TRY(required_string_arg(args, "server"));
  LV_TRY(required_string_arg(args, "name"));
  LV_TRY(signed_in(client));
  return not_available("move_to");
}

lv::Result<Json> drafts_row(Client& client, const Json&) {
  if (!client.account_state) return Json::object();
  return read_drafts(client.account_state->profile_dir);
}

lv::Result<Json> set_draft_row(Client& client, const Json& args) {
  std::string chat(LV_TRY(required_string_arg(args, "chat")));
  std::string_view text = optional_string_arg(args, "text").value_or("");
  LV_CHECK(set_draft(client.account_state->profile_dir, chat, text));
  return Json(nullptr);
}

lv::Result<Json> set_ask_receipts_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  const bool on = bool_arg(args, "on");
  AccountState* account = LV_TRY(signed_in(client));
  const std::string id = LV_TRY(resolve_chat_id(*account, chat));
  Chat* found = find_chat(account->chats, id);
  if (!found) return lv::err("no such chat");
  found->ask_receipts = on;
  LV_CHECK(save_profile_state(*account));
  return Json(nullptr);
}

lv::Result<Json> call_settings_row(Client& client, const Json& args) {
  AccountState& account = *client.account_state;
  if (auto direct = optional_bool_arg(args, "direct")) {
    account.call_direct = *direct;
    LV_CHECK(save_profile_state(account));
  }
  return Json{{"direct", account.call_direct}};
}

lv::Result<Json> set_nickname_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_string_arg(args, "name"));
  if (chat.size() < 2 || !chat.starts_with("d:")) return lv::err("nicknames are for contacts");
  LV_TRY(signed_in(client));
  return not_available("set_nickname");
}

lv::Result<Json> set_settings_row(Client& client, const Json& args) {
  const Json* settings = any_arg(args, "settings");
  LV_TRY(signed_in(client));
  LV_TRY(json_from_bridge(settings ? *settings : Json::object()));
  return not_available("set_settings");
}

lv::Result<Json> restore_backup_row(Client& client, const Json& args) {
  auto passphrase = optional_string_arg(args, "passphrase");
  (void)passphrase;  // blank counts as absent
  LV_TRY(signed_in(client));
  return not_available("restore_backup");
}

lv::Result<Json> remove_device_row(Client& client, const Json& args) {
  LV_TRY(device_key_arg(args));
  LV_TRY(signed_in(client));
  return not_available("remove_device");
}

// ---- Stream hold

lv::Result<Json> stream_items_row(Client& client, const Json& args) {
  const Json* items = any_arg(args, "items");
  AccountState* account = LV_TRY(signed_in(client));
  std::vector<JsonValue> converted;
  if (items && items->is_array())
    converted = stream_items_to_json(items->get_ref<const Json::array_t&>());
  StreamApplied applied = LV_TRY(apply_stream_items(*account, converted));
  return Json{{"updates", events_to_updates(std::move(applied.events))},
              {"ack", applied.ack ? Json(*applied.ack) : Json(nullptr)}};
}

lv::Result<Json> presence_frame_row(Client& client, const Json& args) {
  const Json* frame = any_arg(args, "frame");
  LV_TRY(signed_in(client));
  LV_TRY(json_from_bridge(frame ? *frame : Json::object()));
  return not_available("presence_frame");
}

lv::Result<Json> stream_state_row(Client& client, const Json& args) {
  const bool open = bool_arg(args, "open");
  if (open != client.stream_open)
    record_diag_str(open ? "stream: open" : "stream: closed; syncing by polling");
  if (open && !client.stream_open && client.account_state)
    signal_call_stream_opened(*client.account_state);
  client.stream_open = open;
  return Json(nullptr);
}

lv::Result<Json> stream_info_row(Client& client, const Json&) {
  AccountState& account = *client.account_state;
  StreamEndpoint endpoint = LV_TRY(stream_endpoint(account));
  return Json{{"url", endpoint.url}, {"token", endpoint.token}, {"account", account.id}};
}

lv::Result<Json> sync_row(Client& client, const Json&) {
  std::vector<Json> updates = LV_TRY(sync_command(client));
  return Json(std::move(updates));
}

// ---- Chats and messages

lv::Result<Json> chats_row(Client& client, const Json&) {
  if (!client.account_state) return Json::array();
  return not_available("chats");
}

lv::Result<Json> history_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  if (!client.account_state) return Json::array();
  return not_available("history");
}

lv::Result<Json> history_page_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  (void)uint_arg(args, "end");
  (void)uint_arg(args, "limit");
  if (!client.account_state) return Json{{"messages", Json::array()}, {"start", 0}, {"total", 0}};
  return not_available("history_page");
}

lv::Result<Json> send_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_string_arg(args, "text"));
  (void)optional_string_arg(args, "reply");
  LV_TRY(preview_arg(args));
  LV_TRY(signed_in(client));
  return not_available("send");
}

lv::Result<Json> react_row(Client& client, const Json& args) {
  for (std::string_view key : {"chat", "target", "emoji"}) LV_TRY(required_string_arg(args, key));
  (void)bool_arg(args, "remove");
  LV_TRY(signed_in(client));
  return not_available("react");
}

lv::Result<Json> typing_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  (void)bool_arg(args, "on");
  LV_TRY(signed_in(client));
  return not_available("typing");
}

lv::Result<Json> set_receipts_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_bool_arg(args, "on"));
  LV_TRY(signed_in(client));
  return not_available("set_receipts");
}

lv::Result<Json> send_files_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  (void)optional_string_arg(args, "caption");
  LV_TRY(files_arg(args));
  LV_TRY(signed_in(client));
  return not_available("send_files");
}

template <Name name>
lv::Result<Json> file_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_string_arg(args, "msg"));
  (void)uint_arg(args, "index");
  (void)optional_string_arg(args, "to");
  LV_TRY(signed_in(client));
  return not_available(name.view());
}

lv::Result<Json> report_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  (void)texts_arg(args, "msgs");
  (void)optional_string_arg(args, "who");
  (void)bool_arg(args, "forward");
  LV_TRY(signed_in(client));
  LV_TRY(required_string_arg(args, "reason"));
  (void)bool_arg(args, "block");
  return not_available("report");
}

// ---- Contacts, verification, profiles, presence

// accept, decline, cancel_request, remove_contact, block, unblock: a direct
// chat is required before anything reaches the operation.
template <Name name>
lv::Result<Json> contact_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_TRY(resolve_direct_chat(*account, chat));
  return not_available(name.view());
}

lv::Result<Json> create_invite_row(Client& client, const Json& args) {
  (void)uint_arg(args, "uses");
  (void)bool_arg(args, "public");
  LV_TRY(signed_in(client));
  return not_available("create_invite");
}

lv::Result<Json> confirm_verify_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_bool_arg(args, "matches"));
  (void)optional_string_arg(args, "code");
  LV_TRY(signed_in(client));
  return not_available("confirm_verify");
}

lv::Result<Json> profile_row(Client& client, const Json& args) {
  (void)bool_arg(args, "refresh");
  LV_TRY(signed_in(client));
  (void)optional_string_arg(args, "id");
  return not_available("profile");
}

lv::Result<Json> publish_profile_row(Client& client, const Json& args) {
  (void)texts_arg(args, "links");
  LV_TRY(avatar_arg(args));
  (void)bool_arg(args, "public_invite");
  (void)optional_string_arg(args, "name");
  (void)optional_string_arg(args, "bio");
  LV_TRY(signed_in(client));
  return not_available("publish_profile");
}

lv::Result<Json> set_presence_row(Client& client, const Json& args) {
  (void)bool_arg(args, "auto");
  (void)optional_string_arg(args, "status");
  LV_TRY(signed_in(client));
  LV_TRY(required_string_arg(args, "state"));
  return not_available("set_presence");
}

// ---- Groups

lv::Result<Json> create_group_row(Client& client, const Json& args) {
  (void)optional_string_arg(args, "name");
  (void)texts_arg(args, "members");
  LV_TRY(signed_in(client));
  return not_available("create_group");
}

lv::Result<Json> group_members_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  std::vector<MemberRow> rows = LV_TRY(group_members_command(*account, chat));
  return member_rows_to_json(rows, account->id);
}

lv::Result<Json> group_answer_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_string_arg(args, "request"));
  LV_TRY(required_bool_arg(args, "approve"));
  LV_TRY(signed_in(client));
  return not_available("group_answer");
}

lv::Result<Json> group_admin_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(required_string_arg(args, "who"));
  (void)bool_arg(args, "on");
  LV_TRY(signed_in(client));
  return not_available("group_admin");
}

lv::Result<Json> group_meta_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  (void)optional_string_arg(args, "name");
  (void)optional_string_arg(args, "topic");
  LV_TRY(signed_in(client));
  return not_available("group_meta");
}

lv::Result<Json> group_picture_row(Client& client, const Json& args) {
  LV_TRY(required_string_arg(args, "chat"));
  LV_TRY(picture_arg(args));
  LV_TRY(signed_in(client));
  return not_available("group_picture");
}

// ---- Calls and audio

lv::Result<Json> call_mute_row(Client&, const Json& args) {
  (void)bool_arg(args, "on");
  return not_available("call_mute");
}

// The five audio names are answered by the audio commands, which take no
// client lock of their own.
template <Name name>
lv::Result<Json> audio_row(Client&, const Json&) {
  return not_available(name.view());
}

constexpr AccountRule first = AccountRule::first;
constexpr AccountRule after = AccountRule::after;
constexpr AccountRule none = AccountRule::none;

// In the order of the table the web interface is written against.
const CommandRow kCommands[] = {
    {"me", none, me_command},
    {"register", none, register_row},
    {"sync", none, sync_row},
    {"stream_items", after, stream_items_row},
    {"presence_frame", after, presence_frame_row},
    {"stream_state", none, stream_state_row},
    {"resume_presence", first, open_unavailable<"resume_presence">},
    {"drafts", none, drafts_row},
    {"set_draft", first, set_draft_row},
    {"import_profile", none, import_profile_row},
    {"chats", none, chats_row},
    {"history", none, history_row},
    {"history_page", none, history_page_row},
    {"mark_seen", after, texts_then_unavailable<"mark_seen", "chat">},
    {"add", after, texts_then_unavailable<"add", "code">},
    {"create_invite", after, create_invite_row},
    {"accept", after, contact_row<"accept">},
    {"decline", after, contact_row<"decline">},
    {"cancel_request", after, contact_row<"cancel_request">},
    {"remove_contact", after, contact_row<"remove_contact">},
    {"block", after, contact_row<"block">},
    {"unblock", after, contact_row<"unblock">},
    {"link_preview", none, open_unavailable<"link_preview">},
    {"edit", after, texts_then_unavailable<"edit", "chat", "target", "text">},
    {"delete", after, texts_then_unavailable<"delete", "chat", "target">},
    {"react", after, react_row},
    {"typing", after, typing_row},
    {"mark_read", after, texts_then_unavailable<"mark_read", "chat">},
    {"set_receipts", after, set_receipts_row},
    {"send", after, send_row},
    {"start_verify", after, texts_then_unavailable<"start_verify", "chat">},
    {"verify_status", after, texts_then_unavailable<"verify_status", "chat">},
    {"confirm_verify", after, confirm_verify_row},
    {"verify_qr", first, open_unavailable<"verify_qr">},
    {"verify_scanned", after, texts_then_unavailable<"verify_scanned", "chat", "scanned">},
    {"cancel_verify", after, texts_then_unavailable<"cancel_verify", "chat">},
    {"stream_info", first, stream_info_row},
    {"create_group", after, create_group_row},
    {"group_members", after, group_members_row},
    {"group_add", after, texts_then_unavailable<"group_add", "chat", "who">},
    {"group_answer", after, group_answer_row},
    {"group_remove", after, texts_then_unavailable<"group_remove", "chat", "who">},
    {"group_admin", after, group_admin_row},
    {"group_leave", after, texts_then_unavailable<"group_leave", "chat">},
    {"group_meta", after, group_meta_row},
    {"group_picture", after, group_picture_row},
    {"group_move_hub", after, texts_then_unavailable<"group_move_hub", "chat">},
    {"group_recreate", after, texts_then_unavailable<"group_recreate", "chat">},
    {"group_switch", after, texts_then_unavailable<"group_switch", "chat">},
    {"group_keep", after, texts_then_unavailable<"group_keep", "chat">},
    {"restart_chat", after, texts_then_unavailable<"restart_chat", "chat">},
    {"begin_link", none, begin_link_row},
    {"pending_link", none, open_unavailable<"pending_link">},
    {"cancel_link", none, open_unavailable<"cancel_link">},
    {"confirm_link", none, open_then_unavailable<"confirm_link", "code">},
    {"finish_link", none, open_unavailable<"finish_link">},
    {"recover", none, recover_row},
    {"start_approval", after, start_approval_row},
    {"finish_approval", after, finish_approval_row},
    {"cancel_approval", none, cancel_approval_row},
    {"set_nickname", after, set_nickname_row},
    {"set_settings", after, set_settings_row},
    {"suggest_passphrase", none, open_unavailable<"suggest_passphrase">},
    {"passphrase_strength", none, open_then_unavailable<"passphrase_strength", "passphrase">},
    {"enable_backup", first, texts_then_unavailable<"enable_backup", "passphrase">},
    {"change_backup_passphrase", first,
     texts_then_unavailable<"change_backup_passphrase", "passphrase">},
    {"disable_backup", first, open_unavailable<"disable_backup">},
    {"backup_now", first, open_unavailable<"backup_now">},
    {"restore_backup", after, restore_backup_row},
    {"protect_account_key", first, texts_then_unavailable<"protect_account_key", "words">},
    {"send_files", after, send_files_row},
    {"preview_image", after, file_row<"preview_image">},
    {"file_data", after, file_row<"file_data">},
    {"save_file", after, file_row<"save_file">},
    {"report", after, report_row},
    {"profile", after, profile_row},
    {"avatar", first, texts_then_unavailable<"avatar", "id">},
    {"publish_profile", after, publish_profile_row},
    {"my_presence", first, open_unavailable<"my_presence">},
    {"set_presence", after, set_presence_row},
    {"call_start", first, texts_then_unavailable<"call_start", "chat">},
    {"call_answer", first, texts_then_unavailable<"call_answer", "chat">},
    {"call_join", first, texts_then_unavailable<"call_join", "chat">},
    {"call_decline", first, texts_then_unavailable<"call_decline", "chat">},
    {"call_hangup", first, open_unavailable<"call_hangup">},
    {"call_mute", first, call_mute_row},
    {"call_view", first, open_unavailable<"call_view">},
    {"call_levels", none, audio_row<"call_levels">},
    {"audio_devices", none, audio_row<"audio_devices">},
    {"audio_choose", none, audio_row<"audio_choose">},
    {"audio_meter", none, audio_row<"audio_meter">},
    {"audio_test", none, audio_row<"audio_test">},
    {"call_settings", first, call_settings_row},
    {"move_to", after, move_to_row},
    {"resign_summary", first, open_unavailable<"resign_summary">},
    {"resign", first, texts_then_unavailable<"resign", "words">},
    {"handle_records", first, texts_then_unavailable<"handle_records", "handle">},
    {"check_handle", first, texts_then_unavailable<"check_handle", "handle">},
    {"set_handle", first, texts_then_unavailable<"set_handle", "handle">},
    {"own_chain", first, own_chain_row},
    {"remove_device", after, remove_device_row},
    {"devices", first, open_unavailable<"devices">},
    {"account", first, open_unavailable<"account">},
    {"set_ask_receipts", after, set_ask_receipts_row},
};

// The four commands of the web interface's stream hold carry the account
// they were opened for; a stream left over from another account must not
// reach this one.
bool is_stream_command(std::string_view name) {
  return name == "stream_items" || name == "presence_frame" || name == "stream_state" ||
         name == "resume_presence";
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

lv::Result<Json> dispatch_command(Client& client, std::string_view name, const Json& args) {
  if (is_stream_command(name)) {
    if (auto account = optional_string_arg(args, "account")) {
      if (!client.account_state || *account != client.account_state->id) {
        record_diag_str("stream: ignored " + std::string(name) + " meant for another account");
        return lv::err("that stream belongs to another account");
      }
    }
  }
  const CommandRow* row = find_command(name);
  if (!row) return lv::err("unknown command " + json_quoted(name));
  if (row->account == AccountRule::first && !client.account_state) return not_signed_in();
  return row->handler(client, args);
}

}  // namespace lorvane
