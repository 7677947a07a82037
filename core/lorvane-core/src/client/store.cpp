#include "client/store.h"

#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "api.h"
#include "identity.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"
#include "text.h"

namespace lorvane {

namespace fs = std::filesystem;

namespace {

const JsonValue* member(const JsonValue& v, std::string_view name) { return json_get(v, name); }

std::optional<uint64_t> uint_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  if (m && m->is_integer() && m->as_integer() >= 0) return static_cast<uint64_t>(m->as_integer());
  return std::nullopt;
}

bool bool_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  return m && m->is_bool() && m->as_bool();
}

std::string text_member_or(const JsonValue& v, std::string_view name, const std::string& fallback) {
  const JsonValue* m = member(v, name);
  return m && m->is_text() ? m->as_text() : fallback;
}

std::optional<lv::Bytes> bytes_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  if (!m) return std::nullopt;
  return json_bytes(*m);
}

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_member(const JsonValue& v, std::string_view name) {
  auto b = bytes_member(v, name);
  if (!b || b->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  lv::wipe(b->data(), b->size());
  return out;
}

lv::Result<lv::Bytes> canonical_bytes(const JsonValue& v) {
  lv::Bytes out;
  LV_CHECK(write_json(v, out));
  return out;
}

JsonValue texts_array(const std::vector<std::string>& texts) {
  JsonValue a = JsonValue::array();
  a.as_array().reserve(texts.size());
  for (const std::string& t : texts) a.push_element(JsonValue::text(t));
  return a;
}

// A profile file's content: none when it doesn't exist. Any other failure
// (an I/O error, a seal that doesn't open) is returned, so that the caller
// never treats such a file as empty and overwrites it.
lv::Result<std::optional<lv::Bytes>> read_optional_file(const fs::path& path) {
  auto r = decrypt_profile_file(path);
  if (r.ok()) return std::optional<lv::Bytes>(std::move(r).value());
  if (lorvane::is_not_found(r.error())) return std::optional<lv::Bytes>();
  return std::move(r).error().wrap("couldn't read " + path.filename().string());
}

// A file whose bytes aren't JSON at all counts as damaged: reading it as
// empty would let the next save replace it.
lv::Status check_parses(const fs::path& path, const std::optional<lv::Bytes>& bytes) {
  if (!bytes) return {};
  auto parsed = parse_json_bytes(lv::view(*bytes));
  if (!parsed.ok())
    return std::move(parsed).error().wrap("couldn't read " + path.filename().string());
  return {};
}

const char* contact_state_text(ContactState s) {
  switch (s) {
    case ContactState::pending_out:
      return "pending-out";
    case ContactState::pending_in:
      return "pending-in";
    case ContactState::blocked:
      return "blocked";
    case ContactState::contact:
      break;
  }
  return "contact";
}

ContactState contact_state_from(const std::string& s) {
  if (s == "pending-out") return ContactState::pending_out;
  if (s == "pending-in") return ContactState::pending_in;
  if (s == "blocked") return ContactState::blocked;
  return ContactState::contact;
}

}  // namespace

// ---- Account data

lv::Result<lv::Bytes> account_data_to_json(const AccountData& r) {
  JsonValue o = JsonValue::map();
  JsonValue folders = JsonValue::array();
  for (const AccountFolder& f : r.folders) {
    folders.push_element(
        json_object({{"name", JsonValue::text(f.name)}, {"members", texts_array(f.members)}}));
  }
  o.push_member("folders", std::move(folders));
  JsonValue nick = JsonValue::map();
  for (const auto& [id, name] : r.nicknames) nick.push_member(id, JsonValue::text(name));
  o.push_member("nicknames", std::move(nick));
  o.push_member("settings", r.settings.is_map() ? clone_json_value(r.settings) : JsonValue::map());
  if (r.backup) {
    JsonValue b = json_object(
        {{"device", json_bytes32(r.backup->device)}, {"seq", json_uint(r.backup->seq)}});
    if (r.backup->snapshot) b.push_member("snapshot", json_uint(*r.backup->snapshot));
    o.push_member("backup", std::move(b));
  }
  return canonical_bytes(o);
}

lv::Result<AccountData> read_account_data(lv::ByteView text) {
  JsonValue v = LV_TRY(parse_json_bytes(text));
  AccountData r;
  if (!v.is_map()) return r;
  if (const JsonValue* s = member(v, "settings")) {
    // Another device's settings that "state.json" couldn't hold are refused
    // whole rather than making every later save fail.
    LV_CHECK_CTX("settings that can't be kept", check_json_depth(*s, kSettingsDepth));
    r.settings = clone_json_value(*s);
  }
  if (const JsonValue* f = member(v, "folders"); f && f->is_array()) {
    for (const JsonValue& e : f->as_array()) {
      AccountFolder folder;
      folder.name = LV_TRY(json_get_text(e, "name"));
      if (const JsonValue* m = member(e, "members"); m && m->is_array())
        folder.members = json_texts(m->as_array());
      r.folders.push_back(std::move(folder));
    }
  }
  if (const JsonValue* n = member(v, "nicknames"); n && n->is_map()) {
    for (const JsonMember& m : n->as_map())
      if (m.value.is_text()) r.nicknames.emplace(m.key, m.value.as_text());
  }
  if (const JsonValue* b = member(v, "backup")) {
    lv::Bytes device = LV_TRY(json_get_bytes(*b, "device"));
    auto key = bytes_to_key32(std::move(device));
    if (!key) return lv::err("bad backup device");
    uint64_t seq = LV_TRY(json_get_uint(*b, "seq"));
    r.backup = BackupDevice{*key, seq, std::nullopt};
    if (member(*b, "snapshot")) r.backup->snapshot = LV_TRY(json_get_uint(*b, "snapshot"));
  }
  return r;
}

std::optional<PendingMove> read_pending_move(const JsonValue& v) {
  if (!v.is_map()) return std::nullopt;
  PendingMove m;
  for (auto [name, out] : {std::pair{"url", &m.url},
                           {"server", &m.server},
                           {"handle", &m.handle},
                           {"invite", &m.invite}}) {
    const JsonValue* t = member(v, name);
    if (!t || !t->is_text()) return std::nullopt;
    *out = t->as_text();
  }
  auto entry = fixed_member<32>(v, "entry");
  if (!entry) return std::nullopt;
  m.entry = *entry;
  if (const JsonValue* k = member(v, "keys")) m.keys = clone_json_value(*k);
  return m;
}

