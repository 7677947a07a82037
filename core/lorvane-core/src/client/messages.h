// The message commands: sending a text with its reply and preview, editing,
// deleting and reacting, typing and read receipts, the per-chat receipt
// setting, the seen mark, and the slices of a chat's messages that history
// and history_page show. Each sends through send_app_message and changes the
// stored chat only once the homeserver took the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/chats.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct AccountState;
struct AccountChats;

// The direct chat "d:" + account, created with the defaults when absent.
Chat& find_chat_entry(AccountChats& account, std::string_view account_id);

// A chat reference that names a chat with a group: (chat id, group id);
// resolve_chat_id's error, or "no chat with {} yet" with the chat's title.
lv::Result<std::pair<std::string, lv::Bytes>> chat_by_id(const AccountState& account,
                                                         std::string_view reference);

// A message id as it travels in content; "bad base64url: {}".
lv::Result<lv::Bytes> decode_message_id(std::string_view text);

struct PreviewImage {
  std::string mime;
  lv::Bytes data;
};
struct PreviewInput {
  std::string url, title, desc;
  std::optional<PreviewImage> image;
};

lv::Status send_text_message(AccountState& account, std::string_view chat, std::string_view text,
                             std::string_view reply, const std::optional<PreviewInput>& preview);
// The stored record of an own message the homeserver just took: the given
// id, time and body, from this account, outgoing; the rest at its defaults.
StoredMessage sent_message(const AccountState& account, const lv::Bytes& id, uint64_t ts,
                           std::string body);
// Appends it to its chat (when the chat is still there).
lv::Status keep_sent_message(AccountChats& account, std::string_view chat_id,
                             StoredMessage message);

// Edit and delete are for one's own, not yet deleted messages.
lv::Status check_edit_permission(const AccountState& account, std::string_view chat_id,
                                 std::string_view target);
lv::Status edit_message(AccountState& account, std::string_view chat, std::string_view target,
                        std::string_view text);
lv::Status delete_message(AccountState& account, std::string_view chat, std::string_view target);
lv::Status send_reaction(AccountState& account, std::string_view chat, std::string_view target,
                         std::string_view emoji, bool remove);
lv::Status send_typing(AccountState& account, std::string_view chat, bool on);
lv::Status send_read_receipt(AccountState& account, std::string_view chat);
lv::Status set_chat_receipts(AccountState& account, std::string_view chat, bool on);
lv::Status mark_chat_seen(AccountChats& account, std::string_view chat_id);

// All messages of a chat, oldest first (none for an unknown chat).
std::vector<StoredMessage> copy_chat_messages(const AccountState& account,
                                              std::string_view chat_id);

struct MessagePage {
  std::vector<StoredMessage> messages;
  uint64_t start = 0;
  uint64_t total = 0;
};
// Up to `limit` (absent: 100; 0 counts as 1; at most 1000) messages ending
// before `end` (absent or past the last: the end).
MessagePage copy_message_page(const AccountState& account, std::string_view chat_id,
                              std::optional<uint64_t> end, std::optional<uint64_t> limit);

}  // namespace lorvane
