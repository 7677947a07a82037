#include "app.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "app/audio.h"
#include "app/backup.h"
#include "app/calls.h"
#include "app/contacts.h"
#include "app/devices.h"
#include "app/groups.h"
#include "app/views.h"
#include "client/account_keys.h"
#include "client/backup.h"
#include "client/calls.h"
#include "client/contacts.h"
#include "client/direct_chat.h"
#include "client/group_members.h"
#include "client/media.h"
#include "client/messages.h"
#include "client/previews.h"
#include "client/report.h"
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

bool bool_arg(const Json& args, std::string_view key) {
  return optional_bool_arg(args, key).value_or(false);
}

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
  const Json* v = member(args, key);
  return v ? string_list_arg(*v) : std::vector<std::string>();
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

lv::Result<Json> link_preview_command(const Json& args) {
  std::string_view url = LV_TRY(required_string_arg(args, "url"));
  PreviewInput preview = LV_TRY(fetch_link_preview(url));
  Json image = nullptr;
  if (preview.image)
    image = Json{{"mime", preview.image->mime},
                 {"data", lv::base64_encode(lv::view(preview.image->data))}};
  return Json{{"url", std::string(url)},
              {"title", preview.title},
              {"desc", preview.desc},
              {"image", image}};
}

// ---------------------------------------------------------------- handlers

namespace {

// A text as a template argument, so that one handler template serves every
// row of the same shape.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
  constexpr std::string_view view() const { return {text, N - 1}; }
};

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

lv::Result<Json> cancel_approval_row(Client& client, const Json&) {
  client.pending_approval.reset();
  return Json(nullptr);
}

lv::Result<Json> own_chain_row(Client& client, const Json&) {
  return own_chain_reply(*client.account_state);
}

lv::Result<Json> account_row(Client& client, const Json&) {
  AccountState& account = *client.account_state;
  // Without the homeserver the stored account data still answers.
  (void)fetch_account_data(account);
  const BackupStatus backup = backup_status(account);
  auto recoverable = has_recovery_wrap(account);
  Json settings = Json::object();
  if (auto text = write_json_text(account.account.settings); text.ok()) {
    Json read = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!read.is_discarded()) settings = std::move(read);
  }
  return Json{{"backup",
               {{"on", backup.on},
                {"elsewhere", backup.elsewhere},
                {"seq", backup.seq ? Json(*backup.seq) : Json(nullptr)},
                {"last", backup.last},
                {"pending", backup.pending}}},
              {"recoverable", recoverable.ok() ? Json(*recoverable) : Json(nullptr)},
              {"settings", std::move(settings)}};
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
  return Json(nullptr);
}

lv::Result<Json> call_settings_row(Client& client, const Json& args) {
  AccountState& account = *client.account_state;
  if (auto direct = optional_bool_arg(args, "direct")) {
    account.call_direct = *direct;
    return Json{{"direct", account.call_direct}};
  }
  // Whether the homeserver relays calls, so the page doesn't promise a relay
  // it hasn't got: null when the server couldn't be asked.
  Json relay = nullptr;
  if (auto turn = call_client_api(account.session, "GET", "turn"))
    relay = true;
  else if (api_error_of(turn.error()))
    relay = false;
  return Json{{"direct", account.call_direct}, {"relay", relay}};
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

lv::Result<Json> chats_row(Client& client, const Json&) { return chat_list_view(client); }

// The views of copied messages, oldest first.
Json build_message_views(const AccountState& account, const std::vector<StoredMessage>& messages) {
  Json views = Json::array();
  for (const StoredMessage& m : messages) views.push_back(message_view(account, m));
  return views;
}

lv::Result<Json> history_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  if (!client.account_state) return Json::array();
  const AccountState& a = *client.account_state;
  return build_message_views(a, copy_chat_messages(a, chat));
}