std::string_view default_presence_state() { return "online"; }

// ---- state.json

lv::Result<JsonValue> profile_state_json(const AccountState& a) {
  auto base = client_api_base(a.session);
  // The only step that can fail goes before the secrets are in.
  lv::Bytes account = LV_TRY(account_data_to_json(a.account));
  struct WipeBytes {
    lv::Bytes& b;
    ~WipeBytes() { lv::wipe(b.data(), b.size()); }
  } wipe_account{account};
  auto account_json = parse_json_bytes(lv::view(account));
  if (!account_json.ok()) return std::move(account_json).error();
  JsonValue o = JsonValue::map();
  o.push_member("v", json_uint(kProfileFormat));
  o.push_member("url", JsonValue::text(a.session.server()));
  o.push_member("client", JsonValue::text(base.ok() ? *base : std::string()));
  o.push_member("server", JsonValue::text(a.server));
  o.push_member("id", JsonValue::text(a.id));
  o.push_member("handle", JsonValue::text(a.handle));
  o.push_member("device",
                JsonValue::bytes(lv::Bytes(a.device.seed().begin(), a.device.seed().end())));
  o.push_member("token", JsonValue::text(a.session.token().value_or("")));

  JsonValue peers = JsonValue::array();
  for (const auto& [id, c] : a.peers) {
    JsonValue p = json_object({{"id", JsonValue::text(id)},
                               {"handle", JsonValue::text(c.handle)},
                               {"state", JsonValue::text(contact_state_text(c.state))}});
    if (c.request) p.push_member("request", JsonValue::bytes(*c.request));
    peers.push_element(std::move(p));
  }
  o.push_member("peers", std::move(peers));

  JsonValue verified = JsonValue::map();
  for (const auto& [id, r] : a.verified) {
    JsonValue devices = JsonValue::array();
    for (const Key32& k : r.devices) devices.push_element(json_bytes32(k));
    verified.push_member(id, json_object({{"devices", std::move(devices)},
                                          {"ts", json_uint(r.ts)},
                                          {"changed", JsonValue::boolean(r.changed)}}));
  }
  o.push_member("verified", std::move(verified));

  JsonValue rounds = JsonValue::map();
  for (const auto& [chat, r] : a.rounds) {
    JsonValue v = json_object({{"id", json_bytes16(r.id)},
                               {"mine", JsonValue::bytes(lv::Bytes(r.mine.begin(), r.mine.end()))},
                               {"revealed", JsonValue::boolean(r.revealed)},
                               {"epoch", json_uint(r.epoch)},
                               {"started", json_uint(r.started)},
                               {"retry", JsonValue::boolean(r.retry)},
                               {"restarts", json_uint(r.restarts)}});
    if (r.theirs) v.push_member("theirs", json_bytes32(*r.theirs));
    if (r.device) v.push_member("device", json_bytes32(*r.device));
    if (r.outcome == VerifyRound::Outcome::code)
      v.push_member("code", JsonValue::text(r.outcome_text));
    if (r.outcome == VerifyRound::Outcome::failure)
      v.push_member("failed", JsonValue::text(r.outcome_text));
    rounds.push_member(chat, std::move(v));
  }
  o.push_member("rounds", std::move(rounds));

  o.push_member("account", std::move(*account_json));
  o.push_member("account_version", json_uint(a.account_version));
  o.push_member("presence", json_object({{"state", JsonValue::text(a.presence.state)},
                                         {"status", JsonValue::text(a.presence.status)}}));
  o.push_member("call_direct", JsonValue::boolean(a.call_direct));
  o.push_member("backup", json_object({{"on", JsonValue::boolean(a.backup.on)},
                                       {"last", json_uint(a.backup.last)},
                                       {"since_snapshot", json_uint(a.backup.since_snapshot)},
                                       {"pending", texts_array(a.backup.pending)}}));
  if (a.account_key) o.push_member("account_key", json_bytes16(*a.account_key));
  if (a.link_secret)
    o.push_member("link_secret",
                  JsonValue::bytes(lv::Bytes(a.link_secret->begin(), a.link_secret->end())));
  if (a.pending_rotation) o.push_member("pending_rotation", json_bytes32(*a.pending_rotation));
  if (a.key_package_refresh) o.push_member("key_package_refresh", JsonValue::boolean(true));
  if (a.key_packages_at) o.push_member("key_packages_at", json_uint(a.key_packages_at));
  if (a.pending_key_copy) o.push_member("key_copy", clone_json_value(*a.pending_key_copy));
  if (!a.alerted_entries.empty()) {
    JsonValue alerted = JsonValue::array();
    for (const Key32& h : a.alerted_entries) alerted.push_element(json_bytes32(h));
    o.push_member("alerted", std::move(alerted));
  }
  if (a.pending_move) {
    const PendingMove& m = *a.pending_move;
    JsonValue v = json_object({{"url", JsonValue::text(m.url)},
                               {"server", JsonValue::text(m.server)},
                               {"handle", JsonValue::text(m.handle)},
                               {"invite", JsonValue::text(m.invite)},
                               {"entry", json_bytes32(m.entry)}});
    if (m.keys) v.push_member("keys", clone_json_value(*m.keys));
    o.push_member("pending_move", std::move(v));
  }
  if (int64_t off = clock_offset(); off != 0)
    o.push_member("clock_offset", JsonValue::integer(off));
  return o;
}

// ---- chats.json and history.json

