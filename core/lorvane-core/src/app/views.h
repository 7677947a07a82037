// The views the web interface renders, built fresh from the account state on
// every call: the chat list (the "chats" reply) and the message object of one
// stored message (the "history" and "history_page" replies), with the small
// readers they share. Each is written straight into the reply's text by the
// core's text writer. Views only read: they never fail, fetch nothing and
// save nothing; whatever can't be read shows as null, false or 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/chats.h"
#include "client/mod.h"

namespace lorvane {

// ---- Chat list

// One entry per stored chat in chat-id order, then one per contact-list peer
// without a direct chat, in account-id order; [] without an account.
std::string chat_list_text(const Client& client);
std::string chat_list_text(const AccountState& account);
// What the list's entries add up to for the account's badge: each chat's
// "unread" plus one for each entry of state "pending-in".
uint64_t unread_total(const AccountState& account);

// {state, status, ts} of another account's last presence, when this device
// holds one.
std::optional<std::string> presence_text(const std::map<std::string, PeerPresence>& records,
                                         std::string_view id);
// The cached profile's name when it isn't empty.
std::optional<std::string> profile_name_of(const AccountState& account, std::string_view id);

struct SuccessorDetails {
  std::string chat;                  // the successor chat id
  std::string by;                    // who re-created the group (a handle)
  std::vector<std::string> missing;  // members left out of the successor (handles)
  std::vector<std::string> admins;   // the successor's admins (handles), in order
  bool admins_changed = false;
};
// None unless the chat has a successor chat and both groups and their
// records load.
std::optional<SuccessorDetails> group_list_details(const AccountState& account,
                                                   std::string_view chat);
// The handles of the accounts, in the given order.
std::vector<std::string> handles_of_difference(const AccountState& account,
                                               std::span<const std::string> ids);

// ---- Message view

std::string message_view_text(const AccountState& account, const StoredMessage& message);
// The "history" reply: the message objects in order.
std::string message_list_text(const AccountState& account, std::span<const StoredMessage> messages);
// The "history_page" reply: {messages, start, total}.
std::string message_page_text(const AccountState& account, std::span<const StoredMessage> messages,
                              uint64_t start, uint64_t total);

// One preview object of a message view ({desc, image, index, title, url});
// `url` points into the message.
struct LinkPreview {
  size_t index = 0;
  const std::string* url = nullptr;
  std::string title, desc;
  bool image = false;
};

// The link previews a message may show: none for a deleted message, and only
// https links that occur in the body. Each step yields the next preview,
// counting skipped records in `index`.
class LinkPreviewIterator {
 public:
  explicit LinkPreviewIterator(const StoredMessage& message) : message_(message) {}
  std::optional<LinkPreview> next();

 private:
  const StoredMessage& message_;
  size_t pos_ = 0;
};
inline LinkPreviewIterator read_link_preview(const StoredMessage& message) {
  return LinkPreviewIterator(message);
}

// One line of untrusted text made fit for display: white space runs become
// one space, hidden characters go, and a text longer than `limit` characters
// is cut to `limit` - 1 of them followed by "…".
std::string sanitize_line(std::string_view text, size_t limit);

}  // namespace lorvane
