#include "client/chats.h"

#include <algorithm>

#include "lv/codec.h"

namespace lorvane {

namespace {

std::string text_or_empty(const JsonValue& v, std::string_view name) {
  const JsonValue* m = json_get(v, name);
  return m && m->is_text() ? m->as_text() : std::string();
}

bool bool_or_false(const JsonValue& v, std::string_view name) {
  const JsonValue* m = json_get(v, name);
  return m && m->is_bool() && m->as_bool();
}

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

std::set<std::string> text_set(const JsonValue* m) {
  std::set<std::string> out;
  if (!m || !m->is_array()) return out;
  for (const JsonValue& e : m->as_array())
    if (e.is_text()) out.insert(e.as_text());
  return out;
}

JsonValue texts_json(const std::set<std::string>& set) {
  JsonValue a = JsonValue::array();
  a.as_array().reserve(set.size());
  for (const std::string& s : set) a.push_element(JsonValue::text(s));
  return a;
}

// Values deeper than the chat file can carry are left out rather than making
// the whole file unreadable.
JsonValue kept_values_json(const std::vector<JsonValue>& values) {
  JsonValue a = JsonValue::array();
  for (const JsonValue& v : values)
    if (json_depth(v) <= kMaxKeptValueDepth) a.push_element(clone_json_value(v));
  return a;
}

}  // namespace

size_t json_depth(const JsonValue& v) {
  size_t inner = 0;
  if (const JsonArray* a = v.if_array()) {
    for (const JsonValue& e : *a) inner = std::max(inner, json_depth(e));
  } else if (const JsonMap* m = v.if_map()) {
    for (const JsonMember& e : *m) inner = std::max(inner, json_depth(e.value));
  } else {
    return 0;
  }
  return inner + 1;
}

std::optional<std::pair<std::string, std::set<std::string>>> read_reaction_entry(
    const JsonMap& reactions, size_t& pos) {
  while (pos < reactions.size()) {
    const JsonMember& m = reactions[pos++];
    if (m.value.is_array()) return std::pair{m.key, text_set(&m.value)};
  }
  return std::nullopt;
}

std::optional<StoredMessage> read_stored_message(const JsonArray& messages, size_t& pos) {
  while (pos < messages.size()) {
    const JsonValue& e = messages[pos++];
    const JsonValue* body = json_get(e, "body");
    if (!e.is_map() || !body || !body->is_text()) continue;
    StoredMessage m;
    if (const JsonValue* r = json_get(e, "reactions"); r && r->is_map()) {
      size_t rpos = 0;
      while (auto entry = read_reaction_entry(r->as_map(), rpos))
        m.reactions.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    m.id = text_or_empty(e, "id");
    m.from = text_or_empty(e, "from");
    m.out = bool_or_false(e, "out");
    m.body = body->as_text();
    m.ts = uint_or_zero(e, "ts");
    m.system = bool_or_false(e, "system");
    m.reply = text_or_empty(e, "reply");
    m.edited = bool_or_false(e, "edited");
    m.deleted = bool_or_false(e, "deleted");
    m.ask_receipt = bool_or_false(e, "ask_receipt");
    m.read_by = text_set(json_get(e, "read_by"));
    m.unsupported = bool_or_false(e, "unsupported");
    m.add_who = text_or_empty(e, "add_who");
    m.add_state = text_or_empty(e, "add_state");
    m.files = values_or_empty(e, "files");
    m.previews = values_or_empty(e, "previews");
    m.delivery = text_or_empty(e, "delivery");
    if (const JsonValue* b = json_get(e, "blob")) m.blob = json_bytes(*b).value_or(lv::Bytes{});
    return m;
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, Key32>> read_applied_entry(const JsonArray& applied, size_t& pos) {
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

Chat read_chat_record(const JsonValue& r) {
  Chat c;
  if (const JsonValue* msgs = json_get(r, "messages"); msgs && msgs->is_array()) {
    size_t pos = 0;
    c.messages.reserve(msgs->as_array().size());
    while (auto m = read_stored_message(msgs->as_array(), pos)) c.messages.push_back(std::move(*m));
  }
  if (const JsonValue* k = json_get(r, "kind"); k && k->is_text() && k->as_text() == "group")
    c.kind = ChatKind::group;
  if (const JsonValue* g = json_get(r, "group")) c.group = json_bytes(*g);
  if (const JsonValue* p = json_get(r, "peer"); p && p->is_text()) c.peer = p->as_text();
  c.name = text_or_empty(r, "name");
  c.topic = text_or_empty(r, "topic");
  const JsonValue* mime = json_get(r, "picture_mime");
  const JsonValue* pic = json_get(r, "picture");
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
  if (const JsonValue* s = json_get(r, "send_receipts"); s && s->is_bool()) c.send_receipts = s->as_bool();
  c.receipted = text_or_empty(r, "receipted");
  auto seen = uint_of(json_get(r, "seen"));
  c.seen = seen ? std::min<uint64_t>(*seen, c.messages.size()) : c.messages.size();
  return c;
}

JsonValue stored_message_json(const StoredMessage& m) {
  JsonValue o = JsonValue::map();
  o.as_map().reserve(8);
  o.push_member("id", JsonValue::text(m.id));
  o.push_member("from", JsonValue::text(m.from));
  o.push_member("out", JsonValue::boolean(m.out));
  o.push_member("body", JsonValue::text(m.body));
  o.push_member("ts", json_uint(m.ts));
  if (m.system) o.push_member("system", JsonValue::boolean(true));
  if (m.edited) o.push_member("edited", JsonValue::boolean(true));
  if (m.deleted) o.push_member("deleted", JsonValue::boolean(true));
  if (m.ask_receipt) o.push_member("ask_receipt", JsonValue::boolean(true));
  if (m.unsupported) o.push_member("unsupported", JsonValue::boolean(true));
  if (!m.reply.empty()) o.push_member("reply", JsonValue::text(m.reply));
  // Written as pairs so that neither half is lost when only one is set.
  if (!m.add_who.empty() || !m.add_state.empty()) {
    o.push_member("add_who", JsonValue::text(m.add_who));
    o.push_member("add_state", JsonValue::text(m.add_state));
  }
  if (!m.reactions.empty()) {
    JsonValue r = JsonValue::map();
    for (const auto& [emoji, who] : m.reactions) r.push_member(emoji, texts_json(who));
    o.push_member("reactions", std::move(r));
  }
  if (!m.read_by.empty()) o.push_member("read_by", texts_json(m.read_by));
  if (!m.files.empty()) o.push_member("files", kept_values_json(m.files));
  if (!m.previews.empty()) o.push_member("previews", kept_values_json(m.previews));
  if (!m.delivery.empty() || !m.blob.empty()) {
    o.push_member("delivery", JsonValue::text(m.delivery));
    o.push_member("blob", JsonValue::bytes(m.blob));
  }
  return o;
}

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
  o.push_member("seen", json_uint(std::min<uint64_t>(c.seen, c.messages.size())));
  JsonValue msgs = JsonValue::array();
  msgs.as_array().reserve(c.messages.size());
  for (const StoredMessage& m : c.messages) msgs.push_element(stored_message_json(m));
  o.push_member("messages", std::move(msgs));
  return o;
}

// ---- Direct writer. Members go out in canonical order, which for these
// ASCII names is byte order; nested values go through write_json.

void append_json_string(std::string_view text, lv::Bytes& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  auto flush = [&](size_t upto) { out.insert(out.end(), p + run, p + upto); };
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    flush(i);
    run = i + 1;
    char e = 0;
    switch (c) {
      case '\b': e = 'b'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\f': e = 'f'; break;
      case '\r': e = 'r'; break;
      case '"': e = '"'; break;
      case '\\': e = '\\'; break;
      default: break;
    }
    if (e) {
      out.push_back('\\');
      out.push_back(uint8_t(e));
    } else {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.insert(out.end(), u, u + 6);
    }
  }
  flush(text.size());
  out.push_back('"');
}

namespace {

struct RecordWriter {
  lv::Bytes& out;
  bool first = true;
  bool bad = false;

  void raw(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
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
    if (!write_json(v, out).ok()) bad = true;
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

lv::Status append_chat_record(const Chat& c, lv::Bytes& out) {
  RecordWriter w{out};
  out.push_back('{');
  if (!c.applied.empty()) {
    w.key("applied");
    out.push_back('[');
    for (size_t i = 0; i < c.applied.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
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
    RecordWriter mw{out};
    if (!m.add_who.empty() || !m.add_state.empty()) {
      mw.text("add_state", m.add_state);
      mw.text("add_who", m.add_who);
    }
    if (m.ask_receipt) mw.flag("ask_receipt", true);
    bool delivery = !m.delivery.empty() || !m.blob.empty();
    if (delivery) mw.bytes("blob", m.blob);
    mw.text("body", m.body);
    if (m.deleted) mw.flag("deleted", true);
    if (delivery) mw.text("delivery", m.delivery);
    if (m.edited) mw.flag("edited", true);
    if (!m.files.empty()) mw.value("files", kept_values_json(m.files));
    mw.text("from", m.from);
    mw.text("id", m.id);
    mw.flag("out", m.out);
    if (!m.previews.empty()) mw.value("previews", kept_values_json(m.previews));
    if (!m.reactions.empty()) {
      JsonValue r = JsonValue::map();
      for (const auto& [emoji, who] : m.reactions) r.push_member(emoji, texts_json(who));
      mw.value("reactions", r);
    }
    if (!m.read_by.empty()) mw.texts("read_by", m.read_by);
    if (!m.reply.empty()) mw.text("reply", m.reply);
    if (m.system) mw.flag("system", true);
    mw.uint("ts", m.ts);
    if (m.unsupported) mw.flag("unsupported", true);
    out.push_back('}');
    if (mw.bad) w.bad = true;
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
  if (w.bad) return lv::err("json: integer outside \xC2\xB1(2^53 \xE2\x88\x92 1)");
  return {};
}

std::optional<Chat> insert_chat(ChatMap& chats, std::string id, Chat chat) {
  auto it = chats.find(id);
  if (it == chats.end()) {
    chats.emplace(std::move(id), std::move(chat));
    return std::nullopt;
  }
  Chat old = std::move(it->second);
  it->second = std::move(chat);
  return old;
}

Chat* find_chat(ChatMap& chats, std::string_view id) {
  auto it = chats.find(std::string(id));
  return it == chats.end() ? nullptr : &it->second;
}

const Chat* find_chat(const ChatMap& chats, std::string_view id) {
  auto it = chats.find(std::string(id));
  return it == chats.end() ? nullptr : &it->second;
}

std::optional<std::string> find_chat_for_group(const ChatMap& chats, lv::ByteView group) {
  for (const auto& [id, chat] : chats) {
    if (chat.group && std::equal(chat.group->begin(), chat.group->end(), group.begin(), group.end()))
      return id;
  }
  return std::nullopt;
}

void apply_reaction(StoredMessage& m, const std::string& account, const std::string& emoji,
                    bool remove) {
  if (!remove) {
    m.reactions[emoji].insert(account);
    return;
  }
  auto it = m.reactions.find(emoji);
  if (it == m.reactions.end()) return;
  it->second.erase(account);
  if (it->second.empty()) m.reactions.erase(it);
}

}  // namespace lorvane