namespace {

// Consumes the document: each chat's part of the tree is freed once the chat
// is read, so that the tree and the chats it becomes aren't all held at once.
ChatMap read_chats_document(JsonValue doc) {
  ChatMap chats;
  if (!doc.is_map()) return chats;
  for (JsonMember& m : doc.as_map()) {
    Chat chat = read_chat_record(m.value);
    m.value = JsonValue();
    insert_chat(chats, std::move(m.key), std::move(chat));
  }
  return chats;
}

// The chats file read one chat at a time, so that the parsed tree of only
// one chat is held at once. Each chat is parsed where it sits in the file,
// so that depths and offsets count as in the whole document. None when the
// file doesn't read this way (not an object, or damaged): reading it whole
// then tells which, as it did before.
std::optional<ChatMap> read_chats_piecewise(lv::ByteView bytes) {
  if (!json_valid_utf8(bytes)) return std::nullopt;
  JsonCursor cursor{bytes, 0, 1};
  auto skip_ws = [&] {
    while (cursor.pos < bytes.size() && (bytes[cursor.pos] == ' ' || bytes[cursor.pos] == '\t' ||
                                         bytes[cursor.pos] == '\n' || bytes[cursor.pos] == '\r'))
      ++cursor.pos;
  };
  auto take = [&](uint8_t c) {
    skip_ws();
    if (cursor.pos >= bytes.size() || bytes[cursor.pos] != c) return false;
    ++cursor.pos;
    return true;
  };
  if (!take('{')) return std::nullopt;
  ChatMap chats;
  skip_ws();
  if (!take('}')) {
    do {
      skip_ws();
      auto name = parse_json_string(cursor);
      if (!name.ok() || !take(':')) return std::nullopt;
      skip_ws();
      auto value = parse_json_value(cursor);
      if (!value.ok()) return std::nullopt;
      // A name given twice: the whole document's reader refuses it.
      if (chats.contains(*name)) return std::nullopt;
      insert_chat(chats, std::move(name).value(), read_chat_record(*value));
    } while (take(','));
    if (!take('}')) return std::nullopt;
  }
  skip_ws();
  if (cursor.pos != bytes.size()) return std::nullopt;
  return chats;
}

}  // namespace

ChatMap read_chats_file(lv::ByteView bytes) {
  auto parsed = parse_json_bytes(bytes);
  if (!parsed.ok()) return {};
  return read_chats_document(std::move(parsed).value());
}

lv::Status append_chats_file(const ChatMap& chats, lv::Bytes& out) {
  // Byte order is the canonical member order only for ASCII ids (all ids
  // this program makes); anything else takes the general writer.
  bool ascii = true;
  size_t messages = 0;
  for (const auto& [id, chat] : chats) {
    for (unsigned char ch : id) ascii = ascii && ch < 0x80;
    messages += chat.messages.size();
  }
  if (!ascii) {
    JsonValue o = JsonValue::map();
    for (const auto& [id, chat] : chats) o.push_member(id, chat_record_json(chat));
    return write_json(o, out);
  }
  out.reserve(out.size() + 256 + messages * 192);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, chat] : chats) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(id, out);
    out.push_back(':');
    LV_CHECK(append_chat_record(chat, out));
  }
  out.push_back('}');
  return {};
}

lv::Result<lv::Bytes> chats_file_bytes(const ChatMap& chats) {
  lv::Bytes out;
  LV_CHECK(append_chats_file(chats, out));
  return out;
}

ChatMap migrate_history_file(const std::string& own_id,
                             const std::map<std::string, lv::Bytes>& contact_groups,
                             lv::ByteView history) {
  ChatMap chats;
  auto direct = [](const std::string& account) {
    Chat c;
    c.peer = account;
    return c;
  };
  for (const auto& [account, group] : contact_groups) {
    Chat c = direct(account);
    c.group = group;
    insert_chat(chats, "d:" + account, std::move(c));
  }
  auto parsed = parse_json_bytes(history);
  if (!parsed.ok() || !parsed->is_map()) return chats;
  for (const JsonMember& m : parsed->as_map()) {
    if (!m.value.is_array()) continue;
    std::string id = "d:" + m.key;
    Chat* chat = chats.change(id);
    if (!chat) chat = chats.try_emplace(id, direct(m.key)).first;
    for (const JsonValue& e : m.value.as_array()) {
      const JsonArray* entry = e.if_array();
      if (!entry || entry->size() < 3 || !(*entry)[0].is_bool() || !(*entry)[1].is_text() ||
          !(*entry)[2].is_integer())
        continue;
      StoredMessage msg;
      int64_t ts = (*entry)[2].as_integer();
      msg.ts = ts < 0 ? 0 : static_cast<uint64_t>(ts);
      msg.body = (*entry)[1].as_text();
      if (entry->size() == 4 && (*entry)[3].is_bool() && (*entry)[3].as_bool()) {
        msg.system = true;
      } else {
        msg.out = (*entry)[0].as_bool();
        msg.from = msg.out ? own_id : m.key;
      }
      push_message(*chat, std::move(msg));
    }
  }
  return chats;
}

void add_system_message(ChatMap& chats, std::string_view chat_id, std::string text) {
  Chat* chat = chats.change(chat_id);
  if (!chat) return;
  StoredMessage m;
  m.body = std::move(text);
  m.ts = server_now();
  m.system = true;
  push_message(*chat, std::move(m));
}

// ---- chains.json, profiles.json, log.json

std::map<std::string, std::vector<SignedEnvelope>> read_chains_file(lv::ByteView bytes) {
  std::map<std::string, std::vector<SignedEnvelope>> out;
  auto parsed = parse_json_bytes(bytes);
  if (!parsed.ok() || !parsed->is_map()) return out;
  for (const JsonMember& m : parsed->as_map()) {
    if (!m.value.is_array()) continue;
    std::vector<SignedEnvelope> list;
    bool good = true;
    for (const JsonValue& e : m.value.as_array()) {
      if (!e.is_text()) {
        good = false;
        break;
      }
      auto v = parse_json_bytes(e.as_text());
      auto env = v.ok() ? read_signed_envelope(*v) : lv::Result<SignedEnvelope>(lv::err("bad"));
      if (!env.ok()) {
        good = false;
        break;
      }
      list.push_back(std::move(env).value());
    }
    if (good) out.insert_or_assign(m.key, std::move(list));
  }
  return out;
}

namespace {
JsonValue chain_json(const std::vector<SignedEnvelope>& list) {
  JsonValue a = JsonValue::array();
  for (const SignedEnvelope& e : list) a.push_element(JsonValue::text(envelope_json_text(e)));
  return a;
}
}  // namespace

lv::Result<lv::Bytes> chains_file_bytes(
    const std::map<std::string, std::vector<SignedEnvelope>>& chains) {
  JsonValue o = JsonValue::map();
  for (const auto& [id, list] : chains) o.push_member(id, chain_json(list));
  return canonical_bytes(o);
}

