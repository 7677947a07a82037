/*
 * Reads and writes the record a group carries in its MLS context, and loads, changes and stores
 * the group around it. The record's bytes are parsed strictly and written in one fixed form, so
 * two records can be compared by their bytes. Functions that change a group load it from storage
 * by id, work on that loaded copy and save it again, so nothing lasts until store_mls_group
 * succeeds. The tagged errors let callers tell a broken rule from a check that has to wait.
 */
#include "client/group_state.h"

#include <array>
#include <string_view>

#include "api.h"
#include "client/membership.h"
#include "mls/extensions.h"
#include "mls/key_package.h"
#include "mls/storage.h"

namespace lorvane {

// ---- Errors

lv::Error rule_broken(std::string text) {
  // The payload is copied before text is moved into the error; error_debug_form reads it back as
  // the bare text.
  std::string payload = text;
  return lv::Error::tagged(kRuleBroken, std::move(text), std::move(payload));
}

lv::Error undecided(std::string text) {
  std::string payload = text;
  return lv::Error::tagged(kUndecided, std::move(text), std::move(payload));
}

// Takes over the text alone. The cause's own kind is lost, so a caller testing kinds sees
// Undecided whatever failed underneath.
lv::Error undecided(const lv::Error& failure) { return undecided(failure.text()); }

std::string error_debug_form(const lv::Error& e) {
  if (e.is(kNotForThisDevice)) return kNotForThisDevice;
  if (e.is(kRuleBroken) || e.is(kUndecided)) {
    // An error without a string payload still prints, with its root message in place of the
    // payload.
    const std::string* text = e.payload<std::string>();
    return e.kind() + "(" + (text ? *text : e.root()) + ")";
  }
  return e.text();
}

// ---- The group record

namespace {

// The map iterates in key order, so equal maps give the same bytes in whatever order their entries
// were added.
JsonValue epoch_map(const std::map<std::string, uint64_t>& m) {
  JsonValue out = JsonValue::map();
  for (const auto& [k, v] : m) out.push_member(k, json_uint(v));
  return out;
}

// "since" and "used": absent is empty; an object of non-negative integers.
lv::Result<std::map<std::string, uint64_t>> read_epoch_map(const JsonValue& obj,
                                                           std::string_view name) {
  std::map<std::string, uint64_t> out;
  const JsonValue* v = json_get(obj, name);
  if (!v) return out;
  const JsonMap* m = v->if_map();
  if (!m) return lv::err("gostavel_group " + std::string(name) + " isn't a map");
  for (const JsonMember& member : *m) {
    const int64_t* n = member.value.if_integer();
    if (!n) return lv::err("gostavel_group " + std::string(name) + " is malformed");
    // Checked before the cast, which would turn -1 into 18446744073709551615 and make it the
    // latest epoch of all.
    if (*n < 0) return lv::err("number too small to fit in target type");
    out[member.key] = static_cast<uint64_t>(*n);
  }
  return out;
}

}  // namespace

lv::Result<lv::Bytes> write_group_extension(const GroupExtension& ext) {
  JsonArray admins;
  admins.reserve(ext.admins.size());
  for (const std::string& a : ext.admins) admins.push_back(JsonValue::text(a));
  JsonValue obj = json_object({{"kind", JsonValue::text(ext.kind)},
                               {"hub", JsonValue::text(ext.hub)},
                               {"admins", JsonValue::array(std::move(admins))},
                               {"since", epoch_map(ext.since)}});
  // Optional members are left out when there's nothing to write, so a record has one byte form;
  // same_group_extension depends on that.
  if (ext.replaces) obj.push_member("replaces", json_bytes32(*ext.replaces));
  if (!ext.used.empty()) obj.push_member("used", epoch_map(ext.used));
  if (ext.approval) obj.push_member("approval", clone_json_value(*ext.approval));
  lv::Bytes out;
  LV_CHECK(write_json(obj, out));
  return out;
}

lv::Result<GroupExtension> read_group_extension(lv::ByteView bytes) {
  JsonValue doc = LV_TRY(parse_json_bytes(bytes));
  const JsonMap* members = doc.if_map();
  if (!members) return lv::err("gostavel_group isn't an object");
  // A member outside this list refuses the whole record. Skipping it instead would lose it without
  // a word the next time the record is written from a GroupExtension.
  static constexpr std::array<std::string_view, 7> kAllowed = {
      "hub", "kind", "used", "since", "admins", "replaces", "approval"};
  for (const JsonMember& m : *members) {
    bool known = false;
    for (std::string_view a : kAllowed) known = known || m.key == a;
    if (!known)
      return lv::err("gostavel_group has an unexpected member " +
                     json_debug(JsonValue::text(m.key)));
  }
  GroupExtension ext;
  // An empty list reads fine here; whether a group may be without admins is decided by
  // check_commit_rules.
  const JsonArray* admins = LV_TRY(json_get_array(doc, "admins"));
  for (const JsonValue& a : *admins) {
    if (!a.is_text()) return lv::err("admins holds a non-identifier");
    ext.admins.push_back(a.as_text());
  }
  if (const JsonValue* r = json_get(doc, "replaces")) {
    auto b = json_bytes(*r);
    // A value that isn't bytes and bytes that don't make a Key32 both end up as no id, with the
    // same error.
    std::optional<Key32> id = b ? bytes_to_key32(std::move(*b)) : std::nullopt;
    if (!id) return lv::err("replaces isn't a group ID");
    ext.replaces = *id;
  }
  ext.kind = LV_TRY(json_get_text(doc, "kind"));
  ext.hub = LV_TRY(json_get_text(doc, "hub"));
  ext.since = LV_TRY(read_epoch_map(doc, "since"));
  ext.used = LV_TRY(read_epoch_map(doc, "used"));
  if (const JsonValue* a = json_get(doc, "approval")) ext.approval = clone_json_value(*a);
  return ext;
}

// A record that can't be written equals nothing, not even itself, so commit_own_change and
// apply_commit then take it as changed.
bool same_group_extension(const GroupExtension& a, const GroupExtension& b) {
  auto x = write_group_extension(a);
  auto y = write_group_extension(b);
  return x && y && *x == *y;
}

// ---- Loading

lv::Result<GroupExtension> group_extension_in(const mls::Extensions& extensions) {
  const mls::Extension* ext = mls::find_extension(extensions, kGroupExtensionType);
  if (!ext) return lv::err("group has no gostavel_group extension");
  return read_group_extension(lv::view(ext->extension_data));
}

lv::Result<GroupExtension> group_extension_of(const mls::Group& group) {
  return group_extension_in(group.context().extensions);
}

lv::Result<GroupExtension> load_group_extension(const MlsStorage& storage, lv::ByteView group_id) {
  mls::Group g = LV_TRY(load_mls_group(storage, group_id));
  return group_extension_of(g);
}

// The whole save runs inside the storage's write call, and its status comes back through it.
lv::Status store_mls_group(MlsStorage& storage, mls::Group& group) {
  return storage.write([&](mls::Storage& s) { return mls::save_group(s, group); });
}

// ---- Members and queued proposals

std::optional<MemberDevice> member_at_leaf(const std::vector<mls::Member>& members, uint32_t leaf) {
  for (const mls::Member& m : members) {
    // Blank leaves make gaps in the tree, so a leaf index isn't a position in this list and has to
    // be searched for.
    if (m.index.value != leaf) continue;
    auto d = parse_member_credential(m);
    if (!d) return std::nullopt;
    return std::move(*d);
  }
  return std::nullopt;
}

lv::Result<std::vector<QueuedRemoval>> queued_remove_proposals(const MlsStorage& storage,
                                                               lv::ByteView group_id) {
  mls::Group g = LV_TRY(load_mls_group(storage, group_id));
  // Both leaves of a proposal, the removed one and the sender's, are looked up in this one list,
  // so the names belong to the epoch the proposals are queued in.
  std::vector<mls::Member> members = g.members();
  std::vector<QueuedRemoval> out;
  for (const mls::StoredProposal& sp : g.proposal_store()) {
    const auto* rm = sp.proposal.get_if<mls::Remove>();
    const auto* sender = sp.sender.get_if<mls::MemberSender>();
    if (!rm || !sender) continue;
    auto removed = member_at_leaf(members, rm->removed.value);
    auto by = member_at_leaf(members, sender->leaf_index.value);
    if (!removed || !by) continue;
    out.push_back({removed->account_id, by->account_id, removed->device_key});
  }
  return out;
}

// ---- Claimed key packages

lv::Result<ClaimedKeyPackage> read_claimed_key_package(lv::ByteView bytes) {
  ClaimedKeyPackage out;
  // The package has to parse and pass its checks before the credential in its leaf is read, so a
  // bad package reports its own error and not one about the credential.
  out.key_package = LV_TRY(parse_claimed_key_package(bytes));
  out.member = LV_TRY(parse_member_credential(out.key_package.leaf_node.credential));
  return out;
}

// ---- The pending commit

lv::Status merge_pending_commit(MlsStorage& storage, lv::ByteView group_id) {
  mls::Group g = LV_TRY(load_mls_group(storage, group_id));
  // Nothing pending counts as success, so calling this again after a merge changes nothing and
  // doesn't move the group a second epoch on.
  if (!g.pending_commit()) return {};
  // The merge works on the loaded copy. Until the store below succeeds, the stored group hasn't
  // moved on.
  auto merged = g.merge_pending_commit();
  if (!merged) return merge_error(std::move(merged).error());
  auto saved = store_mls_group(storage, g);
  if (!saved) return merge_error(std::move(saved).error());
  return {};
}

lv::Status clear_pending_commit(MlsStorage& storage, lv::ByteView group_id) {
  mls::Group g = LV_TRY(load_mls_group(storage, group_id));
  if (!g.pending_commit()) return {};
  // As with the merge, the pending commit is gone for later loads only once the group is stored
  // again.
  g.clear_pending_commit();
  auto saved = store_mls_group(storage, g);
  if (!saved) return std::move(saved).error().wrap("clear");
  return {};
}

}  // namespace lorvane
