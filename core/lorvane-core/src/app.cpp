/*
 * Turns a command name and its JSON arguments into work on the client's account and a reply.
 * dispatch_reply looks the name up in kCommands, applies the row's account rule, runs the handler,
 * saves what changed and drops the open-stream flag when the account has changed homeserver.
 * Handlers read their arguments with the readers defined first, call an operation declared
 * elsewhere, and shape its result as Json or as ready JSON text in an Answer. A row's rule and its
 * handler must agree: needs_account lets a handler dereference account_state unchecked, while the
 * others test it or call signed_in. Apart from the Client, the shared state is a per-thread chain
 * of ArgKeyLog objects that records which keys were asked for.
 */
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
  // Used for an absent argument and for one of the wrong type alike, so a caller that sends a
  // number where text is wanted also reads that the argument is missing.
  return lv::err("missing argument " + json_quoted(key));
}

lv::Error not_signed_in() { return lv::err("not signed in"); }

// Gives a pointer into the client, good until account_state is reset or the client is assigned to,
// as import_profile_row does. Don't keep it past such a step.
lv::Result<AccountState*> signed_in(Client& client) {
  if (!client.account_state) return not_signed_in();
  return &*client.account_state;
}

namespace {
// Head of this thread's chain of live logs, null when nobody is listening. Being thread_local, it
// needs no lock, and a log does not see keys read on another thread.
thread_local ArgKeyLog* arg_key_log = nullptr;
}  // namespace

// Pushes this log on the chain and remembers the one it covers. The args object must outlive the
// log and stay where it is, since note_arg_key recognises it by its address.
ArgKeyLog::ArgKeyLog(const Json& args) : args_(args), outer_(arg_key_log) { arg_key_log = this; }
// Pops by restoring the covered log, which is right only when logs end in the reverse order of
// their creation and on the same thread. Scoped local variables give that order.
ArgKeyLog::~ArgKeyLog() { arg_key_log = outer_; }

// Walks the whole chain, so nested logs over the same object all learn the key. Comparing
// addresses keeps out keys of inner objects: reading "mime" inside "picture" is not noted as an
// argument of the command. The test with contains spares building a string for a key already held.
void note_arg_key(const Json& args, std::string_view key) {
  for (ArgKeyLog* log = arg_key_log; log; log = log->outer_)
    if (&log->args_ == &args && !log->keys_.contains(key)) log->keys_.emplace(key);
}

namespace {

// Every reader goes through here, which is what makes the log complete. The pointer leads into
// args and lives as long as it does.
const Json* member(const Json& args, std::string_view key) {
  // Noted before the lookup, so a key that was asked for is recorded even when the caller left it
  // out or args isn't an object.
  note_arg_key(args, key);
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// The view points into args without a copy, so args must outlive it. An empty string counts as
// present; a handler for which blank text means nothing has to test for that itself.
lv::Result<std::string_view> required_string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return missing_argument(key);
  return std::string_view(v->get_ref<const std::string&>());
}

// A value of another type reads as absent: "reply": 5 is the same as no reply at all.
std::optional<std::string_view> optional_string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// Absent, or anything but a JSON boolean, is false: both 1 and "true" give false. Where a
// forgotten argument must not pass for "off", use required_bool_arg.
bool bool_arg(const Json& args, std::string_view key) {
  return optional_bool_arg(args, key).value_or(false);
}

lv::Result<bool> required_bool_arg(const Json& args, std::string_view key) {
  auto v = optional_bool_arg(args, key);
  if (!v) return missing_argument(key);
  return *v;
}

// Keeps "not given" apart from false, which call_settings_row needs to tell a change from a
// question and group_person_row needs for its default of true.
std::optional<bool> optional_bool_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Gives a value only for whole numbers from zero up: 7 gives 7, while -1, 7.0 and "7" give
// nothing.
std::optional<uint64_t> uint_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // nlohmann::json stores a number built from a signed C++ integer as signed even when it is
  // positive, so this second test accepts such values too. The sign is checked before the cast,
  // which would otherwise turn -1 into 18446744073709551615.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

std::vector<std::string> texts_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v ? string_list_arg(*v) : std::vector<std::string>();
}