lv::Result<Json> history_page_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::optional<uint64_t> end = uint_arg(args, "end");
  std::optional<uint64_t> limit = uint_arg(args, "limit");
  if (!client.account_state) return Json{{"messages", Json::array()}, {"start", 0}, {"total", 0}};
  const AccountState& a = *client.account_state;
  MessagePage page = copy_message_page(a, chat, end, limit);
  return Json{{"messages", build_message_views(a, page.messages)},
              {"start", page.start},
              {"total", page.total}};
}

lv::Result<Json> mark_seen_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(mark_chat_seen(*account, chat));
  return Json(nullptr);
}

lv::Result<Json> send_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view text = LV_TRY(required_string_arg(args, "text"));
  std::optional<PreviewArg> preview = LV_TRY(preview_arg(args));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(send_text_message(*account, chat, text, optional_string_arg(args, "reply").value_or(""),
                             preview));
  return Json(nullptr);
}

lv::Result<Json> edit_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view target = LV_TRY(required_string_arg(args, "target"));
  std::string_view text = LV_TRY(required_string_arg(args, "text"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(edit_message(*account, chat, target, text));
  return Json(nullptr);
}

lv::Result<Json> delete_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view target = LV_TRY(required_string_arg(args, "target"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(delete_message(*account, chat, target));
  return Json(nullptr);
}

lv::Result<Json> react_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view target = LV_TRY(required_string_arg(args, "target"));
  std::string_view emoji = LV_TRY(required_string_arg(args, "emoji"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(send_reaction(*account, chat, target, emoji, bool_arg(args, "remove")));
  return Json(nullptr);
}

lv::Result<Json> typing_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(send_typing(*account, chat, bool_arg(args, "on")));
  return Json(nullptr);
}

lv::Result<Json> mark_read_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(send_read_receipt(*account, chat));
  return Json(nullptr);
}

lv::Result<Json> set_receipts_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  const bool on = LV_TRY(required_bool_arg(args, "on"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(set_chat_receipts(*account, chat, on));
  return Json(nullptr);
}

// ---- Files

// `index`: a non-negative integer, else 0.
uint64_t index_arg(const Json& args) { return uint_arg(args, "index").value_or(0); }

lv::Result<Json> send_files_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::vector<FileArg> files = LV_TRY(files_arg(args));
  AccountState* account = LV_TRY(signed_in(client));
  std::vector<FileInput> inputs;
  inputs.reserve(files.size());
  for (FileArg& f : files)
    inputs.push_back({std::move(f.name), std::move(f.mime), std::move(f.data)});
  LV_CHECK(send_file_message(*account, chat, std::move(inputs),
                             optional_string_arg(args, "caption").value_or("")));
  return Json(nullptr);
}

lv::Result<Json> file_data_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view msg = LV_TRY(required_string_arg(args, "msg"));
  AccountState* account = LV_TRY(signed_in(client));
  MessageFile file = LV_TRY(get_message_file(*account, chat, msg, index_arg(args)));
  return Json{{"name", file.name}, {"mime", file.mime}, {"data", lv::base64_encode(file.data)}};
}

lv::Result<Json> save_file_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view msg = LV_TRY(required_string_arg(args, "msg"));
  AccountState* account = LV_TRY(signed_in(client));
  MessageFile file = LV_TRY(get_message_file(*account, chat, msg, index_arg(args)));
  // The shell puts the save dialog's choice here; a page never does.
  if (auto to = optional_string_arg(args, "to"); to && !to->empty()) {
    LV_CHECK(save_file_to(fs::path(std::string(*to)), file.data));
    return Json(std::string(*to));
  }
  fs::path written = LV_TRY(save_to_downloads(file.name, file.data));
  return Json(written.string());
}

lv::Result<Json> preview_image_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view msg = LV_TRY(required_string_arg(args, "msg"));
  AccountState* account = LV_TRY(signed_in(client));
  PreviewPicture picture = LV_TRY(get_preview_image(*account, chat, msg, index_arg(args)));
  return Json{{"mime", picture.mime}, {"data", lv::base64_encode(picture.data)}};
}

