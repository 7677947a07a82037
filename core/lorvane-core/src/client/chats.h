// Chats and their stored messages as the account state holds them, the
// readers that turn a stored chat record back into them (skipping malformed
// entries, never failing), the writer of that record, and the lookups every
// command uses.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/content.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// What few messages carry: a reply, read receipts, an add request, files,
// link previews, reactions. Kept out of line so that a plain message stays
// small; most of a large history is plain.
struct MessageExtras {
  std::string reply;
  std::set<std::string> read_by;
  std::string add_who;
  std::string add_state;
  std::vector<JsonValue> files;
  std::vector<JsonValue> previews;
  std::map<std::string, std::set<std::string>> reactions;

  friend bool operator==(const MessageExtras&, const MessageExtras&) = default;
};

// A value allocated on first change (the parts of a message that few
// messages carry). Copies copy the value, and boxes compare by value: one
// never allocated equals one changed back to empty.
template <class T>
class ValueBox {
 public:
  ValueBox() = default;
  ValueBox(const ValueBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  ValueBox(ValueBox&&) noexcept = default;
  ValueBox& operator=(const ValueBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  ValueBox& operator=(ValueBox&&) noexcept = default;
  ~ValueBox() = default;

  const T& get() const { return p_ ? *p_ : none(); }
  T& change() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  friend bool operator==(const ValueBox& a, const ValueBox& b) { return a.get() == b.get(); }

 private:
  static const T& none() {
    static const T empty;
    return empty;
  }
  std::unique_ptr<T> p_;
};

// The delivery that brought a received message and the hash of its MLS
// bytes (set for messages received through sync, never for sent ones).
struct MessageDelivery {
  std::string delivery;
  lv::Bytes blob;
  friend bool operator==(const MessageDelivery&, const MessageDelivery&) = default;
};

// A text that many records repeat (the few senders of a chat's messages):
// each distinct text is kept once for the life of the process and shared by
// pointer. Reads as a const std::string&.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text);  // NOLINT(google-explicit-constructor): a text
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT

  const std::string& str() const { return p_ ? *p_ : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return p_ == nullptr; }
  size_t size() const { return str().size(); }

  // Equal texts share one copy, so comparing the pointers compares the texts.
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_text();
  const std::string* p_ = nullptr;  // null for the empty text
};

// A message's id. The ids this program makes (22 characters) and most
// others sit in the message itself, without an allocation of their own; a
// longer one is kept on the heap. Reads as a std::string_view.
class MessageId {
 public:
  MessageId() = default;
  MessageId(std::string_view text) { assign(text); }  // NOLINT(google-explicit-constructor): a text
  MessageId(const std::string& text) : MessageId(std::string_view(text)) {}  // NOLINT
  MessageId(const char* text) : MessageId(std::string_view(text)) {}         // NOLINT
  MessageId(const MessageId& o) { assign(o.view()); }
  MessageId(MessageId&& o) noexcept : bytes_(o.bytes_), size_(o.size_) { o.size_ = 0; }
  MessageId& operator=(const MessageId& o) {
    if (this != &o) {
      release();
      assign(o.view());
    }
    return *this;
  }
  MessageId& operator=(MessageId&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = o.bytes_;
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }
  MessageId& operator=(std::string_view text) {
    release();
    assign(text);
    return *this;
  }
  MessageId& operator=(const std::string& text) { return *this = std::string_view(text); }
  MessageId& operator=(const char* text) { return *this = std::string_view(text); }
  ~MessageId() { release(); }

  std::string_view view() const {
    return size_ == kOnHeap ? std::string_view(heap_data(), heap_size())
                            : std::string_view(bytes_.data(), size_);
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return view().size(); }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

  friend bool operator==(const MessageId& a, const MessageId& b) { return a.view() == b.view(); }
  friend bool operator==(const MessageId& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const MessageId& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const MessageId& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const MessageId& a, const MessageId& b) { return a.view() <=> b.view(); }