// Null means the key is absent; a key holding JSON null gives a pointer to that null value.
// Callers must check the type themselves.
const Json* any_arg(const Json& args, std::string_view key) { return member(args, key); }

// Replaces the decoder's failure with one fixed message, shared by previews, pictures, files and
// avatars.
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

// Three outcomes: no preview when the argument is absent or not an object, an error when its image
// data can't be decoded, else a preview whose missing texts are empty. An image of a type outside
// is_preview_image_type is dropped and the rest of the preview kept.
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

// Stricter than preview_arg: absent or null means no picture, but anything else must carry both
// texts. A plain string as the picture ends in "missing mime", because the members of a non-object
// read as absent.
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

// All files are decoded before the list is returned, so one with bad data fails the whole call and
// send_files_row sends nothing. An empty array passes and gives an empty list.
lv::Result<std::vector<FileArg>> files_arg(const Json& args) {
  const Json* files = member(args, "files");
  if (!files || !files->is_array()) return missing_argument("files");
  std::vector<FileArg> out;
  out.reserve(files->size());
  for (const Json& f : *files) {
    FileArg file;
    // An element that isn't an object isn't refused here: its members read as absent, so it gets
    // the name "file" and no type.
    file.name = text_member_or(f, "name", "file");
    file.mime = text_member_or(f, "mime", "");
    file.data = LV_TRY(decode_base64_file(text_member_or(f, "data", "")));
    out.push_back(std::move(file));
  }
  return out;
}

// Three cases: the text "remove", an object with the new picture, and everything else, which
// leaves the change at its default. A string other than "remove" falls in the last case and is no
// error.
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
  // Characters are checked before the length, so the message names the more telling problem.
  // Positions count from 0: "0g1" has an odd length too, but is reported as the invalid character
  // "g" at position 1, while "abc" passes this loop and is reported as an odd number of digits.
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

