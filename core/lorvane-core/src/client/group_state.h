// A group's stored MLS state as the group logic reads and changes it: the
// group's own record in its group context ("gostavel_group", extension
// 0xF0A1), loading a group and its record by id, the queued Remove
// proposals, claimed key packages, and merging or dropping the pending
// commit. Also the two error kinds the group rules report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls.h"
#include "mls/group.h"
#include "mls/nodes.h"

namespace lorvane {

// ---- Errors the callers tell apart by kind (lv::Error::is)

inline constexpr const char* kRuleBroken = "RuleBroken";
inline constexpr const char* kUndecided = "Undecided";

// A broken group rule; the display text is the rule.
lv::Error rule_broken(std::string text);
// A check that can't be made yet (an account's chain or homeserver can't be
// reached); the text is the failure with its whole context chain.
lv::Error undecided(std::string text);
lv::Error undecided(const lv::Error& failure);
inline bool is_rule_broken(const lv::Error& e) { return e.is(kRuleBroken); }
inline bool is_undecided(const lv::Error& e) { return e.is(kUndecided); }
// Debug form of the tagged errors: "RuleBroken(text)", "Undecided(text)",
// "NotForThisDevice"; other errors as their text.
std::string error_debug_form(const lv::Error& e);

// A Welcome's group at this epoch or later, and a commit leading there, are
// refused on arrival, so that epochs (and epoch + 1 in records) always fit
// the JSON writer's integer range.
inline constexpr uint64_t kMaxGroupEpoch = uint64_t{1} << 52;

// ---- The group record

struct GroupExtension {
  std::string kind;  // "direct" or "group"
  std::string hub;
  std::vector<std::string> admins;
  std::optional<Key32> replaces;
  std::optional<JsonValue> approval;
  std::map<std::string, uint64_t> since;
  std::map<std::string, uint64_t> used;
  friend bool operator==(const GroupExtension&, const GroupExtension&) = default;
};

// The canonical JSON text: "kind", "hub", "admins", "since" always;
// "replaces" and "approval" when present; "used" when not empty. Fails only
// for an integer beyond the writer's range.
lv::Result<lv::Bytes> write_group_extension(const GroupExtension& ext);
// The record from its bytes, or the first failing check's error.
lv::Result<GroupExtension> read_group_extension(lv::ByteView bytes);
// Both write the same bytes.
bool same_group_extension(const GroupExtension& a, const GroupExtension& b);

// ---- Loading

// The record of the group's context: "group has no gostavel_group
// extension", or read_group_extension's error.
lv::Result<GroupExtension> load_group_extension(const MlsStorage& storage, lv::ByteView group_id);
lv::Result<GroupExtension> group_extension_of(const mls::Group& group);
lv::Result<GroupExtension> group_extension_in(const mls::Extensions& extensions);

// Writes the group back to the storage under its write lock.
lv::Status store_mls_group(MlsStorage& storage, mls::Group& group);

// ---- Members and queued proposals

// The member at a leaf index, or none for a blank or missing leaf or a
// credential that doesn't read.
std::optional<MemberDevice> member_at_leaf(const std::vector<mls::Member>& members, uint32_t leaf);

struct QueuedRemoval {
  std::string removed;  // the removed member's account id
  std::string by;       // the proposing member's account id
  Key32 device_key{};   // the removed member's device key
  friend bool operator==(const QueuedRemoval&, const QueuedRemoval&) = default;
};
// The standalone Remove proposals of members in the group's proposal store,
// in store order; a proposal whose leaves don't resolve is left out.
lv::Result<std::vector<QueuedRemoval>> queued_remove_proposals(const MlsStorage& storage,
                                                               lv::ByteView group_id);

// ---- Claimed key packages

struct ClaimedKeyPackage {
  mls::KeyPackage key_package;
  MemberDevice member;
};
// Exactly one TLS KeyPackage (the decoder's error otherwise), valid for MLS
// 1.0 ("key package invalid: {}"), naming its member by its credential.
lv::Result<ClaimedKeyPackage> read_claimed_key_package(lv::ByteView bytes);

// ---- The pending commit

// Merges the group's pending commit (one epoch on) and stores it; no pending
// commit is no change. "merge: {}" for a refusal (also when the commit
// removes this device).
lv::Status merge_pending_commit(MlsStorage& storage, lv::ByteView group_id);
// Drops the pending commit and stores the group; "clear: {}" on failure.
lv::Status clear_pending_commit(MlsStorage& storage, lv::ByteView group_id);

}  // namespace lorvane