lv::Result<Json> report_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  std::string_view reason = LV_TRY(required_string_arg(args, "reason"));
  const std::string chat_id =
      LV_TRY(report_messages(*account, chat, texts_arg(args, "msgs"),
                             optional_string_arg(args, "who"), reason, bool_arg(args, "forward")));
  if (bool_arg(args, "block")) {
    // The report is sent by now; what fails here fails only the block.
    const std::string who = LV_TRY(resolve_direct_chat(*account, chat_id));
    LV_CHECK(block_contact(*account, who));
  }
  return Json(nullptr);
}

// ---- Contacts, verification, profiles, presence

// decline, cancel_request, remove_contact: a direct chat is required
// before anything reaches the operation, which starts from its contact.
template <Name name>
lv::Result<Json> contact_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  const std::string who = LV_TRY(resolve_direct_chat(*account, chat));
  FoundContact found = LV_TRY(find_contact(*account, who));
  if constexpr (name.view() == "decline") {
    LV_CHECK(decline_contact(*account, found));
  } else if constexpr (name.view() == "cancel_request") {
    LV_CHECK(cancel_contact_request(*account, found));
  } else {
    LV_CHECK(remove_contact(*account, found));
  }
  return Json(nullptr);
}

lv::Result<Json> accept_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  const std::string who = LV_TRY(resolve_direct_chat(*account, chat));
  FoundContact found = LV_TRY(find_contact(*account, who));
  LV_CHECK(accept_contact(*account, found));
  return Json(nullptr);
}

lv::Result<Json> block_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  const std::string who = LV_TRY(resolve_direct_chat(*account, chat));
  LV_CHECK(block_contact(*account, who));
  return Json(nullptr);
}

// ---- Groups

lv::Result<Json> group_members_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  std::vector<MemberRow> rows = LV_TRY(group_members_command(*account, chat));
  return member_rows_to_json(rows, account->id);
}

lv::Result<Json> create_group_row(Client& client, const Json& args) {
  AccountState* account = LV_TRY(signed_in(client));
  return Json(LV_TRY(create_group_command(*account, optional_string_arg(args, "name").value_or(""),
                                          texts_arg(args, "members"))));
}

lv::Result<Json> group_add_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view who = LV_TRY(required_string_arg(args, "who"));
  AccountState* account = LV_TRY(signed_in(client));
  return Json(LV_TRY(group_add_command(*account, chat, who)));
}

lv::Result<Json> group_answer_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view request = LV_TRY(required_string_arg(args, "request"));
  const bool approve = LV_TRY(required_bool_arg(args, "approve"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(group_answer_command(*account, chat, request, approve));
  return Json(nullptr);
}

// group_remove and group_admin: a chat and a person of its group.
template <Name name>
lv::Result<Json> group_person_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view who = LV_TRY(required_string_arg(args, "who"));
  AccountState* account = LV_TRY(signed_in(client));
  if constexpr (name.view() == "group_remove") {
    LV_CHECK(group_remove_command(*account, chat, who));
  } else {
    // Absent or not a boolean: making an admin, the common case.
    LV_CHECK(
        group_admin_command(*account, chat, who, optional_bool_arg(args, "on").value_or(true)));
  }
  return Json(nullptr);
}

lv::Result<Json> group_meta_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(group_meta_command(*account, chat, optional_string_arg(args, "name"),
                              optional_string_arg(args, "topic")));
  return Json(nullptr);
}

lv::Result<Json> group_picture_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::optional<ChatPicture> picture = LV_TRY(picture_arg(args));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(group_picture_command(*account, chat, std::move(picture)));
  return Json(nullptr);
}

lv::Result<Json> group_recreate_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  return Json(LV_TRY(group_recreate_command(*account, chat)));
}