// Bad digits are reported in decode_hex's words. Well-formed hex that bytes_to_key32 won't take as
// a key gives "bad device key".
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
  // Entries and steps are paired by index. Stopping at the shorter list keeps both lookups in
  // range.
  const size_t n = std::min(chain.entries.size(), chain.steps.size());
  // Stands in for the devices before the first entry. It is declared outside the loop because
  // `before` is a reference that binds to it when i is 0.
  const DeviceMap none;
  for (size_t i = 0; i < n; ++i) {
    const SignedEnvelope& entry = chain.entries[i];
    const ChainStep& step = chain.steps[i];
    const DeviceMap& before = i ? chain.steps[i - 1].state.devices : none;

    // Without exceptions, text that doesn't parse yields a discarded value. That is not an object,
    // so body_member then gives null for each member and the entry is still listed with its hash
    // and signer.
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
    // Covers an entry without a signer key as well as a key for which no name was found, so "by"
    // isn't left empty by a failed lookup.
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

// The reply repeats the URL as the caller gave it, so the page can match the answer to its
// request. The image is null when the preview has none.
lv::Result<Json> link_preview_reply(std::string_view url) {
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
  // Public, because a class type used as a template argument may have no private members. The
  // array includes the literal's closing zero: "decline" makes N 8, and view() gives the 7
  // characters before the zero, so that comparing with a plain literal works.
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// ---- Account and onboarding

lv::Result<Json> me_row(Client& client, const Json&) {
  // Being signed out is a normal answer here, not an error: a null reply tells the caller there is
  // no account.
  if (!client.account_state) return Json(nullptr);
  return me_reply(*client.account_state);
}

// The trimmed texts are views into args; they are put into the request before the call returns. A
// server or name of nothing but spaces passes as an empty text, and sign_up is left to judge it.
lv::Result<Json> register_row(Client& client, const Json& args) {
  auto invite = optional_string_arg(args, "invite");
  std::string_view server = trim_white_space(LV_TRY(required_string_arg(args, "server")));
  std::string_view name = trim_white_space(LV_TRY(required_string_arg(args, "name")));
  JsonValue request = json_object({{"server", json_text(server)}, {"name", json_text(name)}});
  // A blank invite is no invite: the server document's own one applies.
  if (invite && !trim_white_space(*invite).empty())
    request.push_member("invite", json_text(trim_white_space(*invite)));
  return sign_up(client, request);
}

// The import builds a separate Client, and the running one is replaced only when that has
// succeeded. After a failure the assignment isn't reached and the signed-in account stays in use.
lv::Result<Json> import_profile_row(Client& client, const Json& args) {
  std::string path(trim_white_space(LV_TRY(required_string_arg(args, "path"))));
  // Only a leading "~/" is expanded; "~name/x" is taken literally. With HOME set to /home/x,
  // "~/old" becomes /home/x/old. Both characters are cut off, because joining a path that starts
  // with "/" would discard the home folder.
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
  // The reply has to be built before the next line moves the imported client away.
  Json me = imported.account_state ? me_reply(*imported.account_state) : Json(nullptr);
  client = std::move(imported);
  return me;
}

lv::Result<Json> cancel_approval_row(Client& client, const Json&) {
  client.pending_approval.reset();
  return Json(nullptr);
}

// Dereferences account_state without a test. The needs_account rule of its row in kCommands makes
// that valid, as dispatch_reply refuses the command before calling in. The same goes for the other
// handlers here that do so.
lv::Result<Json> own_chain_row(Client& client, const Json&) {
  return own_chain_reply(*client.account_state);
}

// The fetch comes first so that the backup status, the recovery flag and the settings below are
// read after any refresh. "recoverable" has three values: true, false, and null when
// has_recovery_wrap itself failed.
lv::Result<Json> account_row(Client& client, const Json&) {
  AccountState& account = *client.account_state;
  // Without the homeserver the stored account data still answers.
  (void)fetch_account_data(account);
  const BackupStatus backup = backup_status(account);
  auto recoverable = has_recovery_wrap(account);
  Json settings = Json::object();
  // The account keeps its settings in the project's own JSON type, so they cross over to
  // nlohmann::json as text. If writing or reading that text fails, the reply has an empty object
  // and the rest of the answer still stands.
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

// A missing text is handed on as an empty one. The draft goes to its own file at once, which is
// why this command is listed in saves_nothing_after.
lv::Result<Json> set_draft_row(Client& client, const Json& args) {
  std::string chat(LV_TRY(required_string_arg(args, "chat")));
  std::string_view text = optional_string_arg(args, "text").value_or("");
  LV_CHECK(set_draft(client.account_state->profile_dir, chat, text));
  return Json(nullptr);
}

// Changes the chat in memory only; save_after_work, run by dispatch_reply after the handler,
// writes it. Adding this command to saves_nothing_after would lose the setting.
lv::Result<Json> set_ask_receipts_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  const bool on = bool_arg(args, "on");
  AccountState* account = LV_TRY(signed_in(client));
  const std::string id = LV_TRY(resolve_chat_id(*account, chat));
  Chat* found = account->chats.change(id);
  if (!found) return lv::err("no such chat");
  found->ask_receipts = on;
  return Json(nullptr);
}

// One command, two uses. With a boolean "direct" it stores the choice and answers at once without
// asking the server; otherwise it reports the stored choice and whether there is a relay.
lv::Result<Json> call_settings_row(Client& client, const Json& args) {
  AccountState& account = *client.account_state;
  if (auto direct = optional_bool_arg(args, "direct")) {
    account.call_direct = *direct;
    return Json{{"direct", account.call_direct}};
  }
  // Whether the homeserver relays calls, so the page doesn't promise a relay
  // it hasn't got: null when the server couldn't be asked.
  Json relay = nullptr;
  // Any refusal from the server counts as having no relay: a 404 or a 503 reply carries an
  // ApiError and gives false. A timeout or a failed connection carries none, so relay stays null.
  // The result remains in scope in the else branch, where its error is examined.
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

// Compares the new state with the old one, so stream_open must be assigned last. Reporting "open"
// twice writes one diagnostic line and signals calls once; opening while signed out sets the flag
// without a signal.
lv::Result<Json> stream_state_row(Client& client, const Json& args) {
  const bool open = bool_arg(args, "open");
  if (open != client.stream_open)
    record_diag_str(open ? "stream: open" : "stream: closed; syncing by polling");
  if (open && !client.stream_open && client.account_state)
    signal_call_stream_opened(*client.account_state);
  client.stream_open = open;
  return Json(nullptr);
}

// The account id goes out with the endpoint so that the page can send it back as "account" in its
// stream commands, where dispatch_reply compares it with the current one.
lv::Result<Json> stream_info_row(Client& client, const Json&) {
  AccountState& account = *client.account_state;
  StreamEndpoint endpoint = LV_TRY(stream_endpoint(account));
  return Json{{"url", endpoint.url}, {"token", endpoint.token}, {"account", account.id}};
}

lv::Result<Json> sync_row(Client& client, const Json&) {
  std::vector<Json> updates = LV_TRY(sync_client(client));
  return Json(std::move(updates));
}

// ---- Chats and messages

lv::Result<Answer> chats_row(Client& client, const Json&) {
  return Answer::written(chat_list_text(client));
}

// Signed out, the answer is an empty list rather than an error, in the same array form that the
// signed-in answer has. A missing chat is an error in both cases, as it is read first.
lv::Result<Answer> history_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  if (!client.account_state) return Answer::written("[]");
  const AccountState& a = *client.account_state;
  return Answer::written(message_list_text(a, copy_chat_messages(a, chat)));
}

// "end" and "limit" are passed on as optional values, so a negative or fractional number acts as
// if it had been left out. The signed-out answer is written by hand and must keep the same members
// as message_page_text gives.
lv::Result<Answer> history_page_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::optional<uint64_t> end = uint_arg(args, "end");
  std::optional<uint64_t> limit = uint_arg(args, "limit");
  if (!client.account_state) return Answer::written(R"({"messages":[],"start":0,"total":0})");
  const AccountState& a = *client.account_state;
  MessagePage page = copy_message_page(a, chat, end, limit);
  return Answer::written(message_page_text(a, page.messages, page.start, page.total));
}

// The usual shape of a handler marked checks_account_itself: arguments first, then the account,
// then the work. A call without "chat" while signed out therefore reports the missing argument,
// whereas under needs_account it would get "not signed in".
lv::Result<Json> mark_seen_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(mark_chat_seen(*account, chat));
  return Json(nullptr);
}

