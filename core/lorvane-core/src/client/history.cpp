#include "client/history.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api.h"
#include "client/chats.h"
#include "client/groups.h"
#include "client/mod.h"
#include "client/store.h"
#include "identity.h"
#include "lv/codec.h"
#include "progress.h"
#include "signed.h"

namespace lorvane {

namespace {

// A group chat's value is the base64url text of its 32-byte group id; an
// account id ("gv:...") never decodes, so anything else names a direct chat.
std::optional<lv::Bytes> history_group_id(const JsonValue& chat) {
  if (!chat.is_text()) return std::nullopt;
  return json_bytes(chat);
}

std::string kind_for_value(const JsonValue& chat) {
  auto group = history_group_id(chat);
  return group && group->size() == 32 ? "group" : "direct";
}

// Every device key any state of the sender's chain listed: a device removed
// since still signed its messages while it was theirs.
lv::Result<std::set<Key32>> devices_ever_listed(AccountState& account, const std::string& sender) {
  LV_CHECK(find_account_chain(account, sender));
  const std::vector<SignedEnvelope>* held = held_chain(account, sender);
  if (!held || held->empty()) return lv::err("no chain");
  std::vector<ChainStep> steps = LV_TRY(validate_steps(*held));
  std::set<Key32> keys;
  for (const ChainStep& step : steps)
    for (const auto& [key, name] : step.state.devices) keys.insert(key);
  return keys;
}

// "group-meta" from history: the state it sets, without notes. An absent
// avatar keeps the picture, null clears it, an invalid one is ignored.
void apply_history_group_meta(Chat& chat, const JsonValue& content) {
  if (const JsonValue* name = json_get(content, "name"); name && name->is_text())
    chat.name = name->as_text();
  if (const JsonValue* topic = json_get(content, "topic"); topic && topic->is_text())
    chat.topic = topic->as_text();
  auto picture = read_group_picture(content);
  if (picture.ok() && *picture) chat.picture = std::move(**picture);
}

bool is_applied_kind(const std::string& t) {
  return t == "text" || t == "file" || t == "edit" || t == "react" || t == "delete";
}

// The envelopes a chat keeps, found by text without walking the list: text
// hash -> positions in the list, checked against the text itself.
struct OriginalsIndex {
  std::unordered_multimap<size_t, size_t> at;
  size_t covered = 0;

  bool contains(const std::vector<std::string>& originals, const std::string& text) {
    for (; covered < originals.size(); ++covered)
      at.emplace(std::hash<std::string>{}(originals[covered]), covered);
    auto [first, last] = at.equal_range(std::hash<std::string>{}(text));
    for (auto it = first; it != last; ++it)
      if (it->second < originals.size() && originals[it->second] == text) return true;
    return false;
  }
};

struct Import {
  AccountState& account;
  std::map<std::string, std::string> chat_ids;            // canonical chat value -> chat id
  std::map<std::string, std::set<Key32>> sender_devices;  // built once per sender
  std::map<std::string, OriginalsIndex> kept;             // per chat id
  HistoryCounts counts;

  lv::Result<std::string> resolve_chat(const JsonValue& value, std::string_view kind,
                                       std::string_view name) {
    std::string text = LV_TRY(write_json_text(value));
    if (auto it = chat_ids.find(text); it != chat_ids.end()) return it->second;
    std::string id = LV_TRY(check_history_chat(account, value, kind, name));
    chat_ids.emplace(std::move(text), id);
    return id;
  }

  lv::Result<const std::set<Key32>*> devices_of(const std::string& sender) {
    auto it = sender_devices.find(sender);
    if (it == sender_devices.end())
      it = sender_devices.emplace(sender, LV_TRY(devices_ever_listed(account, sender))).first;
    return &it->second;
  }