// The rows whose only argument is the chat and whose reply is null.
template <Name name>
lv::Result<Json> group_chat_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  constexpr std::string_view n = name.view();
  if constexpr (n == "group_leave") {
    LV_CHECK(group_leave_command(*account, chat));
  } else if constexpr (n == "group_move_hub") {
    LV_CHECK(group_move_hub_command(*account, chat));
  } else if constexpr (n == "group_switch") {
    LV_CHECK(group_switch_command(*account, chat));
  } else if constexpr (n == "group_keep") {
    LV_CHECK(group_keep_command(*account, chat));
  } else {
    static_assert(n == "restart_chat");
    LV_CHECK(restart_chat_command(*account, chat));
  }
  return Json(nullptr);
}

// ---- Link previews

lv::Result<Json> link_preview_row(Client&, const Json& args) { return link_preview_command(args); }

// ---- Calls and audio

// The five audio names are answered by the audio commands, which take no
// client lock of their own.
template <Name name>
lv::Result<Json> audio_row(Client&, const Json& args) {
  auto answer = dispatch_audio_command(name.view(), args);
  if (!answer) return lv::err("unknown command " + json_quoted(name.view()));
  return std::move(*answer);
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
    {"presence_frame", after, presence_frame_command},
    {"stream_state", none, stream_state_row},
    {"resume_presence", first, resume_presence_command},
    {"drafts", none, drafts_row},
    {"set_draft", first, set_draft_row},
    {"import_profile", none, import_profile_row},
    {"chats", none, chats_row},
    {"history", none, history_row},
    {"history_page", none, history_page_row},
    {"mark_seen", after, mark_seen_row},
    {"add", after, add_command},
    {"create_invite", after, create_invite_command},
    {"accept", after, accept_row},
    {"decline", after, contact_row<"decline">},
    {"cancel_request", after, contact_row<"cancel_request">},
    {"remove_contact", after, contact_row<"remove_contact">},
    {"block", after, block_row},
    {"unblock", after, unblock_command},
    {"link_preview", none, link_preview_row},
    {"edit", after, edit_row},
    {"delete", after, delete_row},
    {"react", after, react_row},
    {"typing", after, typing_row},
    {"mark_read", after, mark_read_row},
    {"set_receipts", after, set_receipts_row},
    {"send", after, send_row},
    {"start_verify", after, start_verify_command},
    {"verify_status", after, verify_status_command},
    {"confirm_verify", after, confirm_verify_handler},
    {"verify_qr", first, verify_qr_command},
    {"verify_scanned", after, verify_scanned_command},
    {"cancel_verify", after, cancel_verify_command},
    {"stream_info", first, stream_info_row},
    {"create_group", after, create_group_row},
    {"group_members", after, group_members_row},
    {"group_add", after, group_add_row},
    {"group_answer", after, group_answer_row},
    {"group_remove", after, group_person_row<"group_remove">},
    {"group_admin", after, group_person_row<"group_admin">},
    {"group_leave", after, group_chat_row<"group_leave">},
    {"group_meta", after, group_meta_row},
    {"group_picture", after, group_picture_row},
    {"group_move_hub", after, group_chat_row<"group_move_hub">},
    {"group_recreate", after, group_recreate_row},
    {"group_switch", after, group_chat_row<"group_switch">},
    {"group_keep", after, group_chat_row<"group_keep">},
    {"restart_chat", after, group_chat_row<"restart_chat">},
    {"begin_link", none, begin_link_row},
    {"pending_link", none, pending_link_row},
    {"cancel_link", none, cancel_link_row},
    {"confirm_link", none, confirm_link_row},
    {"finish_link", none, finish_link_row},
    {"recover", none, recover_row},
    {"start_approval", after, start_approval_row},
    {"finish_approval", after, finish_approval_row},
    {"cancel_approval", none, cancel_approval_row},
    {"set_nickname", after, set_nickname_row},
    {"set_settings", after, set_settings_row},
    {"suggest_passphrase", none, suggest_passphrase_command},
    {"passphrase_strength", none, passphrase_strength_command},
    {"enable_backup", first, enable_backup_row},
    {"change_backup_passphrase", first, change_backup_passphrase_command},
    {"disable_backup", first, disable_backup_row},
    {"backup_now", first, backup_now_row},
    {"restore_backup", after, restore_backup_row},
    {"protect_account_key", first, protect_account_key_row},
    {"send_files", after, send_files_row},
    {"preview_image", after, preview_image_row},
    {"file_data", after, file_data_row},
    {"save_file", after, save_file_row},
    {"report", after, report_row},
    {"profile", after, profile_command},
    {"avatar", first, avatar_command},
    {"publish_profile", after, publish_profile_command},
    {"my_presence", first, my_presence_command},
    {"set_presence", after, set_presence_command},
    {"call_start", first, call_start_command},
    {"call_answer", first, call_answer_command},
    {"call_join", first, call_join_command},
    {"call_decline", first, call_decline_command},
    {"call_hangup", first, call_hangup_command},
    {"call_mute", first, call_mute_command},
    {"call_view", first, call_view_command},
    {"call_levels", none, audio_row<"call_levels">},
    {"audio_devices", none, audio_row<"audio_devices">},
    {"audio_choose", none, audio_row<"audio_choose">},
    {"audio_meter", none, audio_row<"audio_meter">},
    {"audio_test", none, audio_row<"audio_test">},
    {"call_settings", first, call_settings_row},
    {"move_to", after, move_to_row},
    {"resign_summary", first, resign_summary_row},
    {"resign", first, resign_row},
    {"handle_records", first, handle_records_row},
    {"check_handle", first, check_handle_row},
    {"set_handle", first, set_handle_row},
    {"own_chain", first, own_chain_row},
    {"remove_device", after, remove_device_row},
    {"devices", first, devices_row},
    {"account", first, account_row},
    {"set_ask_receipts", after, set_ask_receipts_row},
};