// The preview is decoded before the message is sent, so bad image data fails the command with
// nothing sent. A missing "reply" is handed on as an empty text.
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

// "on" is required here, unlike in typing_row: a call that forgets it is refused instead of
// quietly turning receipts off for the chat.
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

// The decoded files are moved into the inputs rather than copied, since they can be large. `files`
// holds only emptied entries after the loop.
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

// The file is fetched before a destination is considered, so a failed fetch writes nothing. An
// empty "to" is treated like an absent one and the file goes to the downloads folder. Either way
// the reply is the path written to.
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

// The account is looked up before the reason is read, so a signed-out call gets "not signed in"
// even when the reason is missing too. Without "msgs" the list of messages passed on is empty.
lv::Result<Json> report_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  std::string_view reason = LV_TRY(required_string_arg(args, "reason"));
  // The id that comes back is kept for the block below, so that it acts on the chat the report
  // resolved and not on the caller's spelling of it.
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

// Unlike contact_row, it passes the resolved person straight to block_contact, without a
// find_contact whose failure would stop the block.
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
  std::vector<MemberRow> rows = LV_TRY(describe_group_members(*account, chat));
  return member_rows_to_json(rows, account->id);
}

// Both arguments are optional here: no name becomes an empty text and no members an empty list,
// and create_group decides what to make of them. The reply is what create_group returns, not null.
lv::Result<Json> create_group_row(Client& client, const Json& args) {
  AccountState* account = LV_TRY(signed_in(client));
  return Json(LV_TRY(create_group(*account, optional_string_arg(args, "name").value_or(""),
                                  texts_arg(args, "members"))));
}

