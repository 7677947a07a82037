/*
 * Validates an account's chain of signed entries by replaying it from the first. Each entry is
 * opened, checked against the state its predecessor left, and its operations are applied to a copy
 * of that state, which the next entry is then judged by. The genesis entry has no predecessor, so
 * it has to name its own signer as a device and set up home, handle and recovery. The first entry
 * that fails ends the run with its error, and no partial chain is returned.
 */
#include "identity.h"

#include <cstring>

#include "lv/crypto.h"

namespace lorvane {
namespace {

constexpr std::string_view kEntryType = "chain-entry";

lv::Error not_continued(uint64_t n) {
  return lv::err("entry " + std::to_string(n) + " doesn't continue the chain");
}

Key32 sha256_key(const Key32& key) {
  lv::Bytes h = lv::sha256(key);
  Key32 out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

bool is_zero(const Key32& k) {
  for (uint8_t b : k)
    if (b) return false;
  return true;
}

// A 32-byte member: "missing byte field {}" when absent or not bytes, then
// `size_error` for another length.
lv::Result<Key32> read_key32(const JsonValue& op, std::string_view name, const char* size_error) {
  lv::Bytes bytes = LV_TRY(json_get_bytes(op, name));
  auto key = bytes_to_key32(std::move(bytes));
  if (!key) return lv::err(size_error);
  return *key;
}

// An optional text member: absent or of another kind reads as empty.
std::string optional_text(const JsonValue& op, std::string_view name) {
  const JsonValue* v = json_get(op, name);
  return v && v->if_text() ? *v->if_text() : std::string();
}

// Changes the state in place, so a failing operation leaves the earlier ones applied; both steps
// below pass a state of their own that is dropped on error.
lv::Status apply_op(ChainState& state, const JsonValue& op) {
  std::string name = LV_TRY(json_get_text(op, "op"));
  if (name == "add-device") {
    LV_CHECK(check_json_members(op, {"op", "key", "name"}));
    Key32 key = LV_TRY(read_key32(op, "key", "key size"));
    // Adding a key that is already current only replaces its name.
    state.devices[key] = optional_text(op, "name");
  } else if (name == "remove-device") {
    LV_CHECK(check_json_members(op, {"op", "key"}));
    Key32 key = LV_TRY(read_key32(op, "key", "key size"));
    if (state.devices.erase(key) == 0)
      return lv::err("remove-device of a device that isn't current");
  } else if (name == "set-home") {
    LV_CHECK(check_json_members(op, {"op", "home"}));
    state.home = LV_TRY(json_get_text(op, "home"));
  } else if (name == "set-handle") {
    LV_CHECK(check_json_members(op, {"op", "handle"}));
    // Without a handle member this clears the handle; only the genesis step insists on one.
    state.handle = optional_text(op, "handle");
  } else if (name == "set-recovery") {
    LV_CHECK(check_json_members(op, {"op", "next"}));
    state.commitment = LV_TRY(read_key32(op, "next", "commitment size"));
  } else {
    return lv::err("unknown op " + name);
  }
  return {};
}

struct Entry {
  Key32 signer;
  JsonValue body;
};

// Signature and body: the checks every entry starts with.
lv::Result<Entry> open_entry(const SignedEnvelope& e) {
  // The signature is checked against the key the envelope itself carries, which proves who signed
  // but not that they may. The steps below decide that.
  if (!e.k) return lv::err("signed: k isn't a public key");
  LV_CHECK(verify_signed(e, kEntryType, *e.k));
  JsonValue body = LV_TRY(parse_json_bytes(e.b));
  return Entry{*e.k, std::move(body)};
}

lv::Result<ChainStep> genesis_step(const SignedEnvelope& e) {
  Entry entry = LV_TRY(open_entry(e));
  const char* bad_genesis = "genesis must have seq 0 and no id or prev";
  uint64_t seq = LV_TRY(json_get_uint(entry.body, "seq"));
  if (seq != 0) return lv::err(bad_genesis);
  if (json_get(entry.body, "id") || json_get(entry.body, "prev")) return lv::err(bad_genesis);

  ChainState state;
  // The id is derived from the whole signed envelope, which is why the body can't contain it.
  state.id = account_id_for(lv::view(envelope_json_text(e)));
  LV_CHECK(apply_chain_ops(state, entry.body));
  // Checked after the operations, since the signer becomes a device only through them.
  if (!state.devices.count(entry.signer))
    return lv::err("genesis must be signed by the device it adds");
  if (state.home.empty() || state.handle.empty() || is_zero(state.commitment))
    return lv::err("genesis needs set-home, set-handle, and set-recovery");
  state.hash = hash_envelope(e);
  state.ts = LV_TRY(json_get_uint(entry.body, "ts"));
  state.seq = 0;
  return ChainStep{std::move(state), entry.signer, false};
}

lv::Result<ChainStep> next_step(const ChainState& prev, const SignedEnvelope& e) {
  // The chain is at most as long as memory allows, far below 2^64 entries.
  uint64_t n = prev.seq + 1;
  Entry entry = LV_TRY(open_entry(e));
  const JsonValue& body = entry.body;

  std::string id = LV_TRY(json_get_text(body, "id"));
  if (id != prev.id) return not_continued(n);
  uint64_t seq = LV_TRY(json_get_uint(body, "seq"));
  if (seq != n) return not_continued(n);
  lv::Bytes link = LV_TRY(json_get_bytes(body, "prev"));
  // The sizes must agree first, or the comparison could read past the stored hash.
  if (link.size() != prev.hash.size() ||
      std::memcmp(link.data(), prev.hash.data(), link.size()) != 0)
    return not_continued(n);
  uint64_t ts = LV_TRY(json_get_uint(body, "ts"));
  // Equal times are accepted.
  if (ts < prev.ts) return lv::err("ts goes backwards");

  // The commitment is the SHA-256 of the recovery public key, so that key first shows when it
  // signs.
  bool recovery_signed = sha256_key(entry.signer) == prev.commitment;
  // Looks at the devices before this entry: a new device can't sign its own addition, but a
  // current one can sign its own removal.
  if (!recovery_signed && !prev.devices.count(entry.signer))
    return lv::err("entry " + std::to_string(n) + " signed by an unauthorized key");

  ChainState state = prev;
  LV_CHECK(apply_chain_ops(state, body));
  // Compares the end result, so a set-recovery that repeats the current commitment counts as no
  // move.
  bool moved = state.commitment != prev.commitment;
  if (moved && !recovery_signed) return lv::err("set-recovery must be signed by the recovery key");
  if (!moved && recovery_signed)
    return lv::err("a recovery-signed entry must commit to the next recovery key");
  if (moved && state.recovery_uses < UINT32_MAX) ++state.recovery_uses;
  // Checked after all operations, so one entry may remove the last device and add another, in
  // either order.
  if (state.devices.empty()) return lv::err("no devices left");

  state.seq = n;
  state.hash = hash_envelope(e);
  state.ts = ts;
  return ChainStep{std::move(state), entry.signer, recovery_signed};
}

}  // namespace

lv::Status apply_chain_ops(ChainState& state, const JsonValue& body) {
  LV_CHECK(check_json_members(body, {"id", "seq", "prev", "ts", "ops"}));
  const JsonArray* ops = LV_TRY(json_get_array(body, "ops"));
  // Operations take effect in array order, each seeing the result of those before it.
  for (const JsonValue& op : *ops) LV_CHECK(apply_op(state, op));
  return {};
}

lv::Result<std::vector<ChainStep>> validate_steps(std::span<const SignedEnvelope> entries) {
  if (entries.empty()) return lv::err("empty chain");
  std::vector<ChainStep> steps;
  steps.reserve(entries.size());
  steps.push_back(LV_TRY(genesis_step(entries[0])));
  for (size_t i = 1; i < entries.size(); ++i)
    steps.push_back(LV_TRY(next_step(steps.back().state, entries[i])));
  return steps;
}

lv::Result<ChainState> validate_chain(std::span<const SignedEnvelope> entries) {
  std::vector<ChainStep> steps = LV_TRY(validate_steps(entries));
  // There is a last step, since an empty chain was refused above.
  return std::move(steps.back().state);
}

// The first map wins when both have the key. A device added without a name gives an empty string,
// not nullopt.
std::optional<std::string> device_name_of(const DeviceMap& first, const DeviceMap& second,
                                          const Key32& key) {
  if (auto it = first.find(key); it != first.end()) return it->second;
  if (auto it = second.find(key); it != second.end()) return it->second;
  return std::nullopt;
}

std::string_view default_device_name() { return "a device"; }

}  // namespace lorvane