lv::Result<lv::Bytes> chains_file_bytes(const KnownAccounts& accounts) {
  JsonValue o = JsonValue::map();
  for (const auto& [id, known] : accounts)
    if (known.chain) o.push_member(id, chain_json(*known.chain));
  return canonical_bytes(o);
}

lv::Result<ProfileRecord> read_profile_record(const SignedEnvelope& envelope) {
  JsonValue body = LV_TRY(parse_json_bytes(envelope.b));
  ProfileRecord r;
  if (const JsonValue* l = member(body, "links"); l && l->is_array()) {
    for (const JsonValue& e : l->as_array()) {
      if (r.links.size() == 5) break;
      if (e.is_text() && parse_https_link(e.as_text())) r.links.push_back(e.as_text());
    }
  }
  r.v = LV_TRY(json_get_uint(body, "v"));
  r.ts = uint_member(body, "ts").value_or(0);
  r.name = truncate_chars(strip_control_chars(text_member_or(body, "name", "")), 64);
  r.bio = truncate_chars(strip_control_chars(text_member_or(body, "bio", "")), 500);
  if (const JsonValue* a = member(body, "avatar")) r.avatar = clone_json_value(*a);
  r.invite = text_member_or(body, "invite", "");
  r.text = envelope_json_text(envelope);
  return r;
}

std::map<std::string, ProfileRecord> read_profiles_file(lv::ByteView bytes) {
  std::map<std::string, ProfileRecord> out;
  auto parsed = parse_json_bytes(bytes);
  if (!parsed.ok() || !parsed->is_map()) return out;
  for (const JsonMember& m : parsed->as_map()) {
    if (!m.value.is_text()) continue;
    auto v = parse_json_bytes(m.value.as_text());
    if (!v.ok()) continue;
    auto env = read_signed_envelope(*v);
    if (!env.ok()) continue;
    auto rec = read_profile_record(*env);
    if (rec.ok()) out.insert_or_assign(m.key, std::move(rec).value());
  }
  return out;
}

lv::Result<lv::Bytes> profiles_file_bytes(const std::map<std::string, ProfileRecord>& profiles) {
  JsonValue o = JsonValue::map();
  for (const auto& [id, r] : profiles) o.push_member(id, JsonValue::text(r.text));
  return canonical_bytes(o);
}

std::map<std::string, std::vector<std::string>> read_log_file(lv::ByteView bytes) {
  std::map<std::string, std::vector<std::string>> out;
  auto parsed = parse_json_bytes(bytes);
  if (!parsed.ok() || !parsed->is_map()) return out;
  for (const JsonMember& m : parsed->as_map())
    if (m.value.is_array()) out.insert_or_assign(m.key, json_texts(m.value.as_array()));
  return out;
}

lv::Status append_log_file(const std::map<std::string, std::vector<std::string>>& log,
                           lv::Bytes& out) {
  // The log is every kept envelope, the biggest file after the chats, and
  // it is written on every save: written straight out rather than copied
  // into a JSON value first. As for the chats file, byte order is the
  // canonical member order only for ASCII ids. The texts are JSON full of
  // quotes, each written escaped: the size is counted first, so that tens
  // of megabytes are written in place, never grown and copied.
  bool ascii = true;
  size_t bytes = 2;
  for (const auto& [chat, texts] : log) {
    for (unsigned char ch : chat) ascii = ascii && ch < 0x80;
    bytes += json_string_size(chat) + 4;
    for (const std::string& t : texts) bytes += json_string_size(t) + 1;
  }
  if (!ascii) {
    JsonValue o = JsonValue::map();
    for (const auto& [chat, texts] : log) o.push_member(chat, texts_array(texts));
    return write_json(o, out);
  }
  const size_t at = out.size();
  out.resize(at + bytes);
  uint8_t* w = out.data() + at;
  *w++ = '{';
  bool first_chat = true;
  for (const auto& [chat, texts] : log) {
    if (!first_chat) *w++ = ',';
    first_chat = false;
    w = write_json_string(chat, w);
    *w++ = ':';
    *w++ = '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) *w++ = ',';
      w = write_json_string(texts[i], w);
    }
    *w++ = ']';
  }
  *w++ = '}';
  out.resize(static_cast<size_t>(w - out.data()));
  return {};
}

lv::Result<lv::Bytes> log_file_bytes(const std::map<std::string, std::vector<std::string>>& log) {
  lv::Bytes out;
  LV_CHECK(append_log_file(log, out));
  return out;
}

// ---- Opening

