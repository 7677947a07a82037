// Reading a history text (one JSON record per line: a header, chat lines,
// signed message lines) into this device's chats. Nothing is taken on trust:
// every message must be signed by a device its sender's chain has listed and
// be filed under the group it was sent to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct AccountState;
struct AccountChats;

struct HistoryCounts {
  uint64_t imported = 0;
  uint64_t skipped = 0;  // lines refused one by one
  uint64_t chats = 0;    // chat lines taken
};

// Imports the lines. Ends with "a history line isn't
// JSON: {}", "missing text field {}", "history has to start with its header",
// "history format version {} isn't supported", "that history belongs to
// another account", "chat", or "msg"; everything a single
// message can fail on only counts it as skipped. A message already held is
// passed over uncounted.
lv::Result<HistoryCounts> import_history(AccountState& account, lv::ByteView text);

// The profile's whole history as history text: the header, one chat line per
// chat reference in order of first use, then every recorded signed original
// as a message line, stably sorted by its body's time (0 when it has none).
// Envelopes that don't parse, and chats no longer held, are left out.
std::string build_history_snapshot(const AccountState& account);

// The same text as its lines, each written out when asked for, so that a
// snapshot cut into segments is never held whole. It points into the
// account's kept envelopes, which must not change while it lives.
class HistoryLines {
 public:
  explicit HistoryLines(const AccountState& account);
  ~HistoryLines();
  HistoryLines(const HistoryLines&) = delete;
  HistoryLines& operator=(const HistoryLines&) = delete;

  size_t size() const;
  // The line's size with its line feed.
  size_t line_size(size_t i) const;
  // Appends the line and its line feed.
  void append_line(size_t i, std::string& out) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The chat a history chat value names, made when missing: "d:" + the account
// id for kind "direct", else the chat of the 32-byte group id (a chat marked
// left when this device has none). "a direct chat named by something other
// than an identifier", "a group chat without a group ID".
lv::Result<std::string> check_history_chat(AccountChats& account, const JsonValue& chat,
                                           std::string_view kind, std::string_view name);

}  // namespace lorvane