 private:
  static constexpr size_t kInline = 23;
  static constexpr uint8_t kOnHeap = 0xFF;

  void assign(std::string_view text);
  void release() noexcept;
  const char* heap_data() const;
  size_t heap_size() const;

  // In place: the text and its length; on the heap: a pointer to the text
  // and its length in the first 16 bytes, and kOnHeap for the length.
  std::array<char, kInline> bytes_{};
  uint8_t size_ = 0;
};

// A message's extras, allocated on first change. A message whose only extra
// is a reply (most of those that have any) holds just the id it replies to;
// the first change of anything else moves it into a whole MessageExtras.
// Copies copy the value, and boxes compare by value.
class ExtrasBox {
 public:
  ExtrasBox() = default;
  ExtrasBox(const ExtrasBox& o) { *this = o; }
  ExtrasBox(ExtrasBox&&) noexcept = default;
  ExtrasBox& operator=(const ExtrasBox& o);
  ExtrasBox& operator=(ExtrasBox&&) noexcept = default;
  ~ExtrasBox() = default;

  // The id replied to ("" for none).
  std::string_view reply() const {
    if (const Whole* x = std::get_if<Whole>(&v_)) return (*x)->reply;
    if (const ReplyOnly* r = std::get_if<ReplyOnly>(&v_)) return (*r)->view();
    return {};
  }
  // Everything but the reply (whose member here is not the message's: read
  // reply()); an empty record when there is nothing.
  const MessageExtras& rest() const {
    const Whole* x = std::get_if<Whole>(&v_);
    return x ? **x : none();
  }
  // Sets the reply without making a whole record for it.
  void set_reply(std::string_view id);
  // The whole record, made on first use (the reply moves into it).
  MessageExtras& change();

  friend bool operator==(const ExtrasBox& a, const ExtrasBox& b);

 private:
  using ReplyOnly = std::unique_ptr<MessageId>;
  using Whole = std::unique_ptr<MessageExtras>;
  static const MessageExtras& none() {
    static const MessageExtras empty;
    return empty;
  }

  std::variant<std::monostate, ReplyOnly, Whole> v_;
};

// 100,000 of these make a large profile: what most messages leave empty is
// boxed, and the sender is shared.
struct StoredMessage {
  MessageId id;
  SharedText from;
  std::string body;
  uint64_t ts = 0;
  bool out = false;
  bool system = false;
  bool edited = false;
  bool deleted = false;
  bool ask_receipt = false;
  bool unsupported = false;
  // Read through the accessors below, set through extras.set_reply(),
  // extras.change() and received.change().
  ExtrasBox extras;
  ValueBox<MessageDelivery> received;

  const std::string& delivery() const { return received.get().delivery; }
  const lv::Bytes& blob() const { return received.get().blob; }

  std::string_view reply() const { return extras.reply(); }
  const std::set<std::string>& read_by() const { return extras.rest().read_by; }
  const std::string& add_who() const { return extras.rest().add_who; }
  const std::string& add_state() const { return extras.rest().add_state; }
  const std::vector<JsonValue>& files() const { return extras.rest().files; }
  const std::vector<JsonValue>& previews() const { return extras.rest().previews; }
  const std::map<std::string, std::set<std::string>>& reactions() const {
    return extras.rest().reactions;
  }

  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

enum class ChatKind : uint8_t { direct, group };

struct ChatPicture {
  std::string mime;
  lv::Bytes bytes;
  friend bool operator==(const ChatPicture&, const ChatPicture&) = default;
};

// A fact derived from other members of a record: copied with it, but not
// part of its value, so comparisons pass it over.
struct DerivedFlag {
  bool value = false;
  friend bool operator==(const DerivedFlag&, const DerivedFlag&) { return true; }
};

// Where each message id sits in a chat's messages, so that applying a
// message needn't walk the whole history. A cache over `messages`, not part
// of the chat's value: made at the chat's first lookup, and rebuilt whenever
// it no longer covers every message or a position it gives is stale (after a
// sort). Keyed by a hash of the id, which the message itself holds: a
// fraction of the memory of a copy of every id. An open-addressed table:
// each slot holds the low half of an id's hash and the message's position
// plus one (0 for an empty slot), 8 bytes a slot, at most three quarters full.
struct MessageIndex {
  mutable std::vector<std::pair<uint32_t, uint32_t>> slots;
  mutable size_t covered = 0;
  friend bool operator==(const MessageIndex&, const MessageIndex&) { return true; }
};

// A chat's record in the chats file (`"id":{...}`) as the last save made it,
// and whether the chat was handed out for change since the last finished
// save: a save serialises again only the chats so marked (and those it has
// no record of yet), and finds what changed by comparing the new record with
// this one. The mark stays until the save that ends a piece of work, since
// a reference taken for change before a save made in the middle of the work
// may be used after it. Copies and moves start empty; not part of the
// chat's value.
// The text is shared with the chat's parked messages (ChatMessages), which
// read themselves back from it; a record is never changed, only replaced.
struct SavedRecord {
  mutable std::shared_ptr<const lv::Bytes> text;
  mutable bool touched = true;