lv::Result<Json> group_add_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view who = LV_TRY(required_string_arg(args, "who"));
  AccountState* account = LV_TRY(signed_in(client));
  return Json(LV_TRY(add_group_member(*account, chat, who)));
}

lv::Result<Json> group_answer_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view request = LV_TRY(required_string_arg(args, "request"));
  const bool approve = LV_TRY(required_bool_arg(args, "approve"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(answer_group_request(*account, chat, request, approve));
  return Json(nullptr);
}

// group_remove and group_admin: a chat and a person of its group.
template <Name name>
lv::Result<Json> group_person_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view who = LV_TRY(required_string_arg(args, "who"));
  AccountState* account = LV_TRY(signed_in(client));
  if constexpr (name.view() == "group_remove") {
    LV_CHECK(remove_group_member(*account, chat, who));
  } else {
    // Absent or not a boolean: making an admin, the common case.
    LV_CHECK(set_group_admin(*account, chat, who, optional_bool_arg(args, "on").value_or(true)));
  }
  return Json(nullptr);
}

// The two texts stay optional on the way in, so set_group_meta can tell a field that was left out
// from one given as an empty text.
lv::Result<Json> group_meta_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(set_group_meta(*account, chat, optional_string_arg(args, "name"),
                          optional_string_arg(args, "topic")));
  return Json(nullptr);
}

// The picture is decoded before the account is looked up, so bad data is reported first. An absent
// or null picture arrives as no value.
lv::Result<Json> group_picture_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::optional<ChatPicture> picture = LV_TRY(picture_arg(args));
  AccountState* account = LV_TRY(signed_in(client));
  LV_CHECK(set_group_picture(*account, chat, std::move(picture)));
  return Json(nullptr);
}

// Kept apart from group_chat_row because its reply is the value recreate_group returns, where
// those commands answer null.
lv::Result<Json> group_recreate_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  return Json(LV_TRY(recreate_group(*account, chat)));
}

// The rows whose only argument is the chat and whose reply is null.
template <Name name>
lv::Result<Json> group_chat_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState* account = LV_TRY(signed_in(client));
  constexpr std::string_view n = name.view();
  if constexpr (n == "group_leave") {
    LV_CHECK(leave_group(*account, chat));
  } else if constexpr (n == "group_move_hub") {
    LV_CHECK(move_group_hub(*account, chat));
  } else if constexpr (n == "group_switch") {
    LV_CHECK(switch_group(*account, chat));
  } else if constexpr (n == "group_keep") {
    LV_CHECK(keep_group(*account, chat));
  } else {
    // Makes the list of names closed: an instance with a mistyped or new name fails to compile
    // instead of running restart_chat.
    static_assert(n == "restart_chat");
    LV_CHECK(restart_chat(*account, chat));
  }
  return Json(nullptr);
}

// ---- Link previews

lv::Result<Json> link_preview_row(Client&, const Json& args) {
  return link_preview_reply(LV_TRY(required_string_arg(args, "url")));
}

// ---- Calls and audio

// The five audio names are answered by the audio commands, which take no
// client lock of their own.
template <Name name>
lv::Result<Json> audio_row(Client&, const Json& args) {
  // The name is passed on at run time, so a row in kCommands whose name the audio commands don't
  // know still compiles and gives "unknown command" here.
  auto answer = dispatch_audio_command(name.view(), args);
  if (!answer) return lv::err("unknown command " + json_quoted(name.view()));
  return std::move(*answer);
}

