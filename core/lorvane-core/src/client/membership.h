// MLS membership as this device takes part in it: creating groups with
// their group record, processing every message for a group under the
// protocol's message policy, joining from Welcomes, and building the commits
// of device changes (kept pending until the hub accepts them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/group_state.h"
#include "identity.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls.h"
#include "mls/group.h"
#include "signed.h"

namespace lorvane {

struct AccountState;  // client/mod.h

// ---- Creating groups

// RequiredCapabilities naming 0xF0A1, then 0xF0A1 with the record;
// "gostavel_group extension: {}" when the library refuses the list.
lv::Result<mls::Extensions> group_context_extensions(const GroupExtension& ext);
// Creates the group (this device its only member) in the storage and returns
// the epoch-0 hub public key. "create group: {}", "exporter: {}".
lv::Result<Key32> create_mls_group(const MlsIdentity& mls, lv::ByteView group_id,
                                   const GroupExtension& ext);

// ---- Processing messages

struct RemovedDevice {
  std::string account_id;
  Key32 device_key{};
  std::string by;  // who proposed the removal (the committer for its own)
  friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};

// A commit as the group rules see it.
struct CommitChange {
  lv::Bytes group;
  std::string committer;
  std::vector<MemberDevice> members_before;
  std::vector<MemberDevice> added;
  std::vector<RemovedDevice> removed;
  GroupExtension old_extension;
  GroupExtension new_extension;
  uint64_t epoch = 0;  // the epoch the commit was made in
  bool extension_changed = false;
  bool self_removed = false;
};

struct MlsOutcome {
  struct Application {
    lv::Bytes group;
    std::string from;
    Key32 device_key{};
    lv::Bytes plaintext;
  };
  struct Proposal {
    lv::Bytes group;
    std::string from;
    std::vector<MemberDevice> removed;  // exactly one
  };
  struct Commit {
    lv::Bytes group;
    CommitChange change;
    uint64_t epoch = 0;  // after the merge
  };
  std::variant<Application, Proposal, Commit> value;

