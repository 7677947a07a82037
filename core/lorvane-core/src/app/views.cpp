/*
 * Turns an account's state into JSON text for the page. Each public text function reserves a
 * string, wraps it in a JsonTextWriter and passes it to a writer; the writers nest, from list to
 * chat entry to group, peer and last message. Apart from one process-wide cache of group facts
 * with its own lock, everything comes from the state passed in. The writer calls emit text at
 * once, so a key must be followed by exactly one value, and branches that have nothing to show
 * still write null.
 */
#include "app/views.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "api.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/session.h"
#include "json.h"
#include "lv/crypto.h"
#include "mls.h"
#include "mls/storage.h"
#include "text.h"

namespace lorvane {

namespace {

// The switch has no default, so a compiler can warn when a state is added without a text. The
// return after it is reached only for a value outside the four cases.
const char* contact_state_text(ContactState s) {
  switch (s) {
    case ContactState::pending_out:
      return "pending-out";
    case ContactState::pending_in:
      return "pending-in";
    case ContactState::contact:
      return "contact";
    case ContactState::blocked:
      return "blocked";
  }
  return "contact";
}

// Lookups take the id as the maps' own key type: the list makes a few
// hundred of them per call.
const Contact* find_peer(const AccountState& a, const std::string& id) {
  auto it = a.peers.find(id);
  // The pointer leads into the map itself, so use it only while the account's peers stay
  // unchanged.
  return it == a.peers.end() ? nullptr : &it->second;
}

std::optional<std::string> nickname_of(const AccountState& a, const std::string& id) {
  auto it = a.account.nicknames.find(id);
  if (it == a.account.nicknames.end()) return std::nullopt;
  return it->second;
}

const ProfileRecord* cached_profile(const AccountState& a, const std::string& id) {
  auto it = a.profiles.find(id);
  return it == a.profiles.end() ? nullptr : &it->second;
}

// The first four bytes of the picture's SHA-256, big-endian: changes with
// the picture, so the page knows when to fetch it again.
uint64_t picture_version(const ChatPicture& picture) {
  lv::Bytes d = lv::sha256(lv::view(picture.bytes));
  // The casts come before the shifts because a byte of 128 or more shifted by 24 would not fit a
  // signed 32-bit int. A digest starting 00 00 01 02 gives 1 * 256 + 2 = 258.
  return (uint64_t{d[0]} << 24) | (uint64_t{d[1]} << 16) | (uint64_t{d[2]} << 8) | d[3];
}

// What the list shows of a group: its record and its people. Loading a group
// to learn them costs more than the rest of its entry, so they are kept per
// group id and used again while the group's current context stays the same:
// the context carries the record itself and the tree hash, which covers every
// member. (The rest of a stored group is written together with its context.)
// Reading the context back costs a decode per chat and call; the storage's
// stamp, unchanged since the context was last found equal, spares it.
struct GroupFacts {
  // Compared as a whole with the stored context to decide whether the other two fields still hold.
  mls::GroupContext context;
  GroupExtension ext;
  // A set of account ids, so a person with several devices in the group counts once. Its sorted
  // order is what group_list_details relies on.
  PersonSet people;
};
using FactsPtr = std::shared_ptr<const GroupFacts>;

// Two-step lookup: find_unchanged compares only the storage stamp, find compares the decoded
// context, and keep stores facts after a full load. Entries are handed out as shared pointers to
// const data, so a caller can go on using its facts after another thread has replaced or cleared
// the entry.
class GroupFactsCache {
 public:
  struct Entry {
    FactsPtr facts;
    uint64_t stamp = 0;  // of the storage in which the context last matched
  };
  // The facts of a group whose storage hasn't changed since they matched it.
  FactsPtr find_unchanged(lv::ByteView group, uint64_t stamp) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(group);
    // A different stamp doesn't prove the facts stale, since it belongs to the whole storage and
    // not to this group. The caller then goes on to compare contexts.
    if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
    return it->second.facts;
  }
  FactsPtr find(lv::ByteView group, const mls::GroupContext& context, uint64_t stamp) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(group);
    if (it == entries_.end() || it->second.facts->context != context) return nullptr;
    // The match is recorded under the new stamp, so the next call can end in find_unchanged
    // without decoding the context.
    it->second.stamp = stamp;
    return it->second.facts;
  }
  // Replaces what was kept for the same group. Once 4096 entries are held the whole map is emptied
  // first, which costs only reloads: group_facts builds missing facts again on demand.
  void keep(lv::ByteView group, FactsPtr facts, uint64_t stamp) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(lv::to_bytes(group), Entry{std::move(facts), stamp});
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  // The transparent marker lets the map be searched with a byte view, without building an owned
  // key for each lookup.
  struct ByteOrder {
    using is_transparent = void;
    bool operator()(lv::ByteView a, lv::ByteView b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::mutex mutex_;
  std::map<lv::Bytes, Entry, ByteOrder> entries_;
};

// One cache for the process, built on first use; the language makes that first initialisation
// happen once even with several threads.
GroupFactsCache& group_facts_cache() {
  static GroupFactsCache cache;
  return cache;
}

// None when the group isn't in the store, doesn't load, or has no readable
// record: the same cases in which load_group_extension fails.
FactsPtr group_facts(const AccountState& a, lv::ByteView group) {
  const MlsStorage& storage = *a.mls_identity.storage;
  GroupFactsCache& cache = group_facts_cache();
  // Read before the context. If the storage changes in between, the facts are kept under the older
  // stamp, and the next call compares contexts again instead of trusting them.
  const uint64_t stamp = storage.stamp();
  if (FactsPtr known = cache.find_unchanged(group, stamp)) return known;
  auto context =
      storage.read([&](const mls::Storage& s) { return mls::load_group_context(s, group); });
  // Failures are not cached, so a group that can't be read is tried again on each call.
  if (!context) return nullptr;
  if (FactsPtr known = cache.find(group, *context, stamp)) return known;
  auto loaded = load_mls_group(storage, group);
  if (!loaded) return nullptr;
  auto ext = group_extension_of(*loaded);
  if (!ext) return nullptr;
  auto facts = std::make_shared<GroupFacts>();
  // Taken from the loaded group and not from the context read earlier, so that context, record and
  // people describe the same state even if the group was written between the two reads.
  facts->context = loaded->context();
  facts->ext = std::move(ext).value();
  for (MemberDevice& m : group_member_devices(*loaded))
    facts->people.insert(std::move(m.account_id));
  cache.keep(group, facts, stamp);
  return facts;
}

// Direct chats can have a group too, and its facts are looked up in the same way: whether they
// load decides needs_restart.
FactsPtr chat_group_facts(const AccountState& a, const Chat& chat) {
  return chat.group ? group_facts(a, lv::view(*chat.group)) : nullptr;
}

bool is_contact(const AccountState& a, const std::optional<std::string>& peer) {
  if (!peer) return false;
  const Contact* c = find_peer(a, *peer);
  return c && c->state == ContactState::contact;
}

// A group chat counts whatever its peer; a direct chat counts only when its peer is an accepted
// contact. A request still pending, with no group yet, therefore doesn't ask for a restart.
bool needs_restart(const AccountState& a, const Chat& chat, bool group_loads) {
  bool counts = chat.kind == ChatKind::group || is_contact(a, chat.peer);
  return counts && !group_loads;
}

// When parked_unread has an answer it is used and the messages are not fetched. Otherwise `seen`
// is the index of the first unseen message: with seen 3 and 5 messages, indexes 3 and 4 are
// checked, and if one of them doesn't count as unread the result is 1.
uint64_t unread_count(const Chat& chat) {
  if (auto parked = chat.messages.parked_unread(chat.seen)) return *parked;
  const auto& ms = chat.messages.get();
  if (chat.seen > ms.size()) return 0;
  uint64_t n = 0;
  for (size_t i = chat.seen; i < ms.size(); ++i)
    if (counts_as_unread(ms[i])) ++n;
  return n;
}

// Tests whether send_receipts holds a value, not what the value is: a stored "no" settles the
// question just as a "yes" does.
bool receipt_question(const Chat& chat) { return !chat.send_receipts && chat.receipt_asked.value; }

// A start time of 0 means that nothing is pending, so it must be tested before the sum. The limits
// are inclusive: with fail_since 1000 the chat is stuck from 4600 on. Text in `frozen` makes it
// stuck at once.
bool is_stuck(const Chat& chat, uint64_t now) {
  if (!chat.frozen.empty()) return true;
  if (chat.fail_since != 0 && now >= chat.fail_since + 3600) return true;
  if (chat.undecided_since != 0 && now >= chat.undecided_since + 86400) return true;
  return false;
}

}  // namespace

// ---- Chat list

uint64_t unread_total(const AccountState& a) {
  auto waiting = [&](const std::string& peer) {
    const Contact* contact = find_peer(a, peer);
    return contact && contact->state == ContactState::pending_in;
  };
  uint64_t n = 0;
  for (const auto& [id, chat] : a.chats) {
    n += unread_count(chat);
    // The request itself adds one on top of the chat's messages: a pending-in peer whose direct
    // chat has 2 unread messages adds 3.
    if (chat.kind == ChatKind::direct && chat.peer && waiting(*chat.peer)) ++n;
  }
  for (const auto& [id, contact] : a.peers)
    if (contact.state == ContactState::pending_in && !a.chats.count("d:" + id)) ++n;
  return n;
}

std::optional<std::string> profile_name_of(const AccountState& a, std::string_view id) {
  const ProfileRecord* p = cached_profile(a, std::string(id));
  if (!p || p->name.empty()) return std::nullopt;
  return p->name;
}

std::optional<SuccessorDetails> group_list_details(const AccountState& a,
                                                   std::string_view chat_id) {
  const Chat* chat = find_chat(a.chats, chat_id);
  if (!chat || !chat->successor || !chat->group) return std::nullopt;
  // These references point into the stored chat; the first names the successor chat, the second
  // the account that made it.
  const auto& [next_id, by] = *chat->successor;
  const Chat* next = find_chat(a.chats, next_id);
  if (!next || !next->group) return std::nullopt;
  // group_people and load_group_extension of both groups, as the list keeps them.
  FactsPtr old_group = group_facts(a, lv::view(*chat->group));
  if (!old_group) return std::nullopt;
  FactsPtr new_group = group_facts(a, lv::view(*next->group));
  if (!new_group) return std::nullopt;
  const PersonSet* old_people = &old_group->people;
  const PersonSet* new_people = &new_group->people;
  const GroupExtension* old_ext = &old_group->ext;
  const GroupExtension* new_ext = &new_group->ext;

  SuccessorDetails d;
  d.chat = next_id;
  d.by = handle_for_account(a, by);
  std::vector<std::string> gone;
  // Both ranges must be sorted alike, which the sets give. With old people a, b, c and new people
  // a, c, d the result is b; someone who is only in the new group is not reported.
  std::set_difference(old_people->begin(), old_people->end(), new_people->begin(),
                      new_people->end(), std::back_inserter(gone));
  d.missing = handles_of_difference(a, gone);
  d.admins = handles_of_difference(a, new_ext->admins);
  // Sorted copies, so that the same admins in another order are no change, while the `admins` list
  // above keeps the order of the record.
  std::vector<std::string> was = old_ext->admins, now = new_ext->admins;
  std::sort(was.begin(), was.end());
  std::sort(now.begin(), now.end());
  d.admins_changed = was != now;
  return d;
}

// One handle for each id, so the result has the same length and repeated ids stay repeated.
std::vector<std::string> handles_of_difference(const AccountState& a,
                                               std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(handle_for_account(a, id));
  return out;
}

// ---- Written views

namespace {

// A missing member and one that isn't text both read as empty, so callers need no check of their
// own.
std::string text_member(const JsonValue& record, std::string_view name) {
  const JsonValue* v = json_get(record, name);
  return v && v->is_text() ? v->as_text() : std::string();
}

// Each writer puts its object's members in key order: the page reads the
// replies as they always were, with sorted members.

void write_successor(JsonTextWriter& w, const std::optional<SuccessorDetails>& d) {
  if (!d) return w.null();
  w.begin_object();
  w.key("admins");
  w.texts(d->admins);
  w.key("admins_changed");
  w.boolean(d->admins_changed);
  w.key("by");
  w.text(d->by);
  w.key("chat");
  w.text(d->chat);
  w.key("missing");
  w.texts(d->missing);
  w.end_object();
}

// `id` must be the id of the chat that `g` belongs to, because the successor is looked up by it. A
// record whose kind isn't "group" gives null, even though its facts loaded.
void write_group(JsonTextWriter& w, const AccountState& a, std::string_view id, const FactsPtr& g) {
  if (!g || g->ext.kind != "group") return w.null();
  const GroupExtension& ext = g->ext;
  w.begin_object();
  w.key("admin");
  w.boolean(std::find(ext.admins.begin(), ext.admins.end(), a.id) != ext.admins.end());
  w.key("hub");
  w.text(ext.hub);
  w.key("hub_is_mine");
  w.boolean(ext.hub == a.server);
  w.key("people");
  w.uint(g->people.size());
  w.key("successor");
  write_successor(w, group_list_details(a, id));
  w.end_object();
}

// No record gives null for the whole object, while a record without a time gives an object whose
// "ts" is null.
void write_presence(JsonTextWriter& w, const std::map<std::string, PeerPresence>& records,
                    const std::string& id) {
  auto it = records.find(id);
  if (it == records.end()) return w.null();
  const PeerPresence& p = it->second;
  w.begin_object();
  w.key("state");
  w.text(p.state);
  w.key("status");
  w.text(p.status);
  w.key("ts");
  if (p.ts)
    w.uint(*p.ts);
  else
    w.null();
  w.end_object();
}

// The members a chat entry and a peer entry take from the peer alone, from
// "nickname" to "profile_v" (their keys sit together in the order).
struct PeerFacts {
  // Null for a chat without a peer. Like `profile` it is borrowed, so the strings and records it
  // points to must outlive the writing of the entry.
  const std::string* peer = nullptr;
  const ProfileRecord* profile = nullptr;
  bool has_avatar = false;
  // Either the hash of the chat's own picture or the profile's version, so it is fit for noticing
  // a change, not for ordering.
  uint64_t profile_v = 0;
};

// A picture set on the chat wins over the profile's avatar in both has_avatar and profile_v, so
// the version belongs to the picture that is shown. The profile is still kept for its name.
PeerFacts peer_facts(const AccountState& a, const std::string* peer, const ChatPicture* picture) {
  PeerFacts f;
  f.peer = peer;
  f.profile = peer ? cached_profile(a, *peer) : nullptr;
  f.has_avatar = picture ? true : f.profile && f.profile->avatar.has_value();
  f.profile_v = picture ? picture_version(*picture) : f.profile ? f.profile->v : 0;
  return f;
}

// Writes keys in the middle of an open object: to keep the members sorted, the caller must have
// written "needs_restart" just before and go on with "receipt_question".
void write_peer_members(JsonTextWriter& w, const AccountState& a, const PeerFacts& f) {
  w.key("nickname");
  if (f.peer)
    w.text_or_null(nickname_of(a, *f.peer));
  else
    w.null();
  w.key("peer");
  if (f.peer)
    w.text(*f.peer);
  else
    w.null();
  w.key("presence");
  if (f.peer)
    write_presence(w, a.runtime.contact_presence, *f.peer);
  else
    w.null();
  w.key("profile_name");
  if (f.peer && f.profile && !f.profile->name.empty())
    w.text(f.profile->name);
  else
    w.null();
  w.key("profile_v");
  w.uint(f.profile_v);
}

// The order is that of the account ids in the set, not the alphabetical order of the handles.
void write_handles(JsonTextWriter& w, const AccountState& a, const std::set<std::string>& ids) {
  w.begin_array();
  for (const std::string& id : ids) w.text(handle_for_account(a, id));
  w.end_array();
}

void write_reactions(JsonTextWriter& w, const AccountState& a, const StoredMessage& m) {
  w.begin_array();
  for (const auto& [emoji, who] : m.reactions()) {
    w.begin_object();
    w.key("count");
    // The reactors form a set, so one person counts once per emoji.
    w.uint(who.size());
    w.key("emoji");
    w.text(emoji);
    w.key("mine");
    w.boolean(who.count(a.id) > 0);
    w.key("who");
    write_handles(w, a, who);
    w.end_object();
  }
  w.end_array();
}

void write_files(JsonTextWriter& w, const StoredMessage& m) {
  w.begin_array();
  // Each stored file gets an object, even one with unreadable members, so "index" matches the
  // position in the message's file list.
  for (size_t i = 0; i < m.files().size(); ++i) {
    const JsonValue& f = m.files()[i];
    const JsonValue* size = json_get(f, "size");
    // The sign is tested before the cast, because -1 would otherwise become 18446744073709551615.
    // A missing, negative or non-integer size shows as 0.
    uint64_t bytes = size && size->is_integer() && size->as_integer() >= 0
                         ? static_cast<uint64_t>(size->as_integer())
                         : 0;
    w.begin_object();
    w.key("index");
    w.uint(i);
    w.key("mime");
    const JsonValue* mime = json_get(f, "mime");
    w.text(mime && mime->is_text() ? std::string_view(mime->as_text()) : std::string_view());
    w.key("name");
    w.text(read_attachment(f));
    w.key("size");
    w.uint(bytes);
    w.end_object();
  }
  w.end_array();
}

void write_previews(JsonTextWriter& w, const StoredMessage& m) {
  w.begin_array();
  LinkPreviewIterator it = read_link_preview(m);
  while (auto p = it.next()) {
    w.begin_object();
    w.key("desc");
    w.text(p->desc);
    w.key("image");
    w.boolean(p->image);
    w.key("index");
    // The position in the stored record list, which can have gaps: if record 0 is refused, the
    // first object written carries 1.
    w.uint(p->index);
    w.key("title");
    w.text(p->title);
    w.key("url");
    w.text(*p->url);
    w.end_object();
  }
  w.end_array();
}

void write_message(JsonTextWriter& w, const AccountState& a, const StoredMessage& m) {
  w.begin_object();
  w.key("add_state");
  w.text(m.add_state());
  w.key("add_who");
  // An empty id is not passed to handle_for_account; here it becomes null, while "from_handle"
  // below becomes an empty text.
  if (m.add_who().empty())
    w.null();
  else
    w.text(handle_for_account(a, m.add_who()));
  w.key("asked_receipt");
  w.boolean(m.ask_receipt);
  w.key("body");
  w.text(m.body);
  w.key("deleted");
  w.boolean(m.deleted);
  w.key("edited");
  w.boolean(m.edited);
  w.key("files");
  write_files(w, m);
  w.key("from");
  w.text(m.from);
  w.key("from_handle");
  if (m.from.empty())
    w.text("");
  else
    w.text(handle_for_account(a, m.from));
  w.key("id");
  w.text(m.id);
  w.key("outgoing");
  w.boolean(m.out);
  w.key("previews");
  write_previews(w, m);
  w.key("reactions");
  write_reactions(w, a, m);
  w.key("read_by");
  write_handles(w, a, m.read_by());
  w.key("reply");
  w.text(m.reply());
  w.key("reportable");
  // Only another person's message qualifies, and it needs both an id and a sender to be named by.
  // Own, system and deleted messages give false.
  w.boolean(!m.id.empty() && !m.from.empty() && !m.system && !m.out && !m.deleted);
  w.key("system");
  w.boolean(m.system);
  w.key("ts");
  w.uint(m.ts);
  w.key("unsupported");
  w.boolean(m.unsupported);
  w.end_object();
}

void write_chat_entry(JsonTextWriter& w, const AccountState& a, const std::string& id,
                      const Chat& chat, uint64_t now) {
  const bool direct = chat.kind == ChatKind::direct;
  // Stays null for a group chat even if it has a peer, and for a direct chat whose peer isn't in
  // the contact list; "state" then falls back to "contact".
  const Contact* contact = direct && chat.peer ? find_peer(a, *chat.peer) : nullptr;
  // Looked up once for both "group" and "needs_restart", so the two members agree within an entry.
  FactsPtr group = chat_group_facts(a, chat);
  PeerFacts looks =
      peer_facts(a, chat.peer ? &*chat.peer : nullptr, chat.picture ? &*chat.picture : nullptr);

  w.begin_object();
  w.key("ask_receipts");
  w.boolean(chat.ask_receipts);
  w.key("chat");
  w.text(id);
  w.key("chat_ready");
  // Says only that a group id is stored. Whether that group can be loaded shows in
  // "needs_restart".
  w.boolean(chat.group.has_value());
  w.key("frozen");
  w.text(chat.frozen);
  w.key("group");
  write_group(w, a, id, group);
  w.key("handle");
  if (direct && chat.peer)
    w.text(handle_for_account(a, *chat.peer));
  else
    w.null();
  w.key("has_avatar");
  w.boolean(looks.has_avatar);
  w.key("kind");
  w.text(direct ? "direct" : "group");
  w.key("last");
  if (chat.messages.empty())
    w.null();
  else
    write_message(w, a, chat.messages.back());
  w.key("left");
  // A leave that is still under way already shows as left.
  w.boolean(chat.left || chat.leaving);
  w.key("needs_restart");
  w.boolean(needs_restart(a, chat, group != nullptr));
  write_peer_members(w, a, looks);
  w.key("receipt_question");
  w.boolean(receipt_question(chat));
  w.key("send_receipts");
  if (chat.send_receipts)
    w.boolean(*chat.send_receipts);
  else
    w.null();
  w.key("state");
  w.text(contact ? contact_state_text(contact->state) : "contact");
  w.key("stuck");
  w.boolean(is_stuck(chat, now));
  w.key("title");
  w.text(chat_title(a, id));
  w.key("topic");
  w.text(chat.topic);
  w.key("unread");
  w.uint(unread_count(chat));
  w.key("verified");
  // Without a peer the end iterator stands in, so the single test below covers both no peer and no
  // verification.
  auto verified = chat.peer ? a.verified.find(*chat.peer) : a.verified.end();
  if (verified != a.verified.end())
    w.text(verified->second.changed ? "changed" : "yes");
  else
    w.null();
  w.key("verifying");
  w.boolean(a.rounds.count(id) > 0);
  w.end_object();
}

void write_peer_entry(JsonTextWriter& w, const AccountState& a, const std::string& id,
                      const Contact& contact) {
  PeerFacts looks = peer_facts(a, &id, nullptr);
  w.begin_object();
  w.key("ask_receipts");
  w.boolean(false);
  w.key("chat");
  // The id the direct chat would have if it were stored; write_list and unread_total test for the
  // same form.
  w.text("d:" + id);
  w.key("chat_ready");
  w.boolean(false);
  w.key("frozen");
  w.text("");
  w.key("group");
  w.null();
  w.key("handle");
  w.text(contact.handle);
  w.key("has_avatar");
  w.boolean(looks.has_avatar);
  w.key("kind");
  w.text("direct");
  w.key("last");
  w.null();
  w.key("left");
  w.boolean(false);
  w.key("needs_restart");
  // The rule of needs_restart for a chat without a group: true for an accepted contact, false in
  // the other states.
  w.boolean(contact.state == ContactState::contact);
  write_peer_members(w, a, looks);
  w.key("receipt_question");
  w.boolean(false);
  w.key("send_receipts");
  w.null();
  w.key("state");
  w.text(contact_state_text(contact.state));
  w.key("stuck");
  w.boolean(false);
  w.key("title");
  w.text(contact.handle);
  w.key("topic");
  w.text("");
  w.key("verified");
  w.null();
  w.key("verifying");
  w.boolean(false);
  w.end_object();
}

void write_list(JsonTextWriter& w, const AccountState& a) {
  // Read once, so that all entries are judged stuck or not against the same moment.
  const uint64_t now = server_now();
  w.begin_array();
  for (const auto& [id, chat] : a.chats) write_chat_entry(w, a, id, chat, now);
  for (const auto& [id, contact] : a.peers)
    if (!a.chats.count("d:" + id)) write_peer_entry(w, a, id, contact);
  w.end_array();
}

void write_message_list(JsonTextWriter& w, const AccountState& a,
                        std::span<const StoredMessage> messages) {
  w.begin_array();
  for (const StoredMessage& m : messages) write_message(w, a, m);
  w.end_array();
}

// About what a message object takes, so that a reply grows once at most.
constexpr size_t kMessageTextGuess = 512;

}  // namespace

std::string chat_list_text(const AccountState& a) {
  std::string out;
  // About what an entry takes with its last message.
  out.reserve((a.chats.size() + a.peers.size()) * 1024);
  JsonTextWriter w(out);
  write_list(w, a);
  return out;
}

std::string chat_list_text(const Client& client) {
  if (!client.account_state) return "[]";
  return chat_list_text(*client.account_state);
}

std::string message_view_text(const AccountState& a, const StoredMessage& m) {
  std::string out;
  out.reserve(kMessageTextGuess);
  JsonTextWriter w(out);
  write_message(w, a, m);
  return out;
}

std::string message_list_text(const AccountState& a, std::span<const StoredMessage> messages) {
  std::string out;
  // The 2 is for the brackets. The reservation is only a guess: longer messages make the string
  // grow, and the text stays right.
  out.reserve(messages.size() * kMessageTextGuess + 2);
  JsonTextWriter w(out);
  write_message_list(w, a, messages);
  return out;
}

// `start` and `total` are written as given and not compared with the number of messages.
std::string message_page_text(const AccountState& a, std::span<const StoredMessage> messages,
                              uint64_t start, uint64_t total) {
  std::string out;
  out.reserve(messages.size() * kMessageTextGuess + 64);
  JsonTextWriter w(out);
  w.begin_object();
  w.key("messages");
  write_message_list(w, a, messages);
  w.key("start");
  w.uint(start);
  w.key("total");
  w.uint(total);
  w.end_object();
  return out;
}

std::optional<std::string> presence_text(const std::map<std::string, PeerPresence>& records,
                                         std::string_view id) {
  std::string key(id);
  // Tested first because write_presence would write the text "null" for a missing record, where
  // the caller is to get no value at all.
  if (!records.count(key)) return std::nullopt;
  std::string out;
  JsonTextWriter w(out);
  write_presence(w, records, key);
  return out;
}

std::optional<LinkPreview> LinkPreviewIterator::next() {
  if (message_.deleted) return std::nullopt;
  while (pos_ < message_.previews().size()) {
    // The position moves on before the checks, so a refused record is neither tried again nor
    // returned. With a non-map record followed by a good one, the first call returns index 1 and
    // the second returns nothing.
    size_t index = pos_++;
    const JsonValue& p = message_.previews()[index];
    if (!p.is_map()) continue;
    const JsonValue* url = json_get(p, "url");
    if (!url || !url->is_text()) continue;
    const std::string& u = url->as_text();
    if (u.size() < 8 || !u.starts_with("https://")) continue;
    // The link must stand in the body character for character, so a preview can't show an address
    // that the text doesn't contain.
    if (message_.body.find(u) == std::string::npos) continue;
    // Title and description are cut at 200 and 400 characters. `image` tells only that the record
    // has such a member, not that its content can be used.
    return LinkPreview{index, &u, sanitize_line(text_member(p, "title"), 200),
                       sanitize_line(text_member(p, "desc"), 400), json_get(p, "image") != nullptr};
  }
  return std::nullopt;
}

// Works in one pass and counts the characters it keeps, not bytes. The joining space is written
// when the next word starts, so white space at either end leaves nothing: "  a \t b " becomes "a
// b", 3 characters. A word of hidden characters between a and b leaves two spaces.
std::string sanitize_line(std::string_view text, size_t limit) {
  // Words are split at white space and joined with one space before hidden
  // characters go, so a word made only of hidden characters still leaves
  // its space behind.
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  bool in_word = false, any_word = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past one character, so the bytes from `start` to `i` are its original encoding.
    // Malformed input gives a negative `c`, which has to be tested before each cast.
    U8_NEXT(bytes, i, n, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (any_word) {
        out += ' ';
        ++chars;
      }
      in_word = any_word = true;
    }
    // Bytes that aren't UTF-8 are never shown either.
    if (c < 0 || is_hidden_char(static_cast<char32_t>(c))) continue;
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    ++chars;
  }
  if (chars <= limit) return out;
  // With no room even for the ellipsis the result is empty; without this return, limit - 1 would
  // wrap round to the largest size_t.
  if (limit == 0) return {};
  // One character less than the limit, because the ellipsis takes a place: "abcdefg" with limit 5
  // becomes "abcd…".
  std::string cut = truncate_chars(out, limit - 1);
  cut += "\xE2\x80\xA6";
  return cut;
}

}  // namespace lorvane