  SavedRecord() = default;
  SavedRecord(const SavedRecord&) {}
  SavedRecord(SavedRecord&&) noexcept {}
  SavedRecord& operator=(const SavedRecord& o) {
    if (this != &o) text.reset();
    touched = true;
    return *this;
  }
  // A chat moved elsewhere may land under another id: its record is made
  // again there.
  SavedRecord& operator=(SavedRecord&&) noexcept {
    text.reset();
    touched = true;
    return *this;
  }
  bool empty() const { return !text || text->empty(); }
  friend bool operator==(const SavedRecord&, const SavedRecord&) { return true; }
};

// Whether a message counts among its chat's unread ones once past "seen".
inline bool counts_as_unread(const StoredMessage& m) { return !m.out && !m.system && !m.deleted; }

// A chat's messages: a vector of them, except that the messages of a chat
// whose saved record holds them may be let go (park) and are read back from
// that record on first use. Most chats of a large profile are never opened
// in a session, and their messages would otherwise be held twice, parsed and
// in the record. What the chat list asks of every chat (how many, the last
// one, how many unread) is answered without reading them back. Reading back
// through a const access keeps what earlier const accesses returned valid,
// as a vector's would stay; any change first reads them back and drops the
// parked copy. Copies share the parked record.
class ChatMessages {
 public:
  using List = std::vector<StoredMessage>;
  using value_type = StoredMessage;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = StoredMessage&;
  using const_reference = const StoredMessage&;
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;

  ChatMessages() = default;
  ChatMessages(List list) : list_(std::move(list)) {}  // NOLINT(google-explicit-constructor)
  ChatMessages(std::initializer_list<StoredMessage> list) : list_(list) {}

  // Reading: count, emptiness and the last message don't read back.
  size_t size() const { return unread_back() ? parked_->size : list_.size(); }
  bool empty() const { return size() == 0; }
  const StoredMessage& back() const { return unread_back() ? parked_->last : list_.back(); }
  const List& get() const {
    read_back();
    return list_;
  }
  operator const List&() const { return get(); }  // NOLINT(google-explicit-constructor)
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const StoredMessage& front() const { return get().front(); }
  const StoredMessage& operator[](size_t i) const { return get()[i]; }
  const StoredMessage& at(size_t i) const { return get().at(i); }
  // The unread count from position `seen` on, when the parked copy has it.
  std::optional<uint64_t> parked_unread(uint64_t seen) const {
    if (!unread_back() || parked_->seen != seen) return std::nullopt;
    return parked_->unread;
  }
  bool parked() const { return unread_back(); }
  // A copy of the messages from `start` up to `stop` (within size()); a
  // parked chat reads just those from its record.
  List copy_range(size_t start, size_t stop) const;