  // The checks that skip one message. Returns whether it was imported; none
  // for a message already held.
  lv::Result<std::optional<bool>> take_message(const JsonValue& chat_value,
                                               const std::string& chat_id, const JsonValue& msg) {
    JsonValue body;
    SignedEnvelope envelope = LV_TRY(read_signed_envelope(msg, body));
    Key32 signer = LV_TRY(envelope_signer_key(envelope));
    LV_CHECK(verify_signed(envelope, "app-message", signer));
    std::string sender = LV_TRY(json_get_text(body, "id"));
    const std::set<Key32>* devices = LV_TRY(devices_of(sender));
    if (!devices->count(signer)) return lv::err("signed by a device that was never theirs");
    if (auto group = history_group_id(chat_value)) {
      lv::Bytes named = LV_TRY(json_get_bytes(body, "group"));
      if (named != *group) return lv::err("filed under the wrong group");
    }
    std::vector<std::string>& originals = account.signed_originals[chat_id];
    std::string original = envelope_json_text(envelope);
    if (kept[chat_id].contains(originals, original)) return std::optional<bool>();
    originals.push_back(std::move(original));

    const JsonValue* content = json_get(body, "c");
    if (!content || !content->is_map()) return lv::err("content");
    std::string t = LV_TRY(json_get_text(*content, "t"));
    if (is_applied_kind(t)) {
      LV_CHECK(apply_app_message(account, chat_id, sender, sender == account.id, *content));
    } else if (t == "group-meta") {
      if (Chat* chat = account.chats.change(chat_id)) apply_history_group_meta(*chat, *content);
    }
    return std::optional<bool>(true);
  }

  lv::Status message_line(const JsonValue& line) {
    const JsonValue* chat_value = json_get(line, "chat");
    if (!chat_value) return lv::err("chat");
    auto chat_id = resolve_chat(*chat_value, kind_for_value(*chat_value), "");
    const JsonValue* msg = json_get(line, "msg");
    if (!chat_id.ok()) {
      ++counts.skipped;
      return {};
    }
    if (!msg) return lv::err("msg");
    auto taken = take_message(*chat_value, *chat_id, *msg);
    if (!taken.ok())
      ++counts.skipped;
    else if (*taken)
      ++counts.imported;
    return {};
  }

  lv::Status chat_line(const JsonValue& line) {
    const JsonValue* chat_value = json_get(line, "chat");
    if (!chat_value) return lv::err("chat");
    std::string kind = LV_TRY(json_get_text(line, "kind"));
    const JsonValue* name = json_get(line, "name");
    std::string name_text = name && name->is_text() ? name->as_text() : std::string();
    auto text = write_json_text(*chat_value);
    auto id = text.ok() ? check_history_chat(account, *chat_value, kind, name_text)
                        : lv::Result<std::string>(text.error());
    if (!id.ok()) {
      ++counts.skipped;
      return {};
    }
    chat_ids[std::move(*text)] = std::move(*id);
    ++counts.chats;
    return {};
  }
};

lv::Status check_header(const AccountState& account, const JsonValue& line) {
  uint64_t v = LV_TRY(json_get_uint(line, "v"));
  if (v != 1) return lv::err("history format version " + std::to_string(v) + " isn't supported");
  std::string id = LV_TRY(json_get_text(line, "id"));
  if (id != account.id) return lv::err("that history belongs to another account");
  return {};
}

}  // namespace

lv::Result<std::string> check_history_chat(AccountChats& account, const JsonValue& chat,
                                           std::string_view kind, std::string_view name) {
  if (kind == "direct") {
    if (!chat.is_text())
      return lv::err("a direct chat named by something other than an identifier");
    std::string id = "d:" + chat.as_text();
    if (!find_chat(account.chats, id)) {
      Chat fresh;
      fresh.peer = chat.as_text();
      fresh.name = std::string(name);
      insert_chat(account.chats, id, std::move(fresh));
    }
    return id;
  }
  auto group = history_group_id(chat);
  if (!group || group->size() != 32) return lv::err("a group chat without a group ID");
  if (auto existing = find_chat_for_group(account.chats, *group)) return *existing;
  std::string id = "g:" + lv::base64url_encode(*group);
  Chat* found = account.chats.change(id);
  if (!found) {
    Chat fresh;
    fresh.kind = ChatKind::group;
    fresh.left = true;  // this device isn't in that group
    insert_chat(account.chats, id, std::move(fresh));
    found = account.chats.change(id);
  }
  if (found->name.empty()) found->name = std::string(name);
  return id;
}

lv::Result<HistoryCounts> import_history(AccountState& account, lv::ByteView text) {
  Import import{account, {}, {}, {}};
  bool header_seen = false;
  // Progress in lines, told every so many: a line is checked against its
  // sender's chain, which may take a request.
  constexpr uint64_t kLinesPerReport = 100;
  const uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  uint64_t read = 0;
  lines_done(0, lines);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (++read % kLinesPerReport == 0) lines_done(read, lines);
    size_t end = pos;
    while (end < text.size() && text[end] != '\n') ++end;
    lv::ByteView raw = text.subspan(pos, end - pos);
    pos = end + 1;
    if (raw.empty()) continue;
    auto parsed = parse_json_bytes(raw);
    if (!parsed.ok()) return std::move(parsed).error().wrap("a history line isn't JSON");
    const JsonValue& line = *parsed;
    std::string t = LV_TRY(json_get_text(line, "t"));
    if (t == "history") {
      LV_CHECK(check_header(account, line));
      header_seen = true;
    } else if (!header_seen) {
      return lv::err("history has to start with its header");
    } else if (t == "chat") {
      LV_CHECK(import.chat_line(line));
    } else if (t == "msg") {
      LV_CHECK(import.message_line(line));
    }
  }
  const auto by_time = [](const StoredMessage& a, const StoredMessage& b) { return a.ts < b.ts; };
  std::vector<std::string> unsorted;
  for (const auto& [id, chat] : account.chats)
    if (!std::is_sorted(chat.messages.begin(), chat.messages.end(), by_time))
      unsorted.push_back(id);
  for (const std::string& id : unsorted) {
    Chat& chat = *account.chats.change(id);
    std::stable_sort(chat.messages.begin(), chat.messages.end(), by_time);
  }
  lines_done(lines, lines);
  return import.counts;
}

