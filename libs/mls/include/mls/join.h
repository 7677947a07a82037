// Joining a group from a Welcome (RFC 9420 section 12.4.3.1). The Welcome is
// decrypted and checked into a StagedWelcome that the caller inspects before
// keeping its group; nothing is stored until then.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "mls/group.h"
#include "mls/key_package.h"

namespace mls {

// The tag of the error returned when no key package of the caller matches.
inline constexpr const char* kNoMatchingKeyPackage = "mls.no_matching_key_package";
// The tag of the error that refuses a Welcome to a group the joiner holds.
inline constexpr const char* kGroupHeld = "mls.group_held";

using KeyPackageLookup = std::function<std::optional<KeyPackageBundle>(const Bytes& ref)>;

struct StagedWelcome {
  GroupInfo group_info;
  LeafIndex signer;
  LeafIndex own_leaf;
  std::vector<Member> members;
  Extensions group_extensions;
  Bytes key_package_ref;
  bool last_resort = false;
  std::shared_ptr<const Group> group;
};

struct JoinOptions {
  const PskLookup* psks = nullptr;
  // The tree when the GroupInfo carries none.
  std::optional<std::vector<std::optional<Node>>> ratchet_tree;
  GroupPolicy policy;
  // Whether the joiner holds a group of this id already. A group id names
  // one group (section 12.4.3.1), so such a Welcome is refused with the tag
  // kGroupHeld: a Welcome never takes the place of a live group, nor sets
  // one back an epoch. The overload on a Storage asks the storage.
  std::function<bool(const Bytes& group_id)> holds_group;
};

// `welcome` is an MLSMessage holding a Welcome (or a bare Welcome).
lv::Result<StagedWelcome> stage_welcome(ByteView welcome, const KeyPackageLookup& key_packages,
                                        ByteView signature_private_key,
                                        const JoinOptions& options = {});

}  // namespace mls