using enum AccountRule;

// In the order of the table the web interface is written against.
const CommandRow kCommands[] = {
    {"me", no_account, me_row, ""},
    {"register", no_account, register_row, "server name invite"},
    {"sync", no_account, sync_row, ""},
    {"stream_items", checks_account_itself, stream_items_row, "items account?"},
    {"presence_frame", checks_account_itself, presence_frame_row, "frame account?"},
    {"stream_state", no_account, stream_state_row, "open account?"},
    {"resume_presence", needs_account, resume_presence_row, "account?"},
    {"drafts", no_account, drafts_row, ""},
    {"set_draft", needs_account, set_draft_row, "chat text"},
    {"import_profile", no_account, import_profile_row, "path"},
    {"chats", no_account, chats_row, ""},
    {"history", no_account, history_row, "chat"},
    {"history_page", no_account, history_page_row, "chat end limit"},
    {"mark_seen", checks_account_itself, mark_seen_row, "chat"},
    {"add", checks_account_itself, add_row, "code"},
    {"create_invite", checks_account_itself, create_invite_row, "uses public"},
    {"accept", checks_account_itself, accept_row, "chat"},
    {"decline", checks_account_itself, contact_row<"decline">, "chat"},
    {"cancel_request", checks_account_itself, contact_row<"cancel_request">, "chat"},
    {"remove_contact", checks_account_itself, contact_row<"remove_contact">, "chat"},
    {"block", checks_account_itself, block_row, "chat"},
    {"unblock", checks_account_itself, unblock_row, "chat"},
    {"link_preview", no_account, link_preview_row, "url"},
    {"edit", checks_account_itself, edit_row, "chat target text"},
    {"delete", checks_account_itself, delete_row, "chat target"},
    {"react", checks_account_itself, react_row, "chat target emoji remove"},
    {"typing", checks_account_itself, typing_row, "chat on"},
    {"mark_read", checks_account_itself, mark_read_row, "chat"},
    {"set_receipts", checks_account_itself, set_receipts_row, "chat on"},
    {"send", checks_account_itself, send_row, "chat text reply preview"},
    {"start_verify", checks_account_itself, start_verify_row, "chat"},
    {"verify_status", checks_account_itself, verify_status_row, "chat"},
    {"confirm_verify", checks_account_itself, confirm_verify_row, "chat code matches"},
    {"verify_qr", needs_account, verify_qr_row, ""},
    {"verify_scanned", checks_account_itself, verify_scanned_row, "chat scanned"},
    {"cancel_verify", checks_account_itself, cancel_verify_row, "chat"},
    {"stream_info", needs_account, stream_info_row, ""},
    {"create_group", checks_account_itself, create_group_row, "name members"},
    {"group_members", checks_account_itself, group_members_row, "chat"},
    {"group_add", checks_account_itself, group_add_row, "chat who"},
    {"group_answer", checks_account_itself, group_answer_row, "chat request approve"},
    {"group_remove", checks_account_itself, group_person_row<"group_remove">, "chat who"},
    {"group_admin", checks_account_itself, group_person_row<"group_admin">, "chat who on"},
    {"group_leave", checks_account_itself, group_chat_row<"group_leave">, "chat"},
    {"group_meta", checks_account_itself, group_meta_row, "chat name topic"},
    {"group_picture", checks_account_itself, group_picture_row, "chat picture"},
    {"group_move_hub", checks_account_itself, group_chat_row<"group_move_hub">, "chat"},
    {"group_recreate", checks_account_itself, group_recreate_row, "chat"},
    {"group_switch", checks_account_itself, group_chat_row<"group_switch">, "chat"},
    {"group_keep", checks_account_itself, group_chat_row<"group_keep">, "chat"},
    {"restart_chat", checks_account_itself, group_chat_row<"restart_chat">, "chat"},
    {"begin_link", no_account, begin_link_row, "server handle"},
    {"pending_link", no_account, pending_link_row, ""},
    {"cancel_link", no_account, cancel_link_row, ""},
    {"confirm_link", no_account, confirm_link_row, "code"},
    {"finish_link", no_account, finish_link_row, ""},
    {"recover", no_account, recover_row, "server handle words"},
    {"start_approval", checks_account_itself, start_approval_row, "code name scanned"},
    {"finish_approval", checks_account_itself, finish_approval_row, ""},
    {"cancel_approval", no_account, cancel_approval_row, ""},
    {"set_nickname", checks_account_itself, set_nickname_row, "chat name"},
    {"set_settings", checks_account_itself, set_settings_row, "settings"},
    {"suggest_passphrase", no_account, suggest_passphrase_row, ""},
    {"passphrase_strength", no_account, passphrase_strength_row, "passphrase"},
    {"enable_backup", needs_account, enable_backup_row, "passphrase"},
    {"change_backup_passphrase", needs_account, change_backup_passphrase_row, "passphrase"},
    {"disable_backup", needs_account, disable_backup_row, ""},
    {"backup_now", needs_account, backup_now_row, ""},
    {"restore_backup", checks_account_itself, restore_backup_row, "passphrase"},
    {"protect_account_key", needs_account, protect_account_key_row, "words"},
    {"send_files", checks_account_itself, send_files_row, "chat files caption"},
    {"preview_image", checks_account_itself, preview_image_row, "chat msg index"},
    {"file_data", checks_account_itself, file_data_row, "chat msg index"},
    {"save_file", checks_account_itself, save_file_row, "chat msg index to?"},
    {"report", checks_account_itself, report_row, "chat msgs reason forward block who"},
    {"profile", checks_account_itself, profile_row, "id refresh"},
    {"avatar", needs_account, avatar_row, "id"},
    {"publish_profile", checks_account_itself, publish_profile_row,
     "name bio links avatar public_invite"},
    {"my_presence", needs_account, my_presence_row, ""},
    {"set_presence", checks_account_itself, set_presence_row, "state status auto"},
    {"call_start", needs_account, call_start_row, "chat"},
    {"call_answer", needs_account, call_answer_row, "chat"},
    {"call_join", needs_account, call_join_row, "chat"},
    {"call_decline", needs_account, call_decline_row, "chat"},
    {"call_hangup", needs_account, call_hangup_row, ""},
    {"call_mute", needs_account, call_mute_row, "on"},
    {"call_view", needs_account, call_view_row, ""},
    {"call_levels", no_account, audio_row<"call_levels">, ""},
    {"audio_devices", no_account, audio_row<"audio_devices">, ""},
    {"audio_choose", no_account, audio_row<"audio_choose">, "input output"},
    {"audio_meter", no_account, audio_row<"audio_meter">, "input"},
    {"audio_test", no_account, audio_row<"audio_test">, "output"},
    {"call_settings", needs_account, call_settings_row, "direct"},
    {"move_to", checks_account_itself, move_to_row, "server name invite"},
    {"resign_summary", needs_account, resign_summary_row, ""},
    {"resign", needs_account, resign_row, "words"},
    {"handle_records", needs_account, handle_records_row, "handle"},
    {"check_handle", needs_account, check_handle_row, "handle"},
    {"set_handle", needs_account, set_handle_row, "handle"},
    {"own_chain", needs_account, own_chain_row, ""},
    {"remove_device", checks_account_itself, remove_device_row, "key"},
    {"devices", needs_account, devices_row, ""},
    {"account", needs_account, account_row, ""},
    {"set_ask_receipts", checks_account_itself, set_ask_receipts_row, "chat on"},
};