namespace {

lv::Status read_peers(const JsonValue& state, AccountState& a,
                      std::map<std::string, lv::Bytes>& groups) {
  const JsonArray* peers = LV_TRY(json_get_array(state, "peers"));
  for (const JsonValue& p : *peers) {
    std::string id = LV_TRY(json_get_text(p, "id"));
    Contact c;
    c.handle = LV_TRY(json_get_text(p, "handle"));
    c.state = contact_state_from(LV_TRY(json_get_text(p, "state")));
    c.request = bytes_member(p, "request");
    if (auto g = bytes_member(p, "group")) groups.insert_or_assign(id, std::move(*g));
    a.runtime.device_sync_due.insert(id);
    a.peers.insert_or_assign(std::move(id), std::move(c));
  }
  return {};
}

void read_verified(const JsonValue& state, AccountState& a) {
  const JsonValue* v = member(state, "verified");
  if (!v || !v->is_map()) return;
  for (const JsonMember& m : v->as_map()) {
    const JsonValue* devices = member(m.value, "devices");
    if (!devices || !devices->is_array()) continue;
    VerifiedRecord r;
    for (const JsonValue& d : devices->as_array()) {
      auto b = json_bytes(d);
      if (!b) continue;
      if (auto k = bytes_to_key32(std::move(*b))) r.devices.insert(*k);
    }
    r.ts = uint_member(m.value, "ts").value_or(0);
    r.changed = bool_member(m.value, "changed");
    a.verified.insert_or_assign(m.key, std::move(r));
  }
}

void read_rounds(const JsonValue& state, AccountState& a) {
  const JsonValue* v = member(state, "rounds");
  if (!v || !v->is_map()) return;
  for (const JsonMember& m : v->as_map()) {
    if (!m.value.is_map()) continue;
    auto id = fixed_member<16>(m.value, "id");
    auto mine = bytes_member(m.value, "mine");
    if (!id || !mine || mine->size() != 32) continue;
    VerifyRound r;
    r.id = *id;
    r.mine = lv::to_secret(lv::view(*mine));
    lv::wipe(mine->data(), mine->size());
    r.theirs = fixed_member<32>(m.value, "theirs");
    r.device = fixed_member<32>(m.value, "device");
    r.revealed = bool_member(m.value, "revealed");
    r.epoch = uint_member(m.value, "epoch").value_or(0);
    r.started = uint_member(m.value, "started").value_or(0);
    r.retry = bool_member(m.value, "retry");
    r.restarts =
        static_cast<uint8_t>(std::min<uint64_t>(uint_member(m.value, "restarts").value_or(0), 3));
    if (const JsonValue* c = member(m.value, "code"); c && c->is_text()) {
      r.outcome = VerifyRound::Outcome::code;
      r.outcome_text = c->as_text();
    } else if (const JsonValue* f = member(m.value, "failed"); f && f->is_text()) {
      r.outcome = VerifyRound::Outcome::failure;
      r.outcome_text = f->as_text();
    }
    a.rounds.insert_or_assign(m.key, std::move(r));
  }
}

void read_state_rest(const JsonValue& state, AccountState& a) {
  a.account_key = fixed_member<16>(state, "account_key");
  if (auto s = bytes_member(state, "link_secret")) {
    a.link_secret = lv::to_secret(lv::view(*s));
    lv::wipe(s->data(), s->size());
  }
  if (const JsonValue* acc = member(state, "account")) {
    auto text = write_json_text(*acc);
    auto record =
        text.ok() ? read_account_data(lv::view(*text)) : lv::Result<AccountData>(lv::err(""));
    a.account = record.ok() ? std::move(record).value() : AccountData{};
    a.account_version = uint_member(state, "account_version").value_or(0);
  }
  if (const JsonValue* b = member(state, "backup")) {
    a.backup.on = bool_member(*b, "on");
    a.backup.last = uint_member(*b, "last").value_or(0);
    a.backup.since_snapshot = uint_member(*b, "since_snapshot").value_or(0);
    if (const JsonValue* p = member(*b, "pending"); p && p->is_array())
      a.backup.pending = json_texts(p->as_array());
  }
  a.call_direct = bool_member(state, "call_direct");
  a.pending_rotation = fixed_member<32>(state, "pending_rotation");
  a.key_package_refresh = bool_member(state, "key_package_refresh");
  a.key_packages_at = uint_member(state, "key_packages_at").value_or(0);
  if (const JsonValue* c = member(state, "key_copy"); c && c->is_map())
    a.pending_key_copy = clone_json_value(*c);
  if (const JsonValue* v = member(state, "alerted"); v && v->is_array()) {
    for (const JsonValue& h : v->as_array()) {
      auto b = json_bytes(h);
      if (!b) continue;
      if (auto k = bytes_to_key32(std::move(*b))) a.alerted_entries.insert(*k);
    }
  }
  if (const JsonValue* m = member(state, "pending_move")) a.pending_move = read_pending_move(*m);
  const JsonValue* p = member(state, "presence");
  a.presence.state = p ? text_member_or(*p, "state", std::string(default_presence_state()))
                       : std::string(default_presence_state());
  a.presence.status = p ? text_member_or(*p, "status", "") : std::string();
}

// A save cut short between "chats.json" and "mls.json" (a kill, a full disk)
// leaves a chat naming a group the MLS state doesn't hold. Such a chat isn't
// in the group: it lets go of the id, so that the group's Welcome, offered
// again, joins it, and the group's traffic is passed over until then instead
// of failing. A chat this device has left keeps the id of the group it left
// (a direct chat it was removed from keeps it until it is restarted).
void forget_groups_the_mls_state_lacks(AccountState& a) {
  std::vector<std::string> lacking;
  for (const auto& [id, chat] : a.chats)
    if (chat.group && !chat.left && !holds_mls_group(*a.mls_identity.storage, *chat.group))
      lacking.push_back(id);
  for (const std::string& id : lacking) a.chats.change(id)->group.reset();
}

}  // namespace