// Named, not anonymous: the snapshot's parts below hold these.
namespace history_detail {

// A message line is the chat reference and the envelope's canonical text
// put into a fixed frame: held as the two pieces and written out once, so
// that no line of its own is made for each message.
struct HeldLine {
  uint64_t ts;
  std::string_view chat;  // the chat reference's JSON text
  std::string_view msg;   // the envelope's canonical JSON text
};
struct ChatLine {
  std::string_view reference;
  std::string line;
};
// One chat's share of a snapshot: its message lines in kept order, and the
// chat lines for the references they use, in the order first used. The
// pieces point at the kept texts or at `owned` (a deque: its elements stay
// where they are as it grows).
struct ChatPart {
  std::vector<HeldLine> messages;
  std::vector<ChatLine> chats;
  std::deque<std::string> owned;
};

}  // namespace history_detail

namespace {

using history_detail::ChatLine;
using history_detail::ChatPart;
using history_detail::HeldLine;

void read_history_part(const Chat& chat, const std::vector<std::string>& texts, ChatPart& part) {
  part.messages.reserve(texts.size());
  // A direct chat's reference is its peer for every message.
  std::optional<std::string_view> peer_reference;
  if (chat.kind != ChatKind::group) {
    if (!chat.peer) return;
    auto r = write_json_text(JsonValue::text(*chat.peer));
    if (!r.ok()) return;
    peer_reference = part.owned.emplace_back(std::move(*r));
  }
  // Each reference used so far -> its kept copy.
  std::map<std::string, std::string_view, std::less<>> seen;
  for (const std::string& text : texts) {
    auto parsed = parse_json_bytes(text);
    if (!parsed.ok()) continue;
    JsonValue body;
    auto envelope = read_signed_envelope(*parsed, body);  // fails too when the body isn't JSON
    if (!envelope.ok()) continue;
    JsonValue where;
    std::string written;
    if (!peer_reference) {
      const JsonValue* g = json_get(body, "group");
      std::optional<lv::Bytes> group = g ? json_bytes(*g) : std::nullopt;
      if (!group) group = chat.group;
      if (!group) continue;
      where = JsonValue::bytes(std::move(*group));
      auto r = write_json_text(where);
      if (!r.ok()) continue;
      written = std::move(*r);
    }
    uint64_t ts = 0;
    if (const JsonValue* t = json_get(body, "ts"); t && t->is_integer() && t->as_integer() >= 0)
      ts = static_cast<uint64_t>(t->as_integer());
    const std::string_view reference = peer_reference ? *peer_reference : std::string_view(written);
    auto it = seen.find(reference);
    if (it == seen.end()) {
      std::string_view kept =
          peer_reference ? *peer_reference : std::string_view(part.owned.emplace_back(written));
      it = seen.emplace(std::string(reference), kept).first;
      JsonValue line =
          json_object({{"t", json_text("chat")},
                       {"chat", peer_reference ? JsonValue::text(*chat.peer) : std::move(where)},
                       {"kind", json_text(chat.kind == ChatKind::group ? "group" : "direct")}});
      if (!chat.name.empty()) line.push_member("name", json_text(chat.name));
      if (auto w = write_json_text(line); w.ok()) part.chats.push_back({kept, std::move(*w)});
    }
    // The kept text is the envelope's canonical JSON already; one holding a
    // line feed is not, and is written out again.
    std::string_view msg = text;
    if (text.find('\n') != std::string::npos)
      msg = part.owned.emplace_back(envelope_json_text(*envelope));
    part.messages.push_back({ts, it->second, msg});
  }
}

constexpr std::string_view kMsgStart = "{\"chat\":", kMsgMiddle = ",\"msg\":",
                           kMsgEnd = ",\"t\":\"msg\"}\n";
constexpr size_t kMsgFrame = kMsgStart.size() + kMsgMiddle.size() + kMsgEnd.size();

// Below this many kept envelopes one thread reads them all.
constexpr size_t kParallelFrom = 20000;

}  // namespace