  const Application* application() const { return std::get_if<Application>(&value); }
  const Proposal* proposal() const { return std::get_if<Proposal>(&value); }
  const Commit* commit() const { return std::get_if<Commit>(&value); }
};

// Decides on a staged commit before it is merged; an error refuses it and is
// returned unchanged by process_mls_message.
using CommitCheck = std::function<lv::Status(const CommitChange&)>;

// Sees an application message's plaintext with the device key its sender's
// credential names, before the MLS signature over it is checked (see
// mls::BeforeSignatureCheck): nothing in it is authentic yet.
using BeforeSenderCheck = std::function<void(const Key32& device_key, lv::ByteView plaintext)>;

// Decodes, decrypts and checks one MLSMessage against its group in the
// storage. A commit is handed to `check` (at most once) and merged only when
// it succeeds; a refused commit leaves the storage exactly as before.
lv::Result<MlsOutcome> process_mls_message(MlsStorage& storage, lv::ByteView message,
                                           const CommitCheck& check,
                                           const BeforeSenderCheck* before_check = nullptr);

// The member at a leaf of the tree before the message, with its credential
// bound to the leaf's signature key: "sender isn't in the group", the
// credential parser's errors, "credential device key doesn't match the
// leaf's signature key".
lv::Result<MemberDevice> check_sender_credential(const std::vector<mls::Member>& leaves,
                                                 uint32_t leaf);

// Commit checks for deliveries that must not hold a commit.
lv::Status expected_application_message_error(const CommitChange& change);
lv::Status expected_proposal_error(const CommitChange& change);

lv::Error process_error(lv::Error mls_error);       // "process: {}"
lv::Error merge_commit_error(lv::Error mls_error);  // "merge commit: {}"

// ---- Joining from Welcomes

inline constexpr const char* kNotForThisDevice = "NotForThisDevice";
// "a Welcome for another device": no key package of this device matches.
lv::Error not_for_this_device();
inline bool is_not_for_this_device(const lv::Error& e) { return e.is(kNotForThisDevice); }

// The account checks a Welcome needs, with the time they are made at.
struct WelcomeChecks {
  uint64_t now = 0;
  // Every validated chain step of the account (load_account_devices).
  std::function<lv::Result<std::vector<ChainStep>>(const std::string& account, uint64_t now)>
      account_devices;
  // Whether the key counts as a device of the account at the time.
  std::function<lv::Result<bool>(const std::string& account, const Key32& device, uint64_t t)>
      device_authorized_at;
  // The handle shown for an account in refusals.
  std::function<std::string(const std::string& account)> handle_for_account;
  // When set, the Welcome's signer must be this account (the delivery's
  // sender) ...
  std::optional<std::string> sender;
  // ... and, when this is set, must not be blocked by it.
  std::function<bool(const std::string& account)> blocked;
  // When set, the group id the delivery names: the Welcome must be for that
  // group.
  std::optional<lv::Bytes> group;
};

// Joins the group of one Welcome after the checks above; on a refusal after
// staging the storage is restored, so the key package stays usable. Fills
// `inviter` with the signer's account just before storing the group. A
// Welcome never takes over a group the storage holds already: group ids are
// known to every member, so any of them could otherwise reset the group.
lv::Result<lv::Bytes> handle_welcome(MlsStorage& storage, lv::ByteView message,
                                     const MlsIdentity& mls, const WelcomeChecks& checks,
                                     std::optional<std::string>& inviter);
// The account's own checks (chains through the homeserver, server_now) over
// `account`, which must outlive them. With `sender` (the delivery's sender)
// the signer's account must equal it and must not be blocked.
WelcomeChecks welcome_checks_for(AccountState& account,
                                 const std::optional<std::string>& sender = std::nullopt,
                                 std::optional<lv::Bytes> group = std::nullopt);

// The members of a tree's leaves in leaf order, each credential bound to its
// leaf's signature key; the first failure is returned.
lv::Result<std::vector<MemberDevice>> check_member_credentials(
    const std::vector<mls::Member>& leaves);

lv::Error welcome_sender_error(lv::Error mls_error);  // "welcome sender: {}"
lv::Error join_error(lv::Error mls_error);            // "join: {}"

// ---- Committing device changes

struct DeviceCommit {
  lv::Bytes commit_bytes;
  std::optional<lv::Bytes> welcome_bytes;
  uint64_t epoch = 0;  // the commit applies to this epoch and leads to epoch + 1
  SigningKey hub_key;  // of `epoch`
  Key32 next_hub_key{};
};

// Builds one commit of the added key packages, the removed devices, every
// queued proposal and, when given, a new group record. The real group keeps
// it as its pending commit; the next epoch's hub key comes from a scratch
// copy of the storage.
lv::Result<DeviceCommit> commit_device_changes(const MlsIdentity& mls, lv::ByteView group_id,
                                               const std::vector<lv::Bytes>& key_packages,
                                               const std::vector<MemberDevice>& removals,
                                               const std::optional<GroupExtension>& new_extension);

// Exactly one KeyPackage, valid for MLS 1.0 ("key package invalid: {}").
lv::Result<mls::KeyPackage> parse_claimed_key_package(lv::ByteView bytes);
// The leaf indexes of the members the removals name, in leaf order; "some of
// those devices aren't in the group" unless each names exactly one leaf.
lv::Result<std::vector<uint32_t>> leaves_of_devices(const std::vector<mls::Member>& leaves,
                                                    const std::vector<MemberDevice>& removals);

// The texts wrapping the library's errors around MLS operations.
lv::Error merge_error(lv::Error e);                // "merge: {}"
lv::Error group_context_error(lv::Error e);        // "group context: {}"
lv::Error commit_error(lv::Error e);               // "commit: {}"
lv::Error merge_copy_error(lv::Error e);           // "merge (copy): {}"
lv::Error key_package_invalid_error(lv::Error e);  // "key package invalid: {}"
lv::Error mls_encrypt_error(lv::Error e);          // "encrypt: {}"
lv::Error leave_error(lv::Error e);                // "leave: {}"
lv::Error propose_remove_error(lv::Error e);       // "propose remove: {}"

}  // namespace lorvane