lv::Result<AccountState> load_profile_state(const fs::path& dir) {
  std::error_code ec;
  const fs::path state_path = dir / "state.json";
  if (!fs::exists(state_path, ec) && fs::exists(dir / "state.cbor", ec)) {
    return lv::err(
        "this profile is from Lorvane on wire version 0, which v1 servers don't speak; set up a "
        "new account");
  }
  auto raw = decrypt_profile_file(state_path);
  if (!raw.ok())
    return std::move(raw).error().wrap("no identity in " + dir.string() + " (run register first)");
  // The file holds the device key and the token: wiped whether it parses or not.
  auto parsed = parse_secret_json_bytes(lv::view(*raw));
  lv::wipe(raw->data(), raw->size());
  JsonValue state = LV_TRY_CTX("couldn't read state.json", std::move(parsed));
  WipeJsonOnExit wipe_state{state};

  uint64_t format = uint_member(state, "v").value_or(0);
  if (format > kProfileFormat) {
    return lv::err("this profile was written by a newer Lorvane (format " + std::to_string(format) +
                   "); update the app");
  }
  lv::Bytes seed = LV_TRY(json_get_bytes(state, "device"));
  if (seed.size() != 32) return lv::err("bad device key");
  SigningKey device = LV_TRY(SigningKey::from_seed(lv::view(seed)));
  lv::wipe(seed.data(), seed.size());
  std::string id = LV_TRY(json_get_text(state, "id"));

  auto mls_bytes = LV_TRY(read_optional_file(dir / "mls.json"));
  std::optional<lv::ByteView> stored;
  if (mls_bytes) stored = lv::view(*mls_bytes);
  auto made = new_mls_identity(id, device, stored);
  if (mls_bytes) lv::wipe(mls_bytes->data(), mls_bytes->size());
  MlsIdentity mls = LV_TRY(std::move(made));

  std::string url = LV_TRY(json_get_text(state, "url"));
  ApiSession session = new_api_session(url);
  if (const JsonValue* c = member(state, "client"); c && c->is_text() && !c->as_text().empty())
    session.set_client_base(c->as_text());
  // An empty token is what the writer stores for "none"; reading it back as a
  // token would send "Bearer " with every request.
  if (const JsonValue* t = member(state, "token"); t && t->is_text() && !t->as_text().empty())
    session.set_token(t->as_text());
  std::string server = LV_TRY(json_get_text(state, "server"));
  std::string handle = LV_TRY(json_get_text(state, "handle"));
  AccountState a = new_account_state(dir, std::move(session), std::move(server), std::move(id),
                                     std::move(handle), std::move(device), std::move(mls));

  std::map<std::string, lv::Bytes> groups;
  LV_CHECK(read_peers(state, a, groups));
  read_verified(state, a);
  read_rounds(state, a);

  // Read every remaining file before acting on any, so that a damaged one
  // stops the load before anything is written.
  auto chains = LV_TRY(read_optional_file(dir / "chains.json"));
  auto log = LV_TRY(read_optional_file(dir / "log.json"));
  auto profiles = LV_TRY(read_optional_file(dir / "profiles.json"));
  const char* chat_file = format < 3 ? "history.json" : "chats.json";
  auto chat_bytes = LV_TRY(read_optional_file(dir / chat_file));
  LV_CHECK(check_parses(dir / "chains.json", chains));
  LV_CHECK(check_parses(dir / "log.json", log));
  LV_CHECK(check_parses(dir / "profiles.json", profiles));
  // The chats file, by far the largest, is parsed once: the check is the read.
  std::optional<ChatMap> read_chats;
  if (format < 3) {
    LV_CHECK(check_parses(dir / chat_file, chat_bytes));
  } else if (chat_bytes) {
    read_chats = read_chats_piecewise(lv::view(*chat_bytes));
    if (!read_chats) {
      auto parsed = parse_json_bytes(lv::view(*chat_bytes));
      if (!parsed.ok())
        return std::move(parsed).error().wrap(std::string("couldn't read ") + chat_file);
      read_chats = read_chats_document(std::move(parsed).value());
    }
    chat_bytes.reset();
  }

  for (auto& [account, entries] : read_chains_file(chains ? lv::view(*chains) : lv::ByteView{}))
    a.known_accounts[account].chain = std::move(entries);
  a.signed_originals = read_log_file(log ? lv::view(*log) : lv::ByteView{});
  read_state_rest(state, a);
  a.profiles = read_profiles_file(profiles ? lv::view(*profiles) : lv::ByteView{});
  for (auto& [account, known] : a.known_accounts) {
    auto steps = validate_steps(*known.chain);
    if (!steps.ok() || steps->empty()) continue;
    const ChainState& last = steps->back().state;
    known.handle = last.handle;
    known.home = last.home;
  }

  // The clock offset is shared by every profile of the process: it changes
  // only for a load that succeeds (the migration's save writes it already).
  const int64_t offset_before = clock_offset();
  if (const JsonValue* c = member(state, "clock_offset"); c && c->is_integer())
    set_clock_offset(c->as_integer());
  lv::ByteView chat_view = chat_bytes ? lv::view(*chat_bytes) : lv::ByteView{};
  if (format < 3) {
    a.chats = migrate_history_file(a.id, groups, chat_view);
    forget_groups_the_mls_state_lacks(a);
    a.key_package_refresh = a.key_package_refresh || format == 0;
    if (lv::Status saved = save_profile_state(a); !saved.ok()) {
      set_clock_offset(offset_before);
      return std::move(saved).error();
    }
    (void)remove_profile_file(dir / "history.json");
  } else if (read_chats) {
    a.chats = std::move(*read_chats);
    forget_groups_the_mls_state_lacks(a);
  }
  return a;
}

// ---- Saving