struct HistoryLines::Parts {
  std::vector<std::string> head;  // the header and the chat lines, each with its line feed
  std::vector<history_detail::ChatPart> chats;  // what the message lines point into
  std::vector<history_detail::HeldLine> messages;
};

HistoryLines::HistoryLines(const AccountState& account) : parts_(std::make_unique<Parts>()) {
  std::string header;
  (void)write_json(json_object({{"id", json_text(account.id)},
                                {"made", json_uint(server_now())},
                                {"t", json_text("history")},
                                {"v", json_uint(1)}}),
                   header);
  header += '\n';
  parts_->head.push_back(std::move(header));
  struct Work {
    const Chat* chat;
    const std::vector<std::string>* texts;
  };
  std::vector<Work> work;
  size_t kept = 0;
  for (const auto& [chat_id, texts] : account.signed_originals) {
    if (const Chat* chat = find_chat(account.chats, chat_id)) {
      work.push_back({chat, &texts});
      kept += texts.size();
    }
  }
  // Reading every kept envelope is most of a snapshot's work: a large
  // history is read by a few threads, each taking whole chats, which only
  // read the account. The parts are put together in chat order, so the text
  // is the same as one thread's.
  std::vector<ChatPart>& parts = parts_->chats;
  parts.resize(work.size());
  const size_t threads =
      kept < kParallelFrom
          ? 1
          : std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), work.size()});
  std::atomic<size_t> next{0};
  auto read_chats = [&] {
    for (size_t i; (i = next.fetch_add(1)) < work.size();)
      read_history_part(*work[i].chat, *work[i].texts, parts[i]);
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(read_chats);
  read_chats();
  for (std::thread& t : helpers) t.join();

  std::set<std::string_view> seen;
  std::vector<HeldLine>& messages = parts_->messages;
  messages.reserve(kept);
  for (ChatPart& part : parts) {
    for (ChatLine& c : part.chats) {
      if (!seen.insert(c.reference).second) continue;
      parts_->head.push_back(std::move(c.line) + '\n');
    }
    messages.insert(messages.end(), part.messages.begin(), part.messages.end());
    std::vector<HeldLine>().swap(part.messages);
    std::vector<ChatLine>().swap(part.chats);
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const HeldLine& a, const HeldLine& b) { return a.ts < b.ts; });
}

HistoryLines::~HistoryLines() = default;

size_t HistoryLines::size() const { return parts_->head.size() + parts_->messages.size(); }

size_t HistoryLines::line_size(size_t i) const {
  if (i < parts_->head.size()) return parts_->head[i].size();
  const HeldLine& m = parts_->messages[i - parts_->head.size()];
  return kMsgFrame + m.chat.size() + m.msg.size();
}

void HistoryLines::append_line(size_t i, std::string& out) const {
  if (i < parts_->head.size()) {
    out += parts_->head[i];
    return;
  }
  const HeldLine& m = parts_->messages[i - parts_->head.size()];
  out.append(kMsgStart).append(m.chat).append(kMsgMiddle).append(m.msg).append(kMsgEnd);
}

std::string build_history_snapshot(const AccountState& account) {
  const HistoryLines lines(account);
  size_t size = 0;
  for (size_t i = 0; i < lines.size(); ++i) size += lines.line_size(i);
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) lines.append_line(i, out);
  return out;
}

}  // namespace lorvane
