/*
 * Keeps an account's chats and messages: compact in-memory forms, the JSON record of a chat in
 * both directions, and what sent and received content does to the records. Reading a record skips
 * what it can't use; writing goes through a JsonValue tree or straight into bytes, and the two
 * must agree on the members. A chat whose saved record is current can be parked: its message list
 * is dropped and comes back from the record's bytes, whole or in ranges. ChatMap's changing calls
 * set the touched mark that keeps an outdated record from being used for parking. Received content
 * enters at apply_app_message, which finds repeats and targets through the message index and
 * answers with the event to show.
 */
#include "client/chats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "api.h"
#include "client/content.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "client/verify.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "text.h"

namespace lorvane {

// ---- Shared texts

namespace {

// With is_transparent here and std::equal_to<> in the set, find() takes a string_view without
// building a std::string. That works because the standard gives a string and a view of the same
// text the same hash.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Every text made shared so far; nodes never move, so pointers to them last.
// Never freed: messages may outlive any static's destruction.
struct SharedTexts {
  // Held for a lookup as well as an insertion, since another thread's insertion may rehash the
  // table meanwhile.
  std::mutex mutex;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

// Initialising a function static is thread-safe, so first calls from several threads still end up
// with one set; after that the set's own mutex does the guarding.
SharedTexts& shared_texts() {
  static auto* texts = new SharedTexts;  // NOLINT(cppcoreguidelines-owning-memory): see above
  return *texts;
}

}  // namespace

// Equal texts end up with the same pointer, so a sender repeated over thousands of messages costs
// one string. An empty text returns before the set is touched and takes no entry.
SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  // A chat's messages come from a few senders, mostly in runs: the text last
  // shared by this thread is the likely one.
  thread_local const std::string* last = nullptr;
  // Reads the string without the lock: once in the set, a text is neither changed nor erased, so a
  // pointer a thread already holds stays good.
  if (last && *last == text) {
    p_ = last;
    return;
  }
  SharedTexts& shared = shared_texts();
  std::lock_guard lock(shared.mutex);
  auto it = shared.texts.find(text);
  // Looked up by view first, so that a std::string is built only for a text not yet in the set.
  if (it == shared.texts.end()) it = shared.texts.emplace(text).first;
  p_ = last = &*it;
}

// Callers get a reference, so the empty text needs an object that outlives the call.
const std::string& SharedText::empty_text() {
  static const std::string empty;
  return empty;
}

// ---- Message ids

static_assert(sizeof(MessageId) == 24);

// Up to kInline bytes go into bytes_ with size_ as their length; a longer text goes to the heap
// and size_ becomes the mark kOnHeap. Whatever the id held is overwritten without being freed, so
// a heap block must have been released before.
void MessageId::assign(std::string_view text) {
  if (text.size() <= kInline) {
    std::copy(text.begin(), text.end(), bytes_.begin());
    size_ = static_cast<uint8_t>(text.size());
    return;
  }
  // Allocated before a member changes, so an allocation that throws leaves the id as it was.
  char* p = new char[text.size()];  // NOLINT(cppcoreguidelines-owning-memory): released below
  std::copy(text.begin(), text.end(), p);
  const size_t n = text.size();
  // bytes_ is plain byte storage, so the pointer and the length are put in with memcpy, which asks
  // for no alignment. With 8-byte pointers a 300-byte id has its address in bytes 0 to 7 and the
  // number 300 in bytes 8 to 15.
  std::memcpy(bytes_.data(), &p, sizeof p);
  std::memcpy(bytes_.data() + sizeof p, &n, sizeof n);
  size_ = kOnHeap;
}

// Setting size_ to 0 turns the id into an empty inline one, so a second release frees nothing.
void MessageId::release() noexcept {
  if (size_ == kOnHeap) delete[] heap_data();  // NOLINT(cppcoreguidelines-owning-memory)
  size_ = 0;
}

// Meaningful only while size_ is kOnHeap; for an inline id these bytes are text, not an address.
const char* MessageId::heap_data() const {
  const char* p = nullptr;
  std::memcpy(&p, bytes_.data(), sizeof p);
  return p;
}

// The length lies right behind the pointer, at the offset assign() wrote it to; as with
// heap_data(), only for an id on the heap.
size_t MessageId::heap_size() const {
  size_t n = 0;
  std::memcpy(&n, bytes_.data() + sizeof(const char*), sizeof n);
  return n;
}

// ---- Message extras

namespace {

// Leaves the reply out because an ExtrasBox can hold it in either of two forms; the box's
// operator== compares it through reply().
bool same_but_reply(const MessageExtras& a, const MessageExtras& b) {
  return a.read_by == b.read_by && a.add_who == b.add_who && a.add_state == b.add_state &&
         a.files == b.files && a.previews == b.previews && a.reactions == b.reactions;
}

}  // namespace

// Each box owns its heap object, so a copy allocates one of its own in the same form as the
// source. Assigning a box to itself returns early and keeps the references handed out by change()
// valid.
ExtrasBox& ExtrasBox::operator=(const ExtrasBox& o) {
  if (this == &o) return *this;
  if (const Whole* x = std::get_if<Whole>(&o.v_))
    v_ = std::make_unique<MessageExtras>(**x);
  else if (const ReplyOnly* r = std::get_if<ReplyOnly>(&o.v_))
    v_ = std::make_unique<MessageId>(**r);
  else
    v_ = std::monostate{};
  return *this;
}

// Keeps the box in the form it has. An empty id clears a reply that is there, but doesn't make an
// empty box allocate.
void ExtrasBox::set_reply(std::string_view id) {
  if (Whole* x = std::get_if<Whole>(&v_))
    (*x)->reply = std::string(id);
  else if (ReplyOnly* r = std::get_if<ReplyOnly>(&v_))
    **r = id;
  else if (!id.empty())
    v_ = std::make_unique<MessageId>(id);
}

// Brings the box into its whole form, which can hold every extra, and gives access to it. A reader
// should use rest() or reply() instead, since this allocates for a box that had nothing or only a
// reply.
MessageExtras& ExtrasBox::change() {
  if (Whole* x = std::get_if<Whole>(&v_)) return **x;
  auto made = std::make_unique<MessageExtras>();
  // The reply must be copied before v_ is replaced below, because in the reply-only form v_ owns
  // it.
  made->reply = std::string(reply());
  // The reference is taken before the pointer is moved from; the object itself stays where it is
  // on the heap.
  MessageExtras& m = *made;
  v_ = std::move(made);
  return m;
}

// Compares what the boxes answer, not how they store it, so a box that change() has made whole
// without altering anything still equals its former self.
bool operator==(const ExtrasBox& a, const ExtrasBox& b) {
  return a.reply() == b.reply() && same_but_reply(a.rest(), b.rest());
}

namespace {

// A missing member and one of the wrong type read alike, so one damaged field costs its value and
// not the whole record. The helpers below follow the same rule.
std::string text_or_empty(const JsonValue& v, std::string_view name) {
  const JsonValue* m = json_get(v, name);
  return m && m->is_text() ? m->as_text() : std::string();
}

bool bool_or_false(const JsonValue& v, std::string_view name) {
  const JsonValue* m = json_get(v, name);
  return m && m->is_bool() && m->as_bool();
}

// Answers nullopt for a missing, negative or non-integer value, so a caller can tell "not there"
// from a stored 0; read_chat_record needs that for "seen".
std::optional<uint64_t> uint_of(const JsonValue* m) {
  if (m && m->is_integer() && m->as_integer() >= 0) return static_cast<uint64_t>(m->as_integer());
  return std::nullopt;
}

uint64_t uint_or_zero(const JsonValue& v, std::string_view name) {
  return uint_of(json_get(v, name)).value_or(0);
}

std::vector<JsonValue> values_or_empty(const JsonValue& v, std::string_view name) {
  const JsonValue* m = json_get(v, name);
  if (!m || !m->is_array()) return {};
  return clone_json_values(m->as_array());
}

// Elements that aren't text are dropped and repeats fall together.
std::set<std::string> text_set(const JsonValue* m) {
  std::set<std::string> out;
  if (!m || !m->is_array()) return out;
  for (const JsonValue& e : m->as_array())
    if (e.is_text()) out.insert(e.as_text());
  return out;
}

// The message index's key.
uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// A std::set is walked in sorted order, so the same accounts give the same array whatever order
// they were added in.
JsonValue texts_json(const std::set<std::string>& set) {
  JsonValue a = JsonValue::array();
  a.as_array().reserve(set.size());
  for (const std::string& s : set) a.push_element(JsonValue::text(s));
  return a;
}

// Values deeper than the chat file can carry are left out rather than making
// the whole file unwritable (those that arrive from peers are refused on
// arrival already).
JsonValue kept_values_json(const std::vector<JsonValue>& values) {
  JsonValue a = JsonValue::array();
  // The depth is checked for each element on its own, so one value that is too deep doesn't take
  // its neighbours with it.
  for (const JsonValue& v : values)
    if (check_json_depth(v, kKeptValueDepth).ok()) a.push_element(clone_json_value(v));
  return a;
}

}  // namespace

std::optional<std::pair<std::string, std::set<std::string>>> read_reaction_entry(
    const JsonMap& reactions, size_t& pos) {
  // A resumable reader: pos moves past whatever was looked at, so the caller starts at 0 and calls
  // until nullopt. With {"a": 5, "b": []} the first call skips "a", returns "b" with an empty set
  // and leaves pos at 2.
  while (pos < reactions.size()) {
    const JsonMember& m = reactions[pos++];
    if (m.value.is_array()) return std::pair{m.key, text_set(&m.value)};
  }
  return std::nullopt;
}

std::optional<StoredMessage> read_stored_message(const JsonArray& messages, size_t& pos) {
  // Resumes at pos like read_reaction_entry. Elements without a text body are skipped, so an array
  // can yield fewer messages than it has elements; read_back() and copy_range() compare counts for
  // that reason. A deleted message has an empty body, which is still text, and so it is kept.
  while (pos < messages.size()) {
    const JsonValue& e = messages[pos++];
    const JsonValue* body = json_get(e, "body");
    if (!e.is_map() || !body || !body->is_text()) continue;
    StoredMessage m;
    if (const JsonValue* i = json_get(e, "id"); i && i->is_text()) m.id = i->as_text();
    if (const JsonValue* f = json_get(e, "from"); f && f->is_text()) m.from = f->as_text();
    m.out = bool_or_false(e, "out");
    m.body = body->as_text();
    m.ts = uint_or_zero(e, "ts");
    m.system = bool_or_false(e, "system");
    m.edited = bool_or_false(e, "edited");
    m.deleted = bool_or_false(e, "deleted");
    m.ask_receipt = bool_or_false(e, "ask_receipt");
    m.unsupported = bool_or_false(e, "unsupported");
    MessageDelivery d;
    d.delivery = text_or_empty(e, "delivery");
    if (const JsonValue* b = json_get(e, "blob")) d.blob = json_bytes(*b).value_or(lv::Bytes{});
    // change() is called only when there is something to store, so an ordinary message leaves its
    // box empty.
    if (d != MessageDelivery{}) m.received.change() = std::move(d);
    MessageExtras x;
    if (const JsonValue* r = json_get(e, "reactions"); r && r->is_map()) {
      size_t rpos = 0;
      while (auto entry = read_reaction_entry(r->as_map(), rpos))
        x.reactions.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    x.read_by = text_set(json_get(e, "read_by"));
    x.add_who = text_or_empty(e, "add_who");
    x.add_state = text_or_empty(e, "add_state");
    x.files = values_or_empty(e, "files");
    x.previews = values_or_empty(e, "previews");
    // This assignment replaces the whole extras object, its empty reply included, so the reply has
    // to be set afterwards. That order also lets a message with nothing but a reply stay in the
    // smaller reply-only form.
    if (x != MessageExtras{}) m.extras.change() = std::move(x);
    if (const JsonValue* r = json_get(e, "reply"); r && r->is_text())
      m.extras.set_reply(r->as_text());
    return m;
  }
  return std::nullopt;
}

// Reads the next [epoch, hash] pair from pos on. An entry is skipped when it has fewer than two
// elements, when its epoch isn't a non-negative integer, or when its hash doesn't make a Key32;
// elements after the second are ignored.
std::optional<std::pair<uint64_t, Key32>> read_applied_entry(const JsonArray& applied,
                                                             size_t& pos) {
  while (pos < applied.size()) {
    const JsonArray* e = applied[pos++].if_array();
    if (!e || e->size() < 2) continue;
    auto epoch = uint_of(&(*e)[0]);
    if (!epoch) continue;
    auto hash = json_bytes((*e)[1]);
    if (!hash) continue;
    auto key = bytes_to_key32(std::move(*hash));
    if (!key) continue;
    return std::pair{*epoch, *key};
  }
  return std::nullopt;
}

// ---- The message index

namespace {

// A slot keeps these 32 bits beside the position, so that most foreign entries in a probe run are
// passed over without touching their message.
uint32_t low_hash(uint64_t hash) { return static_cast<uint32_t>(hash); }

// Where probing for that hash starts.
size_t first_slot(const MessageIndex& index, uint64_t hash) {
  // The number of slots is a power of two, so the mask does the work of a modulo: with 16 slots,
  // hash 0x35 starts at slot 5. An empty table would make the mask meaningless, so callers make
  // sure there are slots.
  return static_cast<size_t>(hash) & (index.slots.size() - 1);
}

// Linear probing with wrap-around. The search for a free slot ends because rebuild_index and
// index_last_message leave at least a quarter of the slots free.
void index_at(const MessageIndex& index, uint64_t hash, size_t pos) {
  size_t i = first_slot(index, hash);
  while (index.slots[i].second != 0) i = (i + 1) & (index.slots.size() - 1);
  // The position is stored plus one, so that 0 can mark a free slot: the message at position 0 is
  // stored as 1.
  index.slots[i] = {low_hash(hash), static_cast<uint32_t>(pos + 1)};
}

// Works on a const Chat because the index is only a cache of the messages. The table gets at least
// twice as many slots as there are messages: 8 messages fit in 16 slots, 20 messages need 64.
void rebuild_index(const Chat& chat) {
  const size_t n = chat.messages.size();
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  chat.index.slots.assign(size, {0, 0});
  // Goes in list order, duplicates included; first_indexed picks the earliest of those.
  for (size_t i = 0; i < n; ++i) index_at(chat.index, id_hash(chat.messages[i].id), i);
  chat.index.covered = n;
}

// Adds the chat's last message to an index that covered the others.
void index_last_message(const Chat& chat) {
  const size_t n = chat.messages.size();
  // Grows once more than three quarters would be taken. With 16 slots the 12th message still goes
  // in (48 is not above 48), and the 13th (52) causes a rebuild with 32 slots. A table without
  // slots takes this way too.
  if (4 * n > 3 * chat.index.slots.size()) {
    rebuild_index(chat);
    return;
  }
  index_at(chat.index, id_hash(chat.messages.back().id), n - 1);
  chat.index.covered = n;
}

// The first message of that id among the index's entries for its hash, or
// `stale` set when one of them no longer points at a message of that hash.
const StoredMessage* first_indexed(const Chat& chat, std::string_view id, uint64_t hash,
                                   bool& stale) {
  // Walks the probe run from the hash's first slot to the next free one. Entries aren't removed
  // singly, so a free slot proves that no further entry for this hash follows.
  const MessageIndex& index = chat.index;
  const StoredMessage* first = nullptr;
  if (index.slots.empty()) return nullptr;
  for (size_t i = first_slot(index, hash); index.slots[i].second != 0;
       i = (i + 1) & (index.slots.size() - 1)) {
    // Another id whose probe run overlaps this one.
    if (index.slots[i].first != low_hash(hash)) continue;
    const size_t pos = index.slots[i].second - 1;
    const StoredMessage* m = pos < chat.messages.size() ? &chat.messages[pos] : nullptr;
    if (m && m->id == id) {
      // Ids can repeat, for instance the empty id of unsupported content that brought none. The
      // list is contiguous, so the lowest address is the earliest message.
      if (!first || m < first) first = m;
    } else if (!m || low_hash(id_hash(m->id)) != low_hash(hash)) {
      // The position lies past the end of the list or holds a message of another hash: the list
      // was changed behind the index. A message with the same low hash bits but another id is a
      // mere collision and doesn't count as stale.
      stale = true;
      return nullptr;
    }
  }
  return first;
}

}  // namespace

namespace {

// The value of a saved record (`"id":{...}`): what follows the name.
std::optional<lv::ByteView> record_value(const lv::Bytes& record) {
  // The result is a view into the record's own bytes, so the record must outlive it. The name is
  // parsed as a JSON string rather than searched for a colon, because a chat id can contain one,
  // as in "d:abc".
  JsonCursor cursor{lv::view(record)};
  if (!parse_json_string(cursor).ok() || cursor.pos >= record.size() || record[cursor.pos] != ':')
    return std::nullopt;
  return lv::view(record).subspan(cursor.pos + 1);
}

}  // namespace

// Swaps the message list for the saved record it was written to. The record must come from exactly
// these messages, since read_back() aborts on a different count. An empty list or a null record
// leaves things as they are.
void ChatMessages::park(std::shared_ptr<const lv::Bytes> record, uint64_t seen) const {
  if (list_.empty() || !record) return;
  // The number of unread messages and the last message are kept beside the record, so that they
  // remain at hand while the list is gone.
  uint64_t unread = 0;
  for (size_t i = seen; i < list_.size(); ++i) unread += counts_as_unread(list_[i]) ? 1 : 0;
  parked_ = std::make_shared<const Parked>(
      Parked{std::move(record), list_.size(), list_.back(), seen, unread});
  // Swapping with a temporary gives the memory back; clear() would keep the capacity, and parking
  // would save little.
  List().swap(list_);
}

void ChatMessages::read_back() const {
  // Does nothing while the list is in place, so calling it again is cheap.
  if (!unread_back()) return;
  // The record is this program's own writing, made from these messages: one
  // that doesn't read back to as many is a fault, and going on would lose
  // messages at the next save.
  const lv::Bytes& record = *parked_->record;
  auto text = record_value(record);
  auto value = text ? parse_json_bytes(*text) : lv::err("no value");
  const JsonValue* msgs = value.ok() ? json_get(*value, "messages") : nullptr;
  if (msgs && msgs->is_array()) {
    list_.reserve(parked_->size);
    size_t pos = 0;
    while (auto m = read_stored_message(msgs->as_array(), pos)) list_.push_back(std::move(*m));
  }
  // A record that doesn't parse lands here too: list_ stays empty then, while the parked size is
  // at least 1 because park() refuses an empty list.
  if (list_.size() != parked_->size) {
    std::fprintf(stderr, "chats: a parked chat's record read back to %zu of its %zu messages\n",
                 list_.size(), parked_->size);
    std::abort();
  }
}

namespace {

constexpr size_t kNoEnd = size_t(-1);

// The end of the JSON value at `at` in the compact text this program writes
// (no white space), found by matching strings and brackets only; kNoEnd when
// the text ends first. What lies between is checked when a piece is parsed.
size_t end_of_value(lv::ByteView text, size_t at) {
  const size_t n = text.size();
  auto end_of_string = [&](size_t p) {  // p: past the opening quote
    while (p < n) {
      const uint8_t c = text[p++];
      if (c == '\\')
        ++p;
      else if (c == '"')
        return p;
    }
    return kNoEnd;
  };
  if (at >= n) return kNoEnd;
  if (text[at] == '"') return end_of_string(at + 1);
  // A number, true, false or null runs up to the next comma or closing bracket: in 12,"a" the
  // value at 0 ends at 2. When no value stands at `at`, the result is `at` itself, which callers
  // must test for.
  if (text[at] != '{' && text[at] != '[') {
    while (at < n && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  // Counts both kinds of brackets together without pairing them. For {"a":[1]} the depth goes 1,
  // 2, 1, 0 and the result is 9, one past the last bracket.
  size_t depth = 0;
  for (size_t p = at; p < n;) {
    const uint8_t c = text[p++];
    if (c == '"') {
      // Strings are jumped over whole, since a bracket inside a message's text must not count.
      p = end_of_string(p);
      if (p == kNoEnd) return kNoEnd;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return p;
    }
  }
  return kNoEnd;
}

}  // namespace

// The record's members are walked at the top level only, by the brackets
// and strings of the writer's compact text: a fraction of the time of
// parsing it, or of the generic piece readers (which build every name and
// check the UTF-8 of the whole).
bool ChatMessages::find_pieces() const {
  // Finds where each message lies in the parked record, so that copy_range can parse a few of
  // them. False means the record didn't have the expected shape, and the caller then reads the
  // whole list instead.
  const Parked& p = *parked_;
  // Found on an earlier call. The size is at least 1 for a parked chat, so an empty list of pieces
  // doesn't pass for a finished one.
  if (p.pieces.size() == p.size) return true;
  const lv::Bytes& record = *p.record;
  const lv::ByteView text = lv::view(record);
  auto value = record_value(record);
  if (!value || value->empty() || (*value)[0] != '{') return false;
  static constexpr std::string_view kKey = "\"messages\"";
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  // The first byte behind the opening brace, counted from the start of the record and not of its
  // value; the pieces use the same base.
  size_t at = size_t(value->data() - record.data()) + 1;
  while (at < text.size() && text[at] != '}') {
    if (text[at] != '"') return false;
    const size_t key_end = end_of_value(text, at);
    if (key_end == kNoEnd || key_end >= text.size() || text[key_end] != ':') return false;
    // Compares the raw bytes with their quotes and without decoding escapes. That is enough
    // because json_escape leaves ASCII letters as they are.
    const bool messages =
        std::string_view(reinterpret_cast<const char*>(text.data() + at), key_end - at) == kKey;
    at = key_end + 1;
    if (messages) {
      if (at >= text.size() || text[at] != '[') return false;
      ++at;
      while (at < text.size() && text[at] != ']') {
        const size_t end = end_of_value(text, at);
        // end == at means there is no value where one should stand, for instance a stray closing
        // brace. Going on would leave `at` unmoved and the loop would not end.
        if (end == kNoEnd || end == at) return false;
        pieces.emplace_back(uint32_t(at), uint32_t(end - at));
        at = end < text.size() && text[end] == ',' ? end + 1 : end;
      }
      // Position i in the list must be piece i, which a differing count would break.
      if (pieces.size() != p.size) return false;
      p.pieces = std::move(pieces);
      return true;
    }
    const size_t end = end_of_value(text, at);
    if (end == kNoEnd || end == at) return false;
    // Steps over the comma; without one, `at` rests on the closing brace and the loop ends.
    at = end < text.size() && text[end] == ',' ? end + 1 : end;
  }
  return false;
}

// Copies the messages from start up to but not including stop. The caller must keep start <= stop
// <= size, which isn't checked here. For a parked chat only the wanted pieces are parsed and the
// list stays parked, so showing the last 50 of 10,000 messages costs 50 parses.
ChatMessages::List ChatMessages::copy_range(size_t start, size_t stop) const {
  if (unread_back() && find_pieces()) {
    const Parked& p = *parked_;
    JsonArray values;
    values.reserve(stop - start);
    for (size_t i = start; i < stop; ++i) {
      auto v = parse_json_bytes(lv::view(*p.record).subspan(p.pieces[i].first, p.pieces[i].second));
      // Stopping early leaves too few values, so the count check below sends the call to the full
      // list.
      if (!v.ok()) break;
      values.push_back(std::move(v).value());
    }
    List out;
    out.reserve(values.size());
    size_t pos = 0;
    while (auto m = read_stored_message(values, pos)) out.push_back(std::move(*m));
    // Also fails when a piece parsed but wasn't a readable message, as read_stored_message skips
    // those without a word.
    if (out.size() == stop - start) return out;
  }
  const List& all = get();
  return List(all.begin() + ptrdiff_t(start), all.begin() + ptrdiff_t(stop));
}

// Takes a const map because parking changes where the messages are kept and not what they are.
void park_saved_messages(const ChatMap& chats) {
  for (const auto& [id, chat] : chats) {
    // A touched chat may have messages its record lacks, and a chat without a record has nothing
    // to be read back from: parking either would lose messages.
    if (chat.saved.touched || chat.saved.empty() || chat.messages.parked()) continue;
    chat.messages.park(chat.saved.text, chat.seen);
    // park() refuses an empty list, hence the second look.
    if (chat.messages.parked()) {
      // Frees the slots as well. With covered at 0 the index no longer matches the message count,
      // so the next lookup rebuilds it.
      std::vector<std::pair<uint32_t, uint32_t>>().swap(chat.index.slots);
      chat.index.covered = 0;
    }
  }
}

// Adds a message at the end of the chat and keeps the index in step. It marks nothing as touched;
// the caller must have taken the chat for change.
void push_message(Chat& chat, StoredMessage m) {
  // Remembers that somebody else's message asked for a receipt, so this needn't be searched for in
  // the list.
  if (m.ask_receipt && !m.out) chat.receipt_asked.value = true;
  // An index already made follows the messages; one not made yet waits for
  // the chat's first lookup (a profile's chats are read without one).
  const bool indexed = !chat.messages.empty() && chat.index.covered == chat.messages.size();
  // Whether the index was complete had to be settled before this push: afterwards it is one
  // message short in any case.
  chat.messages.push_back(std::move(m));
  if (indexed) index_last_message(chat);
}

// Rebuilds a chat from its saved record. Missing or unusable members fall back to their defaults,
// and the call can't fail. A member added to the format needs a line here and one in each of the
// two writers below.
Chat read_chat_record(const JsonValue& r) {
  Chat c;
  if (const JsonValue* msgs = json_get(r, "messages"); msgs && msgs->is_array()) {
    size_t pos = 0;
    // An upper bound, as unreadable messages are skipped.
    c.messages.reserve(msgs->as_array().size());
    while (auto m = read_stored_message(msgs->as_array(), pos)) push_message(c, std::move(*m));
  }
  if (const JsonValue* k = json_get(r, "kind"); k && k->is_text() && k->as_text() == "group")
    c.kind = ChatKind::group;
  if (const JsonValue* g = json_get(r, "group")) c.group = json_bytes(*g);
  if (const JsonValue* p = json_get(r, "peer"); p && p->is_text()) c.peer = p->as_text();
  c.name = text_or_empty(r, "name");
  c.topic = text_or_empty(r, "topic");
  const JsonValue* mime = json_get(r, "picture_mime");
  const JsonValue* pic = json_get(r, "picture");
  // A picture needs both its type and its bytes; with only one of them, or bytes that don't
  // decode, the chat has none.
  if (mime && mime->is_text() && pic) {
    if (auto bytes = json_bytes(*pic)) c.picture = ChatPicture{mime->as_text(), std::move(*bytes)};
  }
  c.left = bool_or_false(r, "left");
  c.leaving = bool_or_false(r, "leaving");
  c.frozen = text_or_empty(r, "frozen");
  c.fail_since = uint_or_zero(r, "fail_since");
  c.undecided_since = uint_or_zero(r, "undecided_since");
  if (const JsonValue* a = json_get(r, "approvals"); a && a->is_map()) {
    for (const JsonMember& m : a->as_map()) c.approvals.emplace(m.key, clone_json_value(m.value));
  }
  if (const JsonValue* a = json_get(r, "applied"); a && a->is_array()) {
    size_t pos = 0;
    while (auto e = read_applied_entry(a->as_array(), pos)) c.applied.push_back(*e);
  }
  if (const JsonValue* s = json_get(r, "successor"); s && s->is_text())
    c.successor = std::pair{s->as_text(), text_or_empty(r, "successor_by")};
  c.ask_receipts = bool_or_false(r, "ask_receipts");
  // Unlike the flags above, this one has three states: a stored false is kept apart from "not
  // set".
  if (const JsonValue* s = json_get(r, "send_receipts"); s && s->is_bool())
    c.send_receipts = s->as_bool();
  c.receipted = text_or_empty(r, "receipted");
  auto seen = uint_of(json_get(r, "seen"));
  // Has to come after the messages are read, as it is cut to their number: a stored 9 with 7
  // readable messages gives 7. A record without "seen" counts as wholly seen, so old messages
  // don't turn up as unread.
  c.seen = seen ? std::min<uint64_t>(*seen, c.messages.size()) : c.messages.size();
  return c;
}

// Members at their default are left out, and read_stored_message puts the same defaults back. The
// body is written even when empty, because the reader skips a message without one.
JsonValue stored_message_json(const StoredMessage& m) {
  JsonValue o = JsonValue::map();
  o.as_map().reserve(8);
  o.push_member("id", JsonValue::text(m.id.str()));
  o.push_member("from", JsonValue::text(m.from));
  o.push_member("out", JsonValue::boolean(m.out));
  o.push_member("body", JsonValue::text(m.body));
  o.push_member("ts", json_uint(m.ts));
  if (m.system) o.push_member("system", JsonValue::boolean(true));
  if (m.edited) o.push_member("edited", JsonValue::boolean(true));
  if (m.deleted) o.push_member("deleted", JsonValue::boolean(true));
  if (m.ask_receipt) o.push_member("ask_receipt", JsonValue::boolean(true));
  if (m.unsupported) o.push_member("unsupported", JsonValue::boolean(true));
  const MessageExtras& x = m.extras.rest();
  if (!m.reply().empty()) o.push_member("reply", JsonValue::text(std::string(m.reply())));
  // Written as pairs so that neither half is lost when only one is set.
  if (!x.add_who.empty() || !x.add_state.empty()) {
    o.push_member("add_who", JsonValue::text(x.add_who));
    o.push_member("add_state", JsonValue::text(x.add_state));
  }
  if (!x.reactions.empty()) {
    JsonValue r = JsonValue::map();
    for (const auto& [emoji, who] : x.reactions) r.push_member(emoji, texts_json(who));
    o.push_member("reactions", std::move(r));
  }
  if (!x.read_by.empty()) o.push_member("read_by", texts_json(x.read_by));
  if (!x.files.empty()) o.push_member("files", kept_values_json(x.files));
  if (!x.previews.empty()) o.push_member("previews", kept_values_json(x.previews));
  // These two go out together when either is set, as the pair above does.
  if (!m.delivery().empty() || !m.blob().empty()) {
    o.push_member("delivery", JsonValue::text(m.delivery()));
    o.push_member("blob", JsonValue::bytes(m.blob()));
  }
  return o;
}

// The tree form of the record that append_chat_record writes directly. Both must write the same
// members under the same conditions, or a chat would read back differently depending on which one
// wrote it.
JsonValue chat_record_json(const Chat& c) {
  JsonValue o = JsonValue::map();
  o.push_member("kind", JsonValue::text(c.kind == ChatKind::group ? "group" : "direct"));
  if (c.group) o.push_member("group", JsonValue::bytes(*c.group));
  if (c.peer) o.push_member("peer", JsonValue::text(*c.peer));
  if (!c.name.empty()) o.push_member("name", JsonValue::text(c.name));
  if (!c.topic.empty()) o.push_member("topic", JsonValue::text(c.topic));
  if (c.picture) {
    o.push_member("picture_mime", JsonValue::text(c.picture->mime));
    o.push_member("picture", JsonValue::bytes(c.picture->bytes));
  }
  if (c.left) o.push_member("left", JsonValue::boolean(true));
  if (c.leaving) o.push_member("leaving", JsonValue::boolean(true));
  if (!c.frozen.empty()) o.push_member("frozen", JsonValue::text(c.frozen));
  if (c.fail_since) o.push_member("fail_since", json_uint(c.fail_since));
  if (c.undecided_since) o.push_member("undecided_since", json_uint(c.undecided_since));
  if (!c.approvals.empty()) {
    JsonValue a = JsonValue::map();
    for (const auto& [k, v] : c.approvals) a.push_member(k, clone_json_value(v));
    o.push_member("approvals", std::move(a));
  }
  if (!c.applied.empty()) {
    JsonValue a = JsonValue::array();
    for (const auto& [epoch, hash] : c.applied)
      a.push_element(JsonValue::array({json_uint(epoch), json_bytes32(hash)}));
    o.push_member("applied", std::move(a));
  }
  if (c.successor) {
    o.push_member("successor", JsonValue::text(c.successor->first));
    o.push_member("successor_by", JsonValue::text(c.successor->second));
  }
  if (c.ask_receipts) o.push_member("ask_receipts", JsonValue::boolean(true));
  if (c.send_receipts) o.push_member("send_receipts", JsonValue::boolean(*c.send_receipts));
  if (!c.receipted.empty()) o.push_member("receipted", JsonValue::text(c.receipted));
  // The same cut as in reading, so the number in the record doesn't exceed the messages beside it.
  o.push_member("seen", json_uint(std::min<uint64_t>(c.seen, c.messages.size())));
  JsonValue msgs = JsonValue::array();
  msgs.as_array().reserve(c.messages.size());
  for (const StoredMessage& m : c.messages) msgs.push_element(stored_message_json(m));
  o.push_member("messages", std::move(msgs));
  return o;
}

// ---- Direct writer. Members go out in canonical order, which for these
// ASCII names is byte order; nested values go through write_json.

namespace {

// How a JSON string writes one byte: itself (0), a two-character escape
// (the letter after the backslash) or \u00XX ('u'). One table for the
// writer and the size count, which must agree byte for byte: the writer
// fills memory sized by the count.
char json_escape(unsigned char c) {
  // The parameter is unsigned on purpose: bytes of 0x80 and above, the parts of a longer UTF-8
  // character, would be negative as a signed char and fall among the control characters. Here they
  // pass through unchanged.
  if (c >= 0x20 && c != '"' && c != '\\') return 0;
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 'u';
  }
}

}  // namespace

// Grows the buffer once by the exact size and fills it in place. The text must not lie in `out`
// itself, as the resize may move its bytes.
void append_json_string(std::string_view text, lv::Bytes& out) {
  const size_t at = out.size();
  out.resize(at + json_string_size(text));
  write_json_string(text, out.data() + at);
}

// Writes exactly json_string_size(text) bytes, quotes included, and returns the position behind
// them; the caller must provide that much room.
uint8_t* write_json_string(std::string_view text, uint8_t* out) {
  static constexpr char hex[] = "0123456789abcdef";
  *out++ = '"';
  for (unsigned char c : text) {
    const char e = json_escape(c);
    if (!e) {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    *out++ = uint8_t(e);
    if (e == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = uint8_t(hex[c >> 4]);
      *out++ = uint8_t(hex[c & 15]);
    }
  }
  *out++ = '"';
  return out;
}

size_t json_string_size(std::string_view text) {
  // Starts with the two quotes. The text a"b comes to 2 + 1 + 2 + 1 = 6, and a byte 0x01 in it
  // would add 6 more.
  size_t n = 2;
  for (unsigned char c : text) {
    const char e = json_escape(c);
    n += !e ? 1 : e == 'u' ? 6 : 2;
  }
  return n;
}

namespace {

// Writes the members of one JSON object into a buffer shared with other writers; the braces are
// the caller's. A failure doesn't stop the writing, it is only remembered, so the caller has to
// look at `bad` at the end and not use the bytes then.
struct RecordWriter {
  lv::Bytes& out;
  size_t depth;  // of the record in the chat file
  bool first = true;
  bool bad = false;
  // The first failure: an Integer out of range, unless a value's writer
  // failed first and said why.
  lv::Error error = lv::err("json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)");

  void raw(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
  // Puts the comma between members and then the name, which goes out unescaped and so must be
  // plain ASCII without quotes or backslashes.
  void key(std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    raw(k);
    raw("\":");
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(v, out);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    raw(v ? "true" : "false");
  }
  void uint(std::string_view k, uint64_t v) {
    key(k);
    // The digits are written even so; `bad` makes the whole record fail later.
    if (v > uint64_t(kJsonMaxInteger)) bad = true;
    raw(std::to_string(v));
  }
  void bytes(std::string_view k, lv::ByteView v) {
    key(k);
    out.push_back('"');
    raw(lv::base64url_encode(v));
    out.push_back('"');
  }
  void value(std::string_view k, const JsonValue& v) {
    key(k);
    // The value sits one level below the object it is written into, and write_json needs the depth
    // counted from the top of the chat file.
    if (auto written = write_json(v, out, depth + 1); !written.ok()) {
      // Keeps the first failure; later ones don't replace it.
      if (!bad) error = std::move(written).error();
      bad = true;
    }
  }
  void texts(std::string_view k, const std::set<std::string>& set) {
    key(k);
    out.push_back('[');
    bool f = true;
    for (const std::string& s : set) {
      if (!f) out.push_back(',');
      f = false;
      append_json_string(s, out);
    }
    out.push_back(']');
  }
};

}  // namespace

// Appends the chat's record as compact JSON. On an error the bytes written so far stay in `out`,
// so the caller must cut them off or drop the buffer. A new member must go in at its place in byte
// order: "leaving" stands before "left" because a comes before f.
lv::Status append_chat_record(const Chat& c, lv::Bytes& out) {
  // The chat file's object holds the records; a message sits in "messages".
  RecordWriter w{out, 2};
  out.push_back('{');
  if (!c.applied.empty()) {
    w.key("applied");
    out.push_back('[');
    for (size_t i = 0; i < c.applied.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
      // These epochs are written by hand inside an array, past uint(), so the range check is
      // repeated here.
      if (c.applied[i].first > uint64_t(kJsonMaxInteger)) w.bad = true;
      w.raw(std::to_string(c.applied[i].first));
      w.raw(",\"");
      w.raw(lv::base64url_encode(c.applied[i].second));
      w.raw("\"]");
    }
    out.push_back(']');
  }
  if (!c.approvals.empty()) {
    JsonValue a = JsonValue::map();
    for (const auto& [k, v] : c.approvals) a.push_member(k, clone_json_value(v));
    w.value("approvals", a);
  }
  if (c.ask_receipts) w.flag("ask_receipts", true);
  if (c.fail_since) w.uint("fail_since", c.fail_since);
  if (!c.frozen.empty()) w.text("frozen", c.frozen);
  if (c.group) w.bytes("group", *c.group);
  w.text("kind", c.kind == ChatKind::group ? "group" : "direct");
  if (c.leaving) w.flag("leaving", true);
  if (c.left) w.flag("left", true);
  w.key("messages");
  out.push_back('[');
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const StoredMessage& m = c.messages[i];
    if (i) out.push_back(',');
    out.push_back('{');
    // Each message has a writer of its own, which starts without a comma and with no failure
    // noted. The depth counts the file's object, the record, the message array and the message: 4.
    RecordWriter mw{out, 4};
    const MessageExtras& x = m.extras.rest();
    if (!x.add_who.empty() || !x.add_state.empty()) {
      mw.text("add_state", x.add_state);
      mw.text("add_who", x.add_who);
    }
    if (m.ask_receipt) mw.flag("ask_receipt", true);
    // Decided once for both members, since byte order puts the body and the deleted mark between
    // them.
    bool delivery = !m.delivery().empty() || !m.blob().empty();
    if (delivery) mw.bytes("blob", m.blob());
    mw.text("body", m.body);
    if (m.deleted) mw.flag("deleted", true);
    if (delivery) mw.text("delivery", m.delivery());
    if (m.edited) mw.flag("edited", true);
    if (!x.files.empty()) mw.value("files", kept_values_json(x.files));
    mw.text("from", m.from);
    mw.text("id", m.id);
    mw.flag("out", m.out);
    if (!x.previews.empty()) mw.value("previews", kept_values_json(x.previews));
    if (!x.reactions.empty()) {
      JsonValue r = JsonValue::map();
      for (const auto& [emoji, who] : x.reactions) r.push_member(emoji, texts_json(who));
      mw.value("reactions", r);
    }
    if (!x.read_by.empty()) mw.texts("read_by", x.read_by);
    if (!m.reply().empty()) mw.text("reply", m.reply());
    if (m.system) mw.flag("system", true);
    mw.uint("ts", m.ts);
    if (m.unsupported) mw.flag("unsupported", true);
    out.push_back('}');
    // Hands a message's failure up to the record, but only the first one.
    if (mw.bad && !w.bad) {
      w.bad = true;
      w.error = mw.error;
    }
  }
  out.push_back(']');
  if (!c.name.empty()) w.text("name", c.name);
  if (c.peer) w.text("peer", *c.peer);
  if (c.picture) w.bytes("picture", c.picture->bytes);
  if (c.picture) w.text("picture_mime", c.picture->mime);
  if (!c.receipted.empty()) w.text("receipted", c.receipted);
  w.uint("seen", std::min<uint64_t>(c.seen, c.messages.size()));
  if (c.send_receipts) w.flag("send_receipts", *c.send_receipts);
  if (c.successor) {
    w.text("successor", c.successor->first);
    w.text("successor_by", c.successor->second);
  }
  if (!c.topic.empty()) w.text("topic", c.topic);
  if (c.undecided_since) w.uint("undecided_since", c.undecided_since);
  out.push_back('}');
  if (w.bad) return std::move(w.error);
  return {};
}

// For callers that know the chat exists; find_chat answers null instead of throwing.
const Chat& ChatMap::at(std::string_view id) const {
  auto it = map_.find(id);
  if (it == map_.end()) throw std::out_of_range("no chat of that id");
  return it->second;
}

// Sets the touched mark whether or not the caller goes on to change something, and a touched chat
// isn't parked. Look with find_chat first and come here only for a real change.
Chat* ChatMap::change(std::string_view id) {
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  it->second.saved.touched = true;
  return &it->second;
}

// Makes an empty chat for an unknown id, so it is no way to ask whether a chat exists.
Chat& ChatMap::operator[](std::string_view id) {
  auto it = map_.find(id);
  if (it == map_.end()) {
    it = map_.emplace(std::string(id), Chat{}).first;
    members_changed_ = true;
  }
  it->second.saved.touched = true;
  return it->second;
}

// Leaves a chat that is already there in place and drops the one passed in; the flag tells which
// happened. The existing chat is marked touched too, because the caller gets a pointer it can
// write through.
std::pair<Chat*, bool> ChatMap::try_emplace(std::string id, Chat chat) {
  auto it = map_.find(id);
  const bool added = it == map_.end();
  if (added) {
    it = map_.emplace(std::move(id), std::move(chat)).first;
    members_changed_ = true;
  }
  it->second.saved.touched = true;
  return {&it->second, added};
}

Chat& ChatMap::insert_or_assign(std::string id, Chat chat) {
  auto it = map_.insert_or_assign(std::move(id), std::move(chat)).first;
  // A replaced chat may carry another chat's record: it is made again.
  members_changed_ = true;
  it->second.saved.text.reset();
  it->second.saved.touched = true;
  return it->second;
}

size_t ChatMap::erase(std::string_view id) {
  auto it = map_.find(id);
  if (it == map_.end()) return 0;
  map_.erase(it);
  members_changed_ = true;
  return 1;
}

std::optional<Chat> ChatMap::take(std::string_view id) {
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  // Moved out before the erase, which would destroy it.
  std::optional<Chat> taken(std::move(it->second));
  map_.erase(it);
  members_changed_ = true;
  return taken;
}

void ChatMap::clear() {
  map_.clear();
  members_changed_ = true;
}

ChatMap::Map& ChatMap::change_all() {
  // What the caller does with the map can't be followed, so every chat counts as changed.
  // members_changed_ isn't set, so this is for changing chats and not for adding or removing them.
  for (auto& [id, chat] : map_) chat.saved.touched = true;
  return map_;
}

// Puts the chat in whether or not the id is taken and gives back the one it replaced, so the
// caller can still use or restore it.
std::optional<Chat> insert_chat(ChatMap& chats, std::string id, Chat chat) {
  Chat* in = chats.change(id);
  if (!in) {
    chats.try_emplace(std::move(id), std::move(chat));
    return std::nullopt;
  }
  Chat old = std::move(*in);
  chats.insert_or_assign(std::move(id), std::move(chat));
  return old;
}

const Chat* find_chat(const ChatMap& chats, std::string_view id) {
  auto it = chats.find(id);
  return it == chats.end() ? nullptr : &it->second;
}

// Goes through the chats one by one and returns the first match in map order. Comparing with both
// end iterators makes a group id that is only the beginning of another one unequal.
std::optional<std::string> find_chat_for_group(const ChatMap& chats, lv::ByteView group) {
  for (const auto& [id, chat] : chats) {
    if (chat.group &&
        std::equal(chat.group->begin(), chat.group->end(), group.begin(), group.end()))
      return id;
  }
  return std::nullopt;
}

void apply_reaction(StoredMessage& m, const std::string& account, const std::string& emoji,
                    bool remove) {
  if (!remove) {
    // The accounts are a set, so the same reaction arriving twice counts once.
    m.extras.change().reactions[emoji].insert(account);
    return;
  }
  // Asked through the read-only view first, so that removing a reaction that isn't there doesn't
  // make the extras box allocate.
  if (!m.reactions().contains(emoji)) return;
  auto& reactions = m.extras.change().reactions;
  auto it = reactions.find(emoji);
  it->second.erase(account);
  // An emoji without accounts is dropped, so it doesn't linger as a reaction nobody made.
  if (it->second.empty()) reactions.erase(it);
}

// ---- Message lookups

const StoredMessage* indexed_message(const Chat& chat, std::string_view id) {
  // Makes the index on the first lookup and makes it again after the list has grown or shrunk
  // without it. A change that keeps the count shows up as a stale entry below.
  if (chat.index.covered != chat.messages.size()) rebuild_index(chat);
  const uint64_t hash = id_hash(id);
  bool stale = false;
  const StoredMessage* m = first_indexed(chat, id, hash, stale);
  if (!stale) return m;
  rebuild_index(chat);
  // A freshly built index matches the list, so this second search doesn't need its `stale` looked
  // at.
  return first_indexed(chat, id, hash, stale);
}

StoredMessage* indexed_message(Chat& chat, std::string_view id) {
  // Casting const away is sound because the chat passed in isn't const. A caller that writes to
  // the message must have taken the chat through ChatMap::change, or the change may miss the next
  // save.
  return const_cast<StoredMessage*>(indexed_message(std::as_const(chat), id));
}

// For a direct chat the user's own nickname for the peer goes before the handle; other chats show
// their name or a fixed text.
std::string chat_title(const AccountState& account, std::string_view chat_id) {
  if (const Chat* chat = find_chat(account.chats, chat_id)) {
    if (chat->kind == ChatKind::direct && chat->peer) {
      auto nick = account.account.nicknames.find(*chat->peer);
      if (nick != account.account.nicknames.end()) return nick->second;
      return handle_for_account(account, *chat->peer);
    }
    return chat->name.empty() ? "Group chat" : chat->name;
  }
  // No chat record yet: the id of a direct chat carries the account behind "d:", so "d:abc" shows
  // the handle of "abc".
  if (chat_id.size() >= 2 && chat_id.starts_with("d:"))
    return handle_for_account(account, chat_id.substr(2));
  return std::string(chat_id);
}

// ---- Keeping signed originals

void record_signed_original(AccountState& account, std::string_view chat_id,
                            const SignedEnvelope& envelope) {
  // An envelope whose body doesn't parse is passed over, and the caller isn't told.
  auto body = parse_json_bytes(envelope.b);
  if (!body.ok()) return;
  if (const JsonValue* c = json_get(*body, "c")) {
    static constexpr std::string_view kNotKept[] = {"call", "typing", "receipt", "verify-commit",
                                                    "verify-reveal"};
    if (const JsonValue* t = json_get(*c, "t"); t && t->is_text())
      for (std::string_view kind : kNotKept)
        if (t->as_text() == kind) return;
  }
  std::string text = envelope_json_text(envelope);
  std::vector<std::string>& list = account.signed_originals[std::string(chat_id)];
  // Looks for a repeat among the newest 200 only, which bounds the cost for long chats: with 500
  // kept, entries 300 to 499 are compared. An older repeat is kept again.
  size_t window = std::min<size_t>(list.size(), 200);
  for (size_t i = 0; i < window; ++i)
    if (list[list.size() - 1 - i] == text) return;
  list.push_back(text);

  if (!account.backup.on) return;
  const Chat* chat = find_chat(account.chats, chat_id);
  if (!chat) return;
  JsonValue where;
  if (chat->kind == ChatKind::group) {
    const JsonValue* g = json_get(*body, "group");
    std::optional<lv::Bytes> group = g ? json_bytes(*g) : std::nullopt;
    // The group named in the signed body goes first, because the chat may have moved to another
    // group since; the chat's own is used only when the body has none.
    if (!group) group = chat->group;
    if (!group) return;
    where = JsonValue::bytes(std::move(*group));
  } else {
    if (!chat->peer) return;
    where = JsonValue::text(*chat->peer);
  }
  auto line = write_json_text(json_object(
      {{"t", json_text("msg")}, {"chat", std::move(where)}, {"msg", envelope_to_json(envelope)}}));
  // Only queued here; a line that can't be written is left out of the backup, while the original
  // above is kept.
  if (line.ok()) account.backup.pending.push_back(std::move(*line));
}

// ---- Sending

lv::Status send_app_message(AccountState& account, lv::ByteView group, const JsonValue& content,
                            bool ephemeral) {
  // The account, the group and the time are part of what gets signed, so the envelope can't pass
  // as a message of another group.
  JsonValue body = json_object({{"id", json_text(account.id)},
                                {"group", JsonValue::bytes(lv::to_bytes(group))},
                                {"ts", json_uint(server_now())},
                                {"c", clone_json_value(content)}});
  SignedEnvelope envelope = LV_TRY(sign_object("app-message", body, account.device));
  std::string plaintext = envelope_json_text(envelope);

  MlsStorage& storage = *account.mls_identity.storage;
  mls::Group g = LV_TRY(load_mls_group(storage, group));
  if (g.pending_commit()) {
    // A message of the epoch the pending commit ends would be lost on the
    // members who took it.
    LV_CHECK(settle_pending_commit(account, group));
    // Loaded again because settling works on the stored group, and the copy in hand still has the
    // old epoch.
    g = LV_TRY(load_mls_group(storage, group));
  }
  // Members apply proposals only through a commit; a message sent before
  // that would belong to an epoch that is about to end.
  if (!g.proposal_store().empty())
    return mls_encrypt_error(lv::err("the group has proposals that aren't committed yet"));
  auto message = g.encrypt(lv::view(plaintext));
  if (!message.ok()) return mls_encrypt_error(std::move(message).error());
  uint64_t epoch = g.epoch().value;
  // Encrypting used up a message key. The group's new state is stored and then persisted before
  // the post below, so that a failed post or a restart can't lead to the same key being used for
  // another message.
  LV_CHECK(store_mls_group(storage, g));

  PersonSet people = LV_TRY(group_people(account, group));
  // The delivery goes to the group's accounts; the epoch noted before is the one the message was
  // encrypted in.
  JsonValue to = JsonValue::array();
  for (const std::string& p : people) to.push_element(JsonValue::text(p));
  JsonValue delivery = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                    {"kind", json_text("mls")},
                                    {"to", std::move(to)},
                                    {"group", JsonValue::bytes(lv::to_bytes(group))},
                                    {"epoch", json_uint(epoch)},
                                    {"mls", json_text("app")},
                                    {"data", JsonValue::bytes(std::move(*message))}});
  if (ephemeral) delivery.push_member("ephemeral", JsonValue::boolean(true));
  LV_CHECK(persist_mls_state(account));
  JsonArray deliveries;
  deliveries.push_back(std::move(delivery));
  std::vector<DeliveryResult> results =
      LV_TRY(post_deliveries(account.session, std::move(deliveries)));
  // A single rejected delivery makes the whole send fail. The key state persisted above stays
  // advanced, which costs an unused key and nothing else.
  LV_CHECK(all_sent(results, "send rejected"));
  // Only a delivered message becomes history (report evidence, backup).
  if (!ephemeral)
    if (auto chat = find_chat_for_group(account.chats, group))
      record_signed_original(account, *chat, envelope);
  return {};
}

// ---- Reading received content

namespace {

// A message as one of the chat's application messages brought it.
StoredMessage received_message(std::string_view id, const std::string& sender, bool own,
                               uint64_t ts) {
  StoredMessage m;
  m.id = id;
  m.from = sender;
  m.out = own;
  m.ts = ts;
  return m;
}

// Decodes UTF-8 (already valid: it came out of the JSON parser).
std::u32string to_u32(std::string_view s) {
  // Works through the text one lead byte at a time. E2 82 AC: the lead byte gives length 3 and,
  // masked with 0x0F, the value 2; the next bytes add 6 bits each, giving 130 and then 0x20AC.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = uint8_t(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The reverse of to_u32: 0x20AC falls in the three-byte range and comes out as E2 82 AC again.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string read_attachment(const JsonValue& record) {
  const JsonValue* n = json_get(record, "name");
  // Works on code points, so that hidden characters can be recognised and the length cut can't
  // split a character. A missing name goes the same way as an empty one.
  std::u32string name = to_u32(n && n->is_text() ? n->as_text() : std::string());
  // Drops directories written in either style: "a/b\c.txt" becomes "c.txt".
  if (auto pos = name.find_last_of(U"/\\"); pos != std::u32string::npos) name.erase(0, pos + 1);
  // Hidden characters go first; at either end they would otherwise shield the white space and dots
  // from the trimming below.
  std::erase_if(name, is_hidden_char);
  while (!name.empty() && is_white_space(name.front())) name.erase(name.begin());
  while (!name.empty() && is_white_space(name.back())) name.pop_back();
  while (!name.empty() && name.front() == U'.') name.erase(name.begin());
  // Nothing may be left: "../.. " loses its directory, then the space, then both dots.
  if (name.empty()) return "file";
  if (name.size() > 200) name.resize(200);
  return to_utf8(name);
}

namespace {

// A list member of the content, copied; none is an empty list.
lv::Result<std::vector<JsonValue>> value_list(const JsonValue& content, std::string_view name) {
  // Stricter than values_or_empty, which reads the program's own records: in received content a
  // member of the wrong type is an error, while a missing one is just empty.
  const JsonValue* list = json_get(content, name);
  if (!list) return std::vector<JsonValue>();
  if (!list->is_array()) return lv::err(std::string(name) + " isn't a list");
  return clone_json_values(list->as_array());
}

// Counts the bytes that don't continue a UTF-8 character: "é" is C3 A9, and only C3 counts.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
  return n;
}

using Applied = lv::Result<std::optional<ClientEvent>>;

// Success without an event: the content was understood and there is nothing to show. Malformed
// content gives an error instead.
Applied nothing() { return std::optional<ClientEvent>(); }
Applied chat_event(const std::string& chat) {
  return std::optional<ClientEvent>(EvChatEvent{chat});
}

Applied store_new_message(AccountState& a, const std::string& chat_id, const std::string& sender,
                          bool own, StoredMessage m, const std::string& notification) {
  // Read now, as the message is moved away on the next line and the event needs its time.
  uint64_t ts = m.ts;
  append_message(a, chat_id, std::move(m));
  if (own) return std::optional<ClientEvent>(EvSent{chat_id, notification, ts});
  return std::optional<ClientEvent>(
      EvMessage{chat_id, handle_for_account(a, sender), notification, ts});
}

// Keeps a mark in the chat for content that can't be applied, so the user sees that something
// arrived. Without a readable id the message gets the empty one.
Applied apply_unsupported(AccountState& a, const std::string& chat_id, const std::string& sender,
                          bool own, const JsonValue& content, uint64_t ts) {
  StoredMessage m = received_message("", sender, own, ts);
  if (const JsonValue* id = json_get(content, "id"))
    if (auto bytes = json_bytes(*id)) m.id = encode_id(*bytes);
  m.unsupported = true;
  append_message(a, chat_id, std::move(m));
  return chat_event(chat_id);
}

Applied apply_group_meta(AccountState& a, const std::string& chat_id, const std::string& sender,
                         bool own, const JsonValue& content) {
  const JsonValue* name = json_get(content, "name");
  const JsonValue* topic = json_get(content, "topic");
  // A name or topic that isn't text counts as not sent, so the chat keeps the one it has.
  if (name && !name->is_text()) name = nullptr;
  if (topic && !topic->is_text()) topic = nullptr;
  // Checked together with the picture before the chat is touched, so refused content changes
  // nothing. The limits are in characters, so a name of 100 two-byte letters still passes.
  if ((name && char_count(name->as_text()) > 100) || (topic && char_count(topic->as_text()) > 500))
    return lv::err("a group name or topic that's too long");
  auto picture = LV_TRY(read_group_picture(content));
  // Used without a null check: apply_app_message has already made sure that the chat exists and is
  // a group.
  Chat* chat = a.chats.change(chat_id);
  std::string who = own ? "You" : "@" + handle_for_account(a, sender);
  std::vector<std::string> notes;
  bool changed = false;
  auto text_of = [](const JsonValue* v) {
    return v ? std::optional<std::string>(v->as_text()) : std::nullopt;
  };
  if (auto next = text_if_changed(text_of(name), chat->name)) {
    chat->name = std::move(*next);
    changed = true;
    notes.push_back(chat->name.empty() ? who + " removed the group's name"
                                       : who + " named the group \"" + chat->name + "\"");
  }
  if (auto next = text_if_changed(text_of(topic), chat->topic)) {
    chat->topic = std::move(*next);
    changed = true;
    notes.push_back(chat->topic.empty() ? who + " removed the topic" : who + " changed the topic");
  }
  // Two layers of optional: an empty outer one means no change, an empty inner one means the
  // picture was taken away.
  if (auto next = picture_if_changed(std::move(picture), chat->picture)) {
    bool removed = !next->has_value();
    chat->picture = std::move(*next);
    changed = true;
    notes.push_back(removed ? who + " removed the group's picture"
                            : who + " changed the group's picture");
  }
  if (!changed) return nothing();
  // The notes are written only once somebody has said something, so naming a new group doesn't
  // fill it with system lines. The changes themselves apply either way.
  bool talked = std::any_of(chat->messages.begin(), chat->messages.end(),
                            [](const StoredMessage& m) { return !m.system; });
  if (talked)
    for (std::string& n : notes) add_system_message(a.chats, chat_id, std::move(n));
  return chat_event(chat_id);
}

Applied apply_add_request(AccountState& a, const std::string& chat_id, const std::string& sender,
                          bool own, const JsonValue& content, uint64_t ts) {
  std::string id = encode_id(LV_TRY(json_get_bytes(content, "id")));
  std::string who = LV_TRY(json_get_text(content, "who"));
  Chat* chat = a.chats.change(chat_id);
  // The same request delivered again; adding it twice would also put an answered request back to
  // "open".
  if (indexed_message(*chat, id)) return nothing();
  StoredMessage m = received_message(id, sender, own, ts);
  m.extras.change().add_who = who;
  // The state that apply_add_answer requires before it accepts an answer.
  m.extras.change().add_state = "open";
  push_message(*chat, std::move(m));
  // So that the request can name the person.
  if (!a.peers.contains(who) && !held_chain(a, who)) (void)find_account_chain(a, who);
  return chat_event(chat_id);
}

Applied apply_add_answer(AccountState& a, const std::string& chat_id, const std::string& sender,
                         const JsonValue& content, lv::ByteView group) {
  std::string target = LV_TRY(read_target_id(content));
  const JsonValue* approval = json_get(content, "approval");
  auto ext = load_group_extension(*a.mls_identity.storage, group);
  // Only an admin's answer counts, going by the group state stored on this device. When that can't
  // be read the answer is dropped, as from somebody who isn't an admin.
  if (!ext.ok() || std::find(ext->admins.begin(), ext->admins.end(), sender) == ext->admins.end())
    return nothing();
  Chat* chat = a.chats.change(chat_id);
  StoredMessage* request = find_add_request(chat->messages, target);
  // The first answer decides; a later one finds the state no longer "open" and changes nothing.
  if (!request || request->add_state() != "open") return nothing();
  // Only the account that made the request keeps the approval; the others just see the new state.
  bool mine = request->from == a.id;
  // Kept in the chat file until the add is made: refused whole when it
  // couldn't be read back from there.
  if (mine && approval)
    LV_CHECK_CTX("an approval that can't be kept", check_json_depth(*approval, kApprovalDepth));
  // Comes after the depth check, so an approval that is refused leaves the request open.
  set_message_add_state(a.chats, chat_id, target, approval ? "approved" : "declined");
  if (mine && approval) chat->approvals.insert_or_assign(target, clone_json_value(*approval));
  return chat_event(chat_id);
}

}  // namespace

lv::Result<std::optional<ClientEvent>> apply_app_message(AccountState& a,
                                                         const std::string& chat_id,
                                                         const std::string& sender, bool own,
                                                         const JsonValue& content,
                                                         const std::optional<Key32>& device) {
  // Every kind of content needs "t" and "ts"; without them it is malformed, whatever else it
  // holds.
  std::string t = LV_TRY(json_get_text(content, "t"));
  uint64_t ts = LV_TRY(json_get_uint(content, "ts"));
  // Looked at read-only: the chat is taken for change only where a message
  // changes it, so a repeat or a typing mark doesn't make the next save write it.
  const Chat* chat = find_chat(a.chats, chat_id);
  // Looks the message up again in the chat taken for change. Call it only after a read-only lookup
  // has found the message, since neither the chat nor the result is checked for null here.
  auto changed_message = [&](std::string_view id) {
    return indexed_message(*a.chats.change(chat_id), id);
  };

  if (t == "text") {
    std::string body = LV_TRY(json_get_text(content, "body"));
    std::string id = encode_id(LV_TRY(json_get_bytes(content, "id")));
    // A message can arrive more than once, for instance when history is replayed; its id makes the
    // repeat harmless.
    if (chat && indexed_message(*chat, id)) return nothing();
    std::vector<JsonValue> files = LV_TRY(collect_media_refs(LV_TRY(value_list(content, "files"))));
    std::vector<JsonValue> previews =
        take_values(LV_TRY(collect_previews(LV_TRY(value_list(content, "previews")))), 3);
    StoredMessage m = received_message(id, sender, own, ts);
    m.body = body;
    if (const JsonValue* reply = json_get(content, "reply"))
      if (auto bytes = json_bytes(*reply)) m.extras.set_reply(encode_id(*bytes));
    const JsonValue* receipt = json_get(content, "receipt");
    m.ask_receipt = receipt && receipt->is_bool() && receipt->as_bool();
    // Made before the files are moved into the message on the next line. A message with files and
    // no text is announced by a summary of the files.
    std::string notification = body.empty() && !files.empty() ? files_summary(files) : body;
    if (!files.empty()) m.extras.change().files = std::move(files);
    if (!previews.empty()) m.extras.change().previews = std::move(previews);
    return store_new_message(a, chat_id, sender, own, std::move(m), notification);
  }
  if (t == "file") {
    const JsonValue* ref = json_get(content, "ref");
    if (!ref) return lv::err("ref");
    LV_CHECK(parse_media_ref(*ref));
    // Refused on arrival, because kept_values_json would leave a value this deep out at the next
    // save and the file would vanish later.
    LV_CHECK(check_json_depth(*ref, kKeptValueDepth));
    std::string id = encode_id(LV_TRY(json_get_bytes(content, "id")));
    if (chat && indexed_message(*chat, id)) return nothing();
    StoredMessage m = received_message(id, sender, own, ts);
    m.extras.change().files.push_back(clone_json_value(*ref));
    std::string notification = files_summary(m.files());
    return store_new_message(a, chat_id, sender, own, std::move(m), notification);
  }
  if (t == "react") {
    std::string target = LV_TRY(read_target_id(content));
    std::string emoji = LV_TRY(json_get_text(content, "emoji"));
    // The limit is in bytes and leaves room for joined emoji: a family of four takes 4 x 4 bytes
    // plus three joiners of 3 bytes, 25 in all.
    if (emoji.empty() || emoji.size() > 32) return lv::err("a reaction that isn't an emoji");
    const JsonValue* remove = json_get(content, "remove");
    const StoredMessage* found = chat ? indexed_message(*chat, target) : nullptr;
    if (!found || found->deleted) return nothing();
    apply_reaction(*changed_message(target), sender, emoji,
                   remove && remove->is_bool() && remove->as_bool());
    return chat_event(chat_id);
  }
  if (t == "edit" || t == "delete") {
    std::string target = LV_TRY(read_target_id(content));
    std::string body;
    if (t == "edit") body = LV_TRY(json_get_text(content, "body"));
    const StoredMessage* found = chat ? indexed_message(*chat, target) : nullptr;
    // Only the account that wrote a message may edit or delete it, and a deleted one can't be
    // edited back. Others' attempts and unknown targets are dropped without an error.
    if (!found || found->from != sender || found->deleted) return nothing();
    StoredMessage* m = changed_message(target);
    if (t == "delete") {
      // The message stays in the list as an empty one, so positions such as "seen" still hold and
      // a late repeat of the original is recognised by its id.
      m->deleted = true;
      m->body.clear();
      m->extras.change().reactions.clear();
    } else {
      m->body = std::move(body);
      m->edited = true;
    }
    return chat_event(chat_id);
  }
  if (t == "typing") {
    // The account's own typing, sent from another of its devices, is nothing to show.
    if (own) return nothing();
    const JsonValue* on = json_get(content, "on");
    return std::optional<ClientEvent>(
        EvTyping{chat_id, handle_for_account(a, sender), on && on->is_bool() && on->as_bool()});
  }
  if (t == "receipt") {
    std::string upto = LV_TRY(read_target_id(content, "upto"));
    if (!chat) return nothing();
    if (own) {
      // The account's own receipt only notes how far it has confirmed. An unchanged value doesn't
      // take the chat for change, so it isn't written again.
      if (chat->receipted != upto) a.chats.change(chat_id)->receipted = upto;
      return nothing();
    }
    auto pos = std::find_if(chat->messages.begin(), chat->messages.end(),
                            [&](const StoredMessage& m) { return m.id == upto; });
    if (pos == chat->messages.end()) return nothing();
    // Kept as a count and not as an iterator, since the list is fetched anew for change. A receipt
    // for the message at position 4 gives 5, so messages 0 to 4 are marked.
    const auto upto_end = std::next(pos) - chat->messages.begin();
    std::vector<StoredMessage>& messages = a.chats.change(chat_id)->messages.change();
    // A receipt covers everything up to its message, but only this account's messages that asked
    // for one record the reader; the set takes repeats without effect.
    for (auto it = messages.begin(); it != messages.begin() + upto_end; ++it)
      if (it->out && it->ask_receipt) it->extras.change().read_by.insert(sender);
    return chat_event(chat_id);
  }
  if (t == "group-meta" || t == "add-request" || t == "add-answer") {
    if (!chat || chat->kind != ChatKind::group)
      return apply_unsupported(a, chat_id, sender, own, content, ts);
    if (!chat->group) return lv::err("no group");
    // Copied, so the id doesn't depend on the chat record while the handlers below change it.
    lv::Bytes group = *chat->group;
    if (t == "group-meta") return apply_group_meta(a, chat_id, sender, own, content);
    if (t == "add-request") return apply_add_request(a, chat_id, sender, own, content, ts);
    return apply_add_answer(a, chat_id, sender, content, group);
  }
  // Verification steps answer only the device they came from; without its
  // key (a replayed history line) there is nothing to answer.
  if (t == "verify-commit" || t == "verify-reveal") {
    if (!device) return nothing();
    if (t == "verify-commit") return apply_verify_commit(a, chat_id, sender, own, device, content);
    return apply_verify_reveal(a, chat_id, sender, own, device, content);
  }
  // Kinds this client doesn't know stay visible as unsupported instead of vanishing.
  return apply_unsupported(a, chat_id, sender, own, content, ts);
}

}  // namespace lorvane