namespace {

// What a save wrote to each profile file, by path: a digest keyed with the
// folder's key, of the file's content (the small files) or of a version
// that stands for it (the chats and the MLS state), and for the folder
// itself (its path with a separator after it) one of the key alone, so that
// a new key has every file sealed again.
using WrittenFiles = std::map<std::string, Key32, std::less<>>;

// How a save goes: with a record of what the last ones wrote or without
// (every file is written), and whether it ends a piece of work, so that the
// marks of what the work changed can be cleared.
struct SaveRun {
  WrittenFiles* record;
  bool finished;
};

Key32 keyed_digest(const std::optional<lv::Secret>& key, lv::ByteView text) {
  lv::Bytes mac = lv::hmac_sha256(key ? lv::view(*key) : lv::ByteView{}, text);
  Key32 digest{};
  std::copy(mac.begin(), mac.end(), digest.begin());
  return digest;
}

// A number no other content of any file in the process has had.
uint64_t fresh_version() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string version_label(const char* name, uint64_t version) {
  return std::string(name) + "@" + std::to_string(version);
}

// Forgets what the record says about the folder's files when its key is
// not the one they were written under.
void check_folder_key(const AccountState& a, WrittenFiles& record) {
  const std::string folder = (a.profile_dir / "").string();
  const Key32 tag = keyed_digest(profile_key_for(a.profile_dir / "state.json"),
                                 lv::view(std::string_view("profile folder key")));
  if (auto it = record.find(folder); it != record.end() && it->second == tag) return;
  std::erase_if(record, [&](const auto& e) { return e.first.starts_with(folder); });
  record.insert_or_assign(folder, tag);
}

// Whether the record says the file holds what `digest` stands for.
bool still_written(const WrittenFiles* record, const fs::path& path, const Key32& digest) {
  if (!record) return false;
  auto it = record->find(path.string());
  std::error_code ec;
  return it != record->end() && it->second == digest && fs::exists(path, ec);
}

// Files of one folder written together (see persist_mls_files): each one's
// sibling is written and handed to the disk, the next made meanwhile, then
// each is waited for and renamed in turn, and the folder is flushed once
// after the last. What the record is to say of each once it is in place.
struct FileGroup {
  struct File {
    lv::PendingReplacement pending;
    fs::path path;
    std::string name;
    std::optional<Key32> digest;
  };
  std::vector<File> files;
};

// Replaces one file from `parts`, or, given a group, starts it there.
lv::Status replace_profile_file(const fs::path& path, const char* name,
                                std::span<const lv::ByteView> parts, FileGroup* group,
                                std::optional<Key32> digest) {
  if (!group) return encrypt_profile_file(path, parts);
  FileGroup::File file{{}, path, name, digest};
  LV_CHECK(start_encrypting_profile_file(path, parts, file.pending));
  group->files.push_back(std::move(file));
  return {};
}

// Writes the file from `parts` and keeps `digest` as what it now holds.
lv::Status write_parts(WrittenFiles* record, const fs::path& path, const char* name,
                       std::span<const lv::ByteView> parts, const Key32& digest,
                       FileGroup* group = nullptr) {
  if (record) record->erase(path.string());
  LV_CHECK_CTX("couldn't write " + std::string(name),
               replace_profile_file(path, name, parts, group, digest));
  if (record && !group) record->insert_or_assign(path.string(), digest);
  return {};
}

// Puts a group's files in place in their order, up to the first that fails
// (the others are dropped, their old content kept), and flushes the folder
// once for those renamed. Should the flush fail, the record forgets them
// (their names may not be on disk), so that the next save writes them again.
lv::Status finish_group(WrittenFiles* record, FileGroup& group) {
  lv::Status finished;
  size_t renamed = 0;
  for (FileGroup::File& file : group.files) {
    finished = lv::finish_replacing(file.pending, lv::FolderSync::by_caller)
                   .wrap("couldn't write " + file.name);
    if (!finished.ok()) break;
    ++renamed;
    if (record && file.digest) record->insert_or_assign(file.path.string(), *file.digest);
  }
  if (renamed > 0) {
    lv::Status synced = lv::sync_folder(group.files.front().path);
    if (!synced.ok()) {
      std::string names;
      for (size_t i = 0; i < renamed; ++i) {
        if (record) record->erase(group.files[i].path.string());
        names += (i ? " and " : "") + group.files[i].name;
      }
      if (finished.ok()) finished = std::move(synced).wrap("couldn't write " + names);
    }
  }
  group.files.clear();  // drops what wasn't finished
  return finished;
}

// Writes one profile file, unless it is still in place and its content,
// under the folder's key as it is now, is what the record says was last
// written there. Errors name the file.
lv::Status write_profile_file(const AccountState& a, WrittenFiles* record, const char* name,
                              lv::ByteView content, FileGroup* group = nullptr) {
  const fs::path path = a.profile_dir / name;
  const std::span<const lv::ByteView> parts(&content, 1);
  if (!record)
    return replace_profile_file(path, name, parts, group, std::nullopt)
        .wrap("couldn't write " + std::string(name));
  const Key32 digest = keyed_digest(profile_key_for(path), content);
  if (still_written(record, path, digest)) return {};
  return write_parts(record, path, name, parts, digest, group);
}

// Writes one profile file from `buffer`, filled by `fill`; a buffer grown
// past 256 MiB is let go rather than kept.
template <class Fill>
lv::Status write_buffered_file(const AccountState& a, WrittenFiles* record, const char* name,
                               lv::Bytes& buffer, Fill fill, FileGroup* group) {
  buffer.clear();
  LV_CHECK(fill(buffer));
  lv::Status written = write_profile_file(a, record, name, lv::view(buffer), group);
  if (buffer.capacity() > (size_t{256} << 20)) lv::Bytes().swap(buffer);
  return written;
}

bool ascii_ids(const ChatMap& chats) {
  for (const auto& [id, chat] : chats)
    for (unsigned char ch : id)
      if (ch >= 0x80) return false;
  return true;
}

// Brings each chat's saved record up to date: the chats marked since the
// last finished save (and those without one) are serialised again, and
// when any record differs, or a chat came or went, the chats get a new
// version. A finished save clears the marks.
lv::Status refresh_chat_records(const ChatMap& chats, bool finished) {
  bool changed = chats.take_members_changed();
  thread_local lv::Bytes fresh;
  lv::Status status;
  for (const auto& [id, chat] : chats) {
    const SavedRecord& saved = chat.saved;
    if (!saved.touched && !saved.empty()) continue;
    fresh.clear();
    append_json_string(id, fresh);
    fresh.push_back(':');
    status = append_chat_record(chat, fresh);
    if (!status.ok()) break;
    if (!saved.text || fresh != *saved.text) {
      // Kept until the chat changes: a copy without the slack of the
      // buffer's growth, the buffer kept for the next chat.
      saved.text = std::make_shared<const lv::Bytes>(fresh.begin(), fresh.end());
      changed = true;
    }
    if (finished) saved.touched = false;
  }
  if (fresh.capacity() > (size_t{64} << 20)) lv::Bytes().swap(fresh);
  // A chat that can't be written keeps its mark: the next save tries again.
  if (changed || !status.ok()) chats.written_version() = fresh_version();
  return status;
}

// "chats.json": the saved records joined into the file's object, each chat
// serialised again only when it changed (see refresh_chat_records). Byte
// order is the canonical member order only for ASCII ids (all ids this
// program makes); anything else takes the general writer every time.
lv::Status write_chats_file(const AccountState& a, const SaveRun& run, FileGroup* group) {
  if (!run.record || !ascii_ids(a.chats)) {
    thread_local lv::Bytes buffer;
    return write_buffered_file(
        a, run.record, "chats.json", buffer,
        [&](lv::Bytes& out) { return append_chats_file(a.chats, out); }, group);
  }
  LV_CHECK_CTX("couldn't write chats.json", refresh_chat_records(a.chats, run.finished));
  const fs::path path = a.profile_dir / "chats.json";
  const Key32 digest = keyed_digest(
      profile_key_for(path), lv::view(version_label("chats.json", a.chats.written_version())));
  if (still_written(run.record, path, digest)) return {};
  static constexpr uint8_t kOpen = '{', kComma = ',', kClose = '}';
  thread_local std::vector<lv::ByteView> parts;
  parts.clear();
  parts.emplace_back(&kOpen, 1);
  for (const auto& [id, chat] : a.chats) {
    if (parts.size() > 1) parts.emplace_back(&kComma, 1);
    parts.push_back(lv::view(*chat.saved.text));
  }
  parts.emplace_back(&kClose, 1);
  return write_parts(run.record, path, "chats.json", parts, digest, group);
}

// "log.json": written again only when the originals were handed out for
// change since the last finished save (and then only when the content
// differs from what was written).
lv::Status write_log_file(const AccountState& a, const SaveRun& run, FileGroup* group) {
  const fs::path path = a.profile_dir / "log.json";
  std::error_code ec;
  if (run.record && !a.signed_originals.touched() && run.record->contains(path.string()) &&
      fs::exists(path, ec))
    return {};
  thread_local lv::Bytes buffer;
  LV_CHECK(write_buffered_file(
      a, run.record, "log.json", buffer,
      [&](lv::Bytes& out) { return append_log_file(a.signed_originals.entries(), out); }, group));
  if (run.finished) a.signed_originals.settle();
  return {};
}

// "mls.json": the storage's stamp tells whether anything in it changed
// since it was last written.
lv::Status write_mls_file(const AccountState& a, const SaveRun& run) {
  const fs::path path = a.profile_dir / "mls.json";
  const uint64_t stamp = a.mls_identity.storage->stamp();
  const Key32 digest =
      keyed_digest(profile_key_for(path), lv::view(version_label("mls.json", stamp)));
  if (still_written(run.record, path, digest)) return {};
  lv::Secret dump = dump_mls_state(*a.mls_identity.storage);
  const lv::ByteView content = lv::view(dump);
  return write_parts(run.record, path, "mls.json", std::span<const lv::ByteView>(&content, 1),
                     digest);
}

lv::Status persist_mls_files(const AccountState& a, const SaveRun& run) {
  // The keys a message or commit used up must be on disk before it leaves:
  // a crash after the send would otherwise reuse them on the next start.
  if (a.profile_dir.empty()) return {};
  if (run.record) check_folder_key(a, *run.record);
  // The chats and their log go first (each only when it changed): a save cut
  // short after them leaves the received messages stored and their keys
  // unused, so the copies the homeserver delivers again are dropped as
  // duplicates. The other way round the keys would be spent and the messages
  // lost, which a send in the middle of a sync pass (after its items were
  // applied, before its save) would otherwise risk.
  // The two are written as one group (FileGroup): the disk writes the log
  // out while the chats' pages are still going, they are renamed in this
  // order, and the folder is flushed once after both, before "mls.json" is
  // replaced: that order is all the above needs. Each one's content is on
  // disk before its rename, so after a crash each name holds its old or its
  // new content, whole; which of the two renames reaches the disk first
  // matters to nothing: a message without its log entry is what a crash
  // between the two writes always could leave, and a log entry without its
  // message is dropped as a duplicate when the message comes again (or, for
  // a sent message, is the record of one that was delivered).
  FileGroup group;
  lv::Status written = write_chats_file(a, run, &group);
  if (written.ok()) written = write_log_file(a, run, &group);
  lv::Status finished = finish_group(run.record, group);
  LV_CHECK(std::move(written));
  LV_CHECK(std::move(finished));
  return write_mls_file(a, run);
}

lv::Status save_profile_files(const AccountState& a, const SaveRun& run) {
  const fs::path& dir = a.profile_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lv::Error::tagged(kIoError, ec.message(), ec).wrap("create " + dir.string());
  JsonValue state = LV_TRY(profile_state_json(a));
  // It holds the device seed, the token and the account key and link secret.
  WipeJsonOnExit wipe_state{state};

  LV_CHECK(persist_mls_files(a, run));
  {
    lv::Bytes b = LV_TRY(chains_file_bytes(a.known_accounts));
    LV_CHECK(write_profile_file(a, run.record, "chains.json", lv::view(b)));
  }
  {
    lv::Bytes b = LV_TRY(profiles_file_bytes(a.profiles));
    LV_CHECK(write_profile_file(a, run.record, "profiles.json", lv::view(b)));
  }
  lv::Bytes b = LV_TRY(canonical_bytes(state));
  lv::Status written = write_profile_file(a, run.record, "state.json", lv::view(b));
  lv::wipe(b.data(), b.size());
  return written;
}

}  // namespace

