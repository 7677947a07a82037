// The device's MLS key-value storage and the core's operations on the MLS
// library around it: the file form "mls.json", the device's MLS identity,
// loading a stored group, key packages, the member credentials that name a
// leaf's account and device, and the group's hub key.
//
// The storage is the library's flat byte-to-byte map (mls::Storage) behind a
// reader-writer lock. A dump is a complete snapshot, so loading one undoes
// whatever was tried in between.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls/credential.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/storage.h"
#include "signed.h"

namespace lorvane {

class MlsStorage {
 public:
  using Map = mls::Storage::Map;

  MlsStorage() : stamp_(fresh_stamp()) {}
  MlsStorage(const MlsStorage&) = delete;
  MlsStorage& operator=(const MlsStorage&) = delete;

  std::optional<lv::Bytes> get(const lv::Bytes& key) const;
  void put(const lv::Bytes& key, const lv::Bytes& value);
  void erase(const lv::Bytes& key);
  size_t size() const;
  // A copy of the whole map, taken under the read lock.
  Map snapshot() const;
  // Replaces the whole map under the write lock.
  void replace(Map entries);

  // Runs f on the library's storage under the read (shared) or write lock,
  // for mls::load_group, mls::save_group and the other library calls. f must
  // not call back into this object.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const mls::Storage&>(store_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    changed();
    return f(store_);
  }

  // A value no other state of any storage in the process ever has: it
  // changes with every write, so a reader that saw it before knows nothing
  // here changed since. Read it before reading the entries it vouches for.
  uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  static uint64_t fresh_stamp();
  void changed() { stamp_.store(fresh_stamp(), std::memory_order_release); }

  mutable std::shared_mutex mutex_;
  mls::Storage store_;
  std::atomic<uint64_t> stamp_;
};

// The canonical JSON array of [key, value] pairs (unpadded base64url), in a
// buffer that is wiped when freed: it holds every private key of the device.
lv::Secret dump_mls_state(const MlsStorage& storage);
// Replaces the storage's content with the file's entries; on failure (the
// parser's error, or "bad MLS state file" for anything but an array) the
// storage is unchanged. Elements of the wrong shape are skipped.
lv::Status load_mls_state(MlsStorage& storage, lv::ByteView bytes);

// ---- The device's MLS identity (every group operation works on its storage)

struct MlsIdentity {
  std::shared_ptr<MlsStorage> storage;
  SigningKey signer;
  uint16_t signature_scheme = 0x0807;  // Ed25519
  // Basic credential identity: canonical [account id, device public key].
  std::string credential_identity;
};

// Fills the storage from "mls.json" bytes when given (their error otherwise).
lv::Result<MlsIdentity> new_mls_identity(const std::string& account_id, const SigningKey& device,
                                         std::optional<lv::ByteView> stored);

// The stored group of that id: "unknown group" (tagged kUnknownGroup) when
// there is none, "load group: {}" when it doesn't read.
inline constexpr const char* kUnknownGroup = "UnknownGroup";
lv::Result<mls::Group> load_mls_group(const MlsStorage& storage, lv::ByteView group_id);
// Whether the storage holds a group of that id.
bool holds_mls_group(const MlsStorage& storage, lv::ByteView group_id);

// ---- The MLS profile every group and key package uses

inline constexpr uint16_t kCipherSuite = mls::cipher_suite::kXWingAes128GcmSha256Ed25519;
inline constexpr uint16_t kGroupExtensionType = 0xF0A1;
inline constexpr uint16_t kEd25519Scheme = 0x0807;
// A leaf's lifetime: from an hour before its creation to twelve weeks after.
inline constexpr uint64_t kLifetimeBefore = 3600;
inline constexpr uint64_t kLifetimeAfter = 7257600;

// Suite 0x004F (X-Wing, AES-128-GCM, SHA-256, Ed25519).
const mls::CipherSuite& mls_suite();
// Versions [MLS 1.0], suites [0x004F], extensions [0xF0A1], no extra
// proposal types, credentials [Basic].
mls::Capabilities leaf_capabilities();
mls::Lifetime leaf_lifetime(uint64_t now);
// Ciphertext only (handshake included), PublicMessage, external senders and
// PSK proposals refused, no padding, no past epochs or resumption PSKs kept,
// ratchet tolerance 5 and forward distance 1,000, the tree in Welcomes.
mls::GroupPolicy group_policy();
// The device's Basic credential and Ed25519 key pair.
mls::Credential identity_credential(const MlsIdentity& mls);
mls::SignatureKeyPair identity_signer(const MlsIdentity& mls);

// ---- Key packages

// `count` serialised key packages (TLS KeyPackage), each carrying the
// last-resort extension when asked; their private keys go into the storage.
// Fails with "key package: {}".
lv::Result<std::vector<lv::Bytes>> generate_key_package(const MlsIdentity& mls, size_t count,
                                                        bool last_resort);

// ---- Members

// One device of a group member as its leaf's credential names it.
struct MemberDevice {
  std::string account_id;
  Key32 device_key{};
  friend bool operator==(const MemberDevice&, const MemberDevice&) = default;
  friend auto operator<=>(const MemberDevice&, const MemberDevice&) = default;
};

// The (account id, device key) a Basic credential's identity names:
// "credential: {}" for another credential type, the JSON parser's error,
// "bad credential identity", "bad credential key", or "could not convert
// slice to array" for a key that isn't 32 bytes.
lv::Result<MemberDevice> parse_member_credential(const mls::Member& member);
lv::Result<MemberDevice> parse_member_credential(const mls::Credential& credential);

// The group's members in leaf order; blank leaves and leaves whose
// credential doesn't parse are left out. Loading errors as load_mls_group.
lv::Result<std::vector<MemberDevice>> list_group_members(const MlsStorage& storage,
                                                         lv::ByteView group_id);
std::vector<MemberDevice> group_member_devices(const mls::Group& group);

// ---- Hub key

// The Ed25519 key whose seed is the exporter secret of the group's current
// epoch ("gostavel hub", the group id as context, 32 bytes); "exporter: {}".
lv::Result<SigningKey> derive_hub_key(const mls::Group& group);

}  // namespace lorvane
