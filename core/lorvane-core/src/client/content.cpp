/*
 * Vets the structured values that arrive in a member's message and gives the code that applies the
 * message small tools for acting on them. Lists of media references and previews go through
 * collect, which pairs the checker for one value with a nesting limit and hands the same values
 * back. Group picture and text readers return optionals, which the two "if changed" helpers then
 * reduce to real changes. Message lookups compare ids as text, so ids read from content are
 * encoded first.
 */
#include "client/content.h"

#include <algorithm>

#include "client/chats.h"
#include "client/mod.h"
#include "lv/codec.h"

namespace lorvane {

namespace {

// The values are kept in the chat file as they came: each must fit there.
template <class Check>
lv::Result<std::vector<JsonValue>> collect(std::vector<JsonValue> values, Check check) {
  for (const JsonValue& v : values) {
    LV_CHECK(check(v));
    LV_CHECK(check_json_depth(v, kKeptValueDepth));
  }
  return values;
}

}  // namespace

// ---- Media references

lv::Status parse_media_ref(const JsonValue& ref) {
  std::string server = LV_TRY(json_get_text(ref, "server"));
  // The server becomes a path segment of the download URL.
  if (server.empty() || server.find('/') != std::string::npos)
    return lv::err("a media-ref with a bad server");
  // A member that is absent or of the wrong type reports the field reader's own error; this text
  // is for one that reads well but has the wrong length or is too large.
  static const char* kMalformed = "a malformed media-ref";
  if (LV_TRY(json_get_bytes(ref, "id")).size() != 16) return lv::err(kMalformed);
  if (LV_TRY(json_get_bytes(ref, "key")).size() != 16) return lv::err(kMalformed);
  if (LV_TRY(json_get_bytes(ref, "sha256")).size() != 32) return lv::err(kMalformed);
  // 67108864 is 64 * 1024 * 1024, and a size of exactly that passes.
  if (LV_TRY(json_get_uint(ref, "size")) > 67108864) return lv::err(kMalformed);
  // An absent name or mime is fine, but one that is present as null fails, since null isn't text.
  for (std::string_view name : {"name", "mime"})
    if (const JsonValue* v = json_get(ref, name); v && !v->is_text())
      return lv::err("a media-ref's " + std::string(name) + " isn't text");
  return {};
}

lv::Result<std::vector<JsonValue>> collect_media_refs(std::vector<JsonValue> refs) {
  return collect(std::move(refs), parse_media_ref);
}

// ---- Link previews

lv::Status validate_preview_object(const JsonValue& preview) {
  if (!preview.is_map()) return lv::err("a preview that isn't a map");
  LV_CHECK(json_get_text(preview, "url"));
  for (std::string_view name : {"title", "desc"})
    if (const JsonValue* v = json_get(preview, name); v && !v->is_text())
      return lv::err("a preview's " + std::string(name) + " isn't text");
  // The image meets the same rules as an attached file, so its errors speak of a media-ref, not of
  // a preview.
  if (const JsonValue* image = json_get(preview, "image")) LV_CHECK(parse_media_ref(*image));
  return {};
}

lv::Result<std::vector<JsonValue>> collect_previews(std::vector<JsonValue> previews) {
  return collect(std::move(previews), validate_preview_object);
}

std::vector<JsonValue> take_values(std::vector<JsonValue> values, size_t count) {
  // With five values and a count of 3, the values at 3 and 4 go; a count of 5 or more leaves the
  // list as it is.
  if (values.size() > count)
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(count), values.end());
  return values;
}

// ---- Group pictures and details

bool is_picture_type(std::string_view mime) {
  static constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/webp",
                                                "image/gif"};
  // The comparison is exact: "image/PNG" or a type with parameters after it isn't found.
  return std::find(std::begin(kTypes), std::end(kTypes), mime) != std::end(kTypes);
}

lv::Status check_group_picture(const std::string& mime, const lv::Bytes& data) {
  if (!is_picture_type(mime)) return lv::err("a group picture is a PNG, JPEG, WebP, or GIF");
  if (data.empty() || data.size() > 262144) return lv::err("a group picture is at most 256 KiB");
  return {};
}

lv::Result<std::optional<std::optional<ChatPicture>>> read_group_picture(const JsonValue& content) {
  using Out = std::optional<std::optional<ChatPicture>>;
  const JsonValue* avatar = json_get(content, "avatar");
  if (!avatar) return Out();
  // The inner empty optional has to be spelled out: a plain Out() would mean "no change", and the
  // removal would be lost.
  if (avatar->is_null()) return Out(std::optional<ChatPicture>());
  std::string mime = LV_TRY(json_get_text(*avatar, "mime"));
  lv::Bytes data = LV_TRY(json_get_bytes(*avatar, "data"));
  LV_CHECK(check_group_picture(mime, data));
  return Out(std::optional<ChatPicture>(ChatPicture{std::move(mime), std::move(data)}));
}

std::optional<std::optional<ChatPicture>> picture_if_changed(
    std::optional<std::optional<ChatPicture>> next, const std::optional<ChatPicture>& current) {
  // Removing a picture where there is none compares two empty optionals, so it counts as no
  // change.
  if (!next || *next == current) return std::nullopt;
  return next;
}

std::optional<std::string> text_if_changed(std::optional<std::string> next,
                                           const std::string& current) {
  // An empty text is still a text: "" against "Team" is returned as a change, while "" against ""
  // is not.
  if (!next || *next == current) return std::nullopt;
  return next;
}

// ---- Message ids and lookups

std::string encode_id(lv::ByteView id) { return lv::base64url_encode(id); }

lv::Result<std::string> read_target_id(const JsonValue& content, std::string_view member) {
  return encode_id(LV_TRY(json_get_bytes(content, member)));
}

StoredMessage* find_message(std::vector<StoredMessage>& messages, std::string_view id) {
  // The pointer leads into the vector, so it must not be kept across an append or erase. If an id
  // occurs twice, the earlier message is found.
  for (StoredMessage& m : messages)
    if (m.id == id) return &m;
  return nullptr;
}

const StoredMessage* find_message(const std::vector<StoredMessage>& messages, std::string_view id) {
  for (const StoredMessage& m : messages)
    if (m.id == id) return &m;
  return nullptr;
}

bool has_message(const std::vector<StoredMessage>& messages, std::string_view id) {
  return find_message(messages, id) != nullptr;
}

StoredMessage* find_add_request(std::vector<StoredMessage>& messages, std::string_view id) {
  StoredMessage* m = find_message(messages, id);
  return m && !m->add_who().empty() ? m : nullptr;
}

void append_message(AccountChats& account, std::string_view chat, StoredMessage m) {
  // Appending can move the chat's messages in memory, so pointers from find_message must be looked
  // up again afterwards.
  if (Chat* c = account.chats.change(chat)) push_message(*c, std::move(m));
}

// ---- Notification text

std::string files_summary(const std::vector<JsonValue>& files) {
  if (files.size() == 1) return "\xF0\x9F\x93\x8E " + read_attachment(files[0]);
  // An empty list also ends here and reads "0 files".
  return "\xF0\x9F\x93\x8E " + std::to_string(files.size()) + " files";
}

}  // namespace lorvane
