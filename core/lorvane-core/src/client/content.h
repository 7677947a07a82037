// Readers of received content: small, strict checks of what a member's
// message carries (media references, link previews, group pictures, message
// ids) and the few lookups they share. A reader that fails makes the whole
// content fail with its text; nothing is repaired, and what is accepted is
// kept exactly as it arrived.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct AccountState;
struct AccountChats;
struct ChatPicture;
struct StoredMessage;

// ---- Media references

// A non-empty server without "/", 16-byte id and key, a 32-byte hash, a size
// of at most 64 MiB, text name and mime when present. Field reader errors,
// "a media-ref with a bad server", "a malformed media-ref", "a media-ref's
// {} isn't text".
lv::Status parse_media_ref(const JsonValue& ref);
// The list unchanged, or the error of its first bad reference.
lv::Result<std::vector<JsonValue>> collect_media_refs(std::vector<JsonValue> refs);

// ---- Link previews

// An object with a text url, text title and desc when present and a valid
// media reference as image when present; other members are kept. "a preview
// that isn't a map", "a preview's {} isn't text".
lv::Status validate_preview_object(const JsonValue& preview);
lv::Result<std::vector<JsonValue>> collect_previews(std::vector<JsonValue> previews);
// The first `count` values; the rest are dropped.
std::vector<JsonValue> take_values(std::vector<JsonValue> values, size_t count);

// ---- Group pictures and details

// The picture types of profile and group pictures: PNG, JPEG, WebP, GIF.
bool is_picture_type(std::string_view mime);
// "a group picture is a PNG, JPEG, WebP, or GIF", "a group picture is at
// most 256 KiB" (also for no bytes at all).
lv::Status check_group_picture(const std::string& mime, const lv::Bytes& data);
// A "group-meta" content's picture, checked: none when the content names no
// avatar (no change), an empty picture for null (the picture is removed).
lv::Result<std::optional<std::optional<ChatPicture>>> read_group_picture(const JsonValue& content);
// The new picture (or its removal) only when it differs from the current one.
std::optional<std::optional<ChatPicture>> picture_if_changed(
    std::optional<std::optional<ChatPicture>> next, const std::optional<ChatPicture>& current);
// The new text only when there is one and it differs from the current one.
std::optional<std::string> text_if_changed(std::optional<std::string> next,
                                           const std::string& current);

// ---- Message ids and lookups

// Message ids: 16 random bytes, kept as their unpadded base64url text.
std::string encode_id(lv::ByteView id);
// The id in `member` (bytes) as its stored text; "missing byte field {}".
lv::Result<std::string> read_target_id(const JsonValue& content,
                                       std::string_view member = "target");
StoredMessage* find_message(std::vector<StoredMessage>& messages, std::string_view id);
const StoredMessage* find_message(const std::vector<StoredMessage>& messages, std::string_view id);
bool has_message(const std::vector<StoredMessage>& messages, std::string_view id);
// The message of that id only when it asks for someone to be added.
StoredMessage* find_add_request(std::vector<StoredMessage>& messages, std::string_view id);
// Appends to the chat; a chat that is gone by now drops the message.
void append_message(AccountChats& account, std::string_view chat, StoredMessage m);

// ---- Notification text

// "📎 {}" with the one file's display name, else "📎 {} files".
std::string files_summary(const std::vector<JsonValue>& files);

}  // namespace lorvane