// The four commands of the web interface's stream hold carry the account
// they were opened for; a stream left over from another account must not
// reach this one.
bool is_stream_command(std::string_view name) {
  // Being on this list only matters when the call carries an "account" text; dispatch_reply lets a
  // stream command without one through.
  return name == "stream_items" || name == "presence_frame" || name == "stream_state" ||
         name == "resume_presence";
}

// Commands after which nothing of the account is left to save: they only
// read, keep their own file (drafts), or write the profile they set up
// themselves (register, whose failed save is its reply's warning; import).
// A sync and the stream's items save before their acknowledgement.
bool saves_nothing_after(std::string_view name) {
  // Saving is the default: a new command that isn't named here is followed by a save, which costs
  // time but loses nothing. Add a name only if its handler leaves no unsaved change in the
  // account.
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

// Exact, case-sensitive match in table order, so with two rows of one name the first would win.
// The pointer leads into the static table and stays valid after the call.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

// Runs the same path as dispatch_reply, with its checks and its save, and turns the Answer into a
// Json value for callers that want a tree instead of text.
lv::Result<Json> dispatch_command(Client& client, std::string_view name, const Json& args) {
  return core::value_of(dispatch_reply(client, name, args));
}

// The order matters: the stream's account is checked before anything runs, the home is noted
// before the handler can replace the account, and the stream flag is settled after the save. Once
// the handler has run, its success or failure doesn't skip the later steps.
lv::Result<Answer> dispatch_reply(Client& client, std::string_view name, const Json& args) {
  if (is_stream_command(name)) {
    // Signed out counts as a mismatch as well: a stream command that names an account is refused
    // when there is none, so late frames can't act on a client that has since signed out.
    if (auto account = optional_string_arg(args, "account")) {
      if (!client.account_state || *account != client.account_state->id) {
        record_diag_str("stream: ignored " + std::string(name) + " meant for another account");
        return lv::err("that stream belongs to another account");
      }
    }
  }
  const CommandRow* row = find_command(name);
  if (!row) return lv::err("unknown command " + json_quoted(name));
  // The only guard for handlers that dereference account_state directly. Changing a row from
  // needs_account to another rule means adding a check to its handler.
  if (row->account == AccountRule::needs_account && !client.account_state) return not_signed_in();
  const std::string home = home_of(client);
  lv::Result<Answer> reply = row->handler(client, args);
  // Saves after a failed handler too, since it may have changed the account before it failed, as
  // when report_row has reported but couldn't block. The handler's own error is then kept; a
  // failed save replaces only a successful reply.
  if (!saves_nothing_after(name)) {
    lv::Status saved = save_after_work(client);
    // What the command did stays in memory; its caller learns it isn't on disk.
    if (reply.ok() && !saved.ok()) reply = std::move(saved).error();
  }
  forget_stream_if_moved(client, home);
  return reply;
}

// Signed out there is nothing to write, and that is a success. The account is looked at after the
// handler, so a command that signed in or replaced the account has the new one saved.
lv::Status save_after_work(Client& client) {
  if (!client.account_state) return {};
  return save_finished_work(*client.account_state);
}

// Returns a copy, not a view: dispatch_reply holds the value across a handler that may destroy the
// account it came from. Empty means signed out.
std::string home_of(const Client& client) {
  return client.account_state ? client.account_state->server : std::string();
}

// Compares the homeserver noted before the command with the current one and, on a move, marks the
// stream closed, since it was opened to the old server.
void forget_stream_if_moved(Client& client, std::string_view home_before) {
  const std::string home = home_of(client);
  // Acts only on a change between two known servers. Signing in (empty before) and signing out
  // (empty after) leave the flag alone, as does a command that kept the same server.
  if (!client.stream_open || home_before.empty() || home.empty() || home == home_before) return;
  record_diag_str("stream: closed; syncing by polling");
  // With the flag cleared, the page's next "open" counts as a fresh opening in stream_state_row,
  // which logs it and signals calls again.
  client.stream_open = false;
}

}  // namespace lorvane