lv::Status persist_mls_state(AccountState& a) {
  return persist_mls_files(a, {&a.runtime.written_files, false});
}
lv::Status persist_mls_state(const AccountState& a) {
  return persist_mls_files(a, {nullptr, false});
}

lv::Status save_profile_state(AccountState& a) {
  return save_profile_files(a, {&a.runtime.written_files, false});
}
lv::Status save_profile_state(const AccountState& a) {
  return save_profile_files(a, {nullptr, false});
}

lv::Status save_before_request(AccountState& account) { return save_profile_state(account); }

lv::Status save_finished_work(AccountState& a) {
  return save_profile_files(a, {&a.runtime.written_files, true});
}

lv::Status remove_profile_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return lv::Error::tagged(kIoError, ec.message(), ec);
  return {};
}

const std::vector<std::string>& profile_file_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* file : {"state.json", "mls.json", "chats.json", "history.json", "chains.json",
                             "profiles.json", "log.json", "drafts.json", "link.json"}) {
      out.push_back(file);
      out.push_back(profile_temp_path(file).string());
    }
    return out;
  }();
  return names;
}

// ---- Drafts

std::optional<nlohmann::json> parse_drafts_file(lv::ByteView bytes) {
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

nlohmann::json read_drafts(const fs::path& dir) {
  auto bytes = decrypt_profile_file(dir / "drafts.json");
  if (!bytes.ok()) return nlohmann::json::object();
  auto j = parse_drafts_file(lv::view(*bytes));
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

lv::Status set_draft(const fs::path& dir, const std::string& chat, std::string_view text) {
  // A file that exists but can't be opened (say, sealed under another key) is
  // left alone rather than replaced by this one draft.
  auto bytes = decrypt_profile_file(dir / "drafts.json");
  if (!bytes.ok() && !lorvane::is_not_found(bytes.error()))
    return std::move(bytes).error().wrap("drafts");
  nlohmann::json drafts = nlohmann::json::object();
  if (bytes.ok()) {
    auto j = parse_drafts_file(lv::view(*bytes));
    if (j && j->is_object()) drafts = std::move(*j);
  }
  if (is_blank(text)) {
    drafts.erase(chat);
  } else {
    drafts[chat] = truncate_chars(text, kMaxDraftChars);
  }
  std::string out = drafts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return encrypt_profile_file(dir / "drafts.json", lv::view(out));
}

}  // namespace lorvane