// The four commands of the web interface's stream hold carry the account
// they were opened for; a stream left over from another account must not
// reach this one.
bool is_stream_command(std::string_view name) {
  return name == "stream_items" || name == "presence_frame" || name == "stream_state" ||
         name == "resume_presence";
}

// Commands after which nothing of the account is left to save: they only
// read, keep their own file (drafts), or write the profile they set up
// themselves (register, whose failed save is its reply's warning; import).
// A sync and the stream's items save before their acknowledgement.
bool saves_nothing_after(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "me",
      "register",
      "import_profile",
      "sync",
      "stream_items",
      "drafts",
      "set_draft",
      "chats",
      "history",
      "history_page",
      "typing",
      "link_preview",
      "stream_state",
      "stream_info",
      "my_presence",
      "verify_status",
      "group_members",
      "suggest_passphrase",
      "passphrase_strength",
      "call_levels",
      "audio_devices",
      "audio_choose",
      "audio_meter",
      "audio_test",
  };
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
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
  const std::string home = home_of(client);
  lv::Result<Json> reply = row->handler(client, args);
  if (!saves_nothing_after(name)) {
    lv::Status saved = save_after_work(client);
    // What the command did stays in memory; its caller learns it isn't on disk.
    if (reply.ok() && !saved.ok()) reply = std::move(saved).error();
  }
  forget_stream_if_moved(client, home);
  return reply;
}

lv::Status save_after_work(Client& client) {
  if (!client.account_state) return {};
  return save_profile_state(*client.account_state);
}

std::string home_of(const Client& client) {
  return client.account_state ? client.account_state->server : std::string();
}

void forget_stream_if_moved(Client& client, std::string_view home_before) {
  const std::string home = home_of(client);
  if (!client.stream_open || home_before.empty() || home.empty() || home == home_before) return;
  record_diag_str("stream: closed; syncing by polling");
  client.stream_open = false;
}

}  // namespace lorvane