  // Changing.
  List& change() {
    read_back();
    parked_.reset();
    return list_;
  }
  operator List&() { return change(); }  // NOLINT(google-explicit-constructor)
  iterator begin() { return change().begin(); }
  iterator end() { return change().end(); }
  StoredMessage& front() { return change().front(); }
  StoredMessage& back() { return change().back(); }
  StoredMessage& operator[](size_t i) { return change()[i]; }
  StoredMessage& at(size_t i) { return change().at(i); }
  void push_back(const StoredMessage& m) { change().push_back(m); }
  void push_back(StoredMessage&& m) { change().push_back(std::move(m)); }
  template <class... A>
  StoredMessage& emplace_back(A&&... a) {
    return change().emplace_back(std::forward<A>(a)...);
  }
  void reserve(size_t n) { change().reserve(n); }
  void resize(size_t n) { change().resize(n); }
  void clear() {
    parked_.reset();
    list_.clear();
  }
  iterator erase(const_iterator first, const_iterator last) { return change().erase(first, last); }
  iterator erase(const_iterator pos) { return change().erase(pos); }
  template <class It>
  void assign(It first, It last) {
    parked_.reset();
    list_.assign(first, last);
  }

  // Lets the messages go, to be read back from `record` (a chat's saved
  // record, `"id":{...}`, written from exactly these messages); `seen` is
  // the chat's, for the unread count kept beside. Nothing to let go when
  // there are no messages.
  void park(std::shared_ptr<const lv::Bytes> record, uint64_t seen) const;

  friend bool operator==(const ChatMessages& a, const ChatMessages& b) {
    return a.get() == b.get();
  }

 private:
  struct Parked {
    std::shared_ptr<const lv::Bytes> record;
    size_t size = 0;
    StoredMessage last;
    uint64_t seen = 0;
    uint64_t unread = 0;
    // Where each message's text sits in the record (offset, length), found
    // on the first copy_range.
    mutable std::vector<std::pair<uint32_t, uint32_t>> pieces;
  };
  // Fills the parked copy's pieces; false when the record doesn't split
  // into as many messages as it holds.
  bool find_pieces() const;
  // Parked and not yet read back (a parked chat has messages).
  bool unread_back() const { return parked_ && list_.empty(); }
  void read_back() const;

  mutable List list_;
  mutable std::shared_ptr<const Parked> parked_;
};

struct Chat {
  ChatKind kind = ChatKind::direct;
  ChatMessages messages;
  std::optional<lv::Bytes> group;
  std::optional<std::string> peer;
  std::string name;
  std::string topic;
  std::optional<ChatPicture> picture;
  bool left = false;
  bool leaving = false;
  std::string frozen;
  uint64_t fail_since = 0;
  uint64_t undecided_since = 0;
  std::map<std::string, JsonValue> approvals;
  std::vector<std::pair<uint64_t, Key32>> applied;
  std::optional<std::pair<std::string, std::string>> successor;  // (successor, successor_by)
  bool ask_receipts = false;
  std::optional<bool> send_receipts;
  std::string receipted;
  uint64_t seen = 0;
  // Not stored: whether any incoming message asked for a read receipt, kept
  // by push_message (messages are only ever added) so that the chat list
  // needn't walk the whole history.
  DerivedFlag receipt_asked;
  MessageIndex index;
  SavedRecord saved;

  friend bool operator==(const Chat&, const Chat&) = default;
};

// The chats by id, sorted by the id's bytes. Reading never marks anything;
// every way to reach a chat for change (change, operator[], the inserting
// and erasing calls, change_all) marks it, so that a save re-serialises only
// the chats marked since the last finished save (see SavedRecord). There is
// no mutable iteration or lookup besides these.
class ChatMap {
 public:
  using Map = std::map<std::string, Chat, std::less<>>;
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;

  ChatMap() = default;
  ChatMap(std::initializer_list<value_type> chats) : map_(chats) {}
  // A copy starts without saved records (SavedRecord): the first save of it
  // serialises every chat.
  ChatMap(const ChatMap& o) : map_(o.map_) {}
  ChatMap(ChatMap&& o) noexcept : map_(std::move(o.map_)) { o.members_changed_ = true; }
  ChatMap& operator=(const ChatMap& o) {
    if (this != &o) {
      map_ = o.map_;
      members_changed_ = true;
    }
    return *this;
  }
  ChatMap& operator=(ChatMap&& o) noexcept {
    if (this != &o) {
      map_ = std::move(o.map_);
      members_changed_ = true;
      o.members_changed_ = true;
    }
    return *this;
  }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::string_view id) const { return map_.find(id); }
  const_iterator upper_bound(std::string_view id) const { return map_.upper_bound(id); }
  Map::const_reverse_iterator rbegin() const { return map_.rbegin(); }
  Map::const_reverse_iterator rend() const { return map_.rend(); }
  const Chat& at(std::string_view id) const;
  bool contains(std::string_view id) const { return map_.find(id) != map_.end(); }
  size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // The chat of that id, marked as changed; null when there is none.
  Chat* change(std::string_view id);
  // The chat of that id, made when there is none, marked as changed.
  Chat& operator[](std::string_view id);
  // Inserts when the id is free; returns the chat under the id, marked.
  std::pair<Chat*, bool> try_emplace(std::string id, Chat chat);
  std::pair<Chat*, bool> emplace(std::string id, Chat chat) {
    return try_emplace(std::move(id), std::move(chat));
  }
  Chat& insert_or_assign(std::string id, Chat chat);
  size_t erase(std::string_view id);
  // Removes the chat of that id and returns it; none when there is none.
  std::optional<Chat> take(std::string_view id);
  void clear();
  // Every chat, each marked as changed: for a change that runs over all of
  // them (the next save re-serialises every chat).
  Map& change_all();

  // What the chats file's writer keeps: whether a chat was added, replaced
  // or removed since it last looked (taken: the flag is cleared).
  bool take_members_changed() const { return std::exchange(members_changed_, false); }
  // The version of the content the writer last found, made by the writer.
  uint64_t& written_version() const { return version_; }

  friend bool operator==(const ChatMap& a, const ChatMap& b) { return a.map_ == b.map_; }

 private:
  Map map_;
  mutable bool members_changed_ = true;
  mutable uint64_t version_ = 0;
};

// Parks the messages (ChatMessages::park) of every chat whose saved record
// is up to date (not marked since the last finished save), and lets its
// message index go with them: for after a save that ends a piece of work.
void park_saved_messages(const ChatMap& chats);

// The signed originals kept for each chat (the "log.json" file). Reading
// never marks it; operator[], clear and assignment mark it as changed until
// the save that ends a piece of work (see SavedRecord for why not sooner).
class SignedOriginals {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;

  SignedOriginals() = default;
  SignedOriginals(Map entries) : map_(std::move(entries)) {}
  SignedOriginals(const SignedOriginals&) = default;
  SignedOriginals(SignedOriginals&&) noexcept = default;
  SignedOriginals& operator=(const SignedOriginals& o) {
    map_ = o.map_;
    touched_ = true;
    return *this;
  }
  SignedOriginals& operator=(SignedOriginals&& o) noexcept {
    map_ = std::move(o.map_);
    touched_ = true;
    return *this;
  }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const std::string& chat) const { return map_.find(chat); }
  const std::vector<std::string>& at(const std::string& chat) const { return map_.at(chat); }
  size_t count(const std::string& chat) const { return map_.count(chat); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const Map& entries() const { return map_; }

  std::vector<std::string>& operator[](const std::string& chat) {
    touched_ = true;
    return map_[chat];
  }
  void clear() {
    touched_ = true;
    map_.clear();
  }

  // For the log file's writer: whether anything was handed out for change
  // since the last finished save, and the end of that period.
  bool touched() const { return touched_; }
  void settle() const { touched_ = false; }

  friend bool operator==(const SignedOriginals& a, const SignedOriginals& b) {
    return a.map_ == b.map_;
  }

 private:
  Map map_;
  mutable bool touched_ = true;
};

// ---- Record readers: each a step over a stored array or object, yielding the
// next well-formed entry from `pos` on (advancing it) or none at the end.

std::optional<StoredMessage> read_stored_message(const JsonArray& messages, size_t& pos);
std::optional<std::pair<uint64_t, Key32>> read_applied_entry(const JsonArray& applied, size_t& pos);
std::optional<std::pair<std::string, std::set<std::string>>> read_reaction_entry(
    const JsonMap& reactions, size_t& pos);

// One chat record (a value that is not an object gives a default chat).
Chat read_chat_record(const JsonValue& record);
// The stored record: defaults left out, "seen" no larger than the messages.
JsonValue chat_record_json(const Chat& chat);
JsonValue stored_message_json(const StoredMessage& m);
// Appends the canonical text of chat_record_json(chat) without building it
// (the chat file is rewritten on every save). Fails as write_json does.
lv::Status append_chat_record(const Chat& chat, lv::Bytes& out);
// Appends the canonical text of a JSON string.
void append_json_string(std::string_view text, lv::Bytes& out);
// The same into memory already sized for it (json_string_size bytes);
// returns the end of what it wrote.
uint8_t* write_json_string(std::string_view text, uint8_t* out);
// The number of bytes append_json_string writes for `text`.
size_t json_string_size(std::string_view text);

// Appends a message to the chat and keeps what the chat derives from its
// messages. Every message is added this way.
void push_message(Chat& chat, StoredMessage m);

// ---- Lookups

// Inserts under the id; returns the record it replaces.
std::optional<Chat> insert_chat(ChatMap& chats, std::string id, Chat chat);
// Read-only: a chat to be changed is taken with ChatMap::change, which marks it.
const Chat* find_chat(const ChatMap& chats, std::string_view id);
// The first chat in id order whose group is `group`.
std::optional<std::string> find_chat_for_group(const ChatMap& chats, lv::ByteView group);

// Adding a reaction twice changes nothing; removing the last one of an emoji
// removes the emoji.
void apply_reaction(StoredMessage& m, const std::string& account, const std::string& emoji,
                    bool remove);

// ---- Sending and keeping application messages (the account state is
// client/mod.h's; apply_app_message, which returns an event, is declared in
// client/groups.h)

struct AccountState;

// Keeps the signed record of a message in the chat's list of originals unless
// it is among the list's last 200 texts, and queues its backup line while the
// backup is on. Calls, typing, receipts and verification steps are not kept.
void record_signed_original(AccountState& account, std::string_view chat,
                            const SignedEnvelope& envelope);

// Signs the content as an "app-message", encrypts it for the group and posts
// it through "send"; "encrypt: {}", "send rejected: {}".
lv::Status send_app_message(AccountState& account, lv::ByteView group, const JsonValue& content,
                            bool ephemeral = false);

// The title of a chat: a direct chat's nickname or handle, a group's name or
// "Group chat"; for an id without a chat, the handle after "d:" or the id.
std::string chat_title(const AccountState& account, std::string_view chat);
// The name under which an attached file record is shown and saved: the last
// path component of its "name", without hidden characters, surrounding white
// space or leading dots, at most 200 characters; "file" when nothing is left.
std::string read_attachment(const JsonValue& record);

// The message lookups through the chat's index (the first message of that id).
StoredMessage* indexed_message(Chat& chat, std::string_view id);
const StoredMessage* indexed_message(const Chat& chat, std::string_view id);

// Where values from outside sit in "chats.json" (its top-level object is at
// depth 1): an approval in its chat's "approvals", an element of a message's
// "files" or "previews". A value is kept only when it fits there
// (check_json_depth), so the file always reads back.
inline constexpr size_t kApprovalDepth = 4;
inline constexpr size_t kKeptValueDepth = 6;

}  // namespace lorvane
