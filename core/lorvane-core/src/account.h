// Account keys: the sealing of account data under the 16-byte account key,
// the recovery code with the sequence of recovery keys it roots, and the
// format of the wrapped copies of the account key ("account/keys").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// ---- Sealed data: nonce (12) || AES-128-GCM ciphertext || tag (16)

inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealOverhead = 28;

// Fails only where the cipher itself cannot run (inputs beyond what it takes).
lv::Result<lv::Bytes> seal_account_data(const Key16& key,
                                        const std::array<uint8_t, kSealNonceSize>& nonce,
                                        lv::ByteView aad, lv::ByteView plaintext);
// "too short to be encrypted data"; "couldn't decrypt: wrong key, or the
// server changed or swapped it".
lv::Result<lv::Bytes> open_account_data(const Key16& key, lv::ByteView aad, lv::ByteView sealed);
// Canonical ["gostavel account data", account id, version].
lv::Bytes account_data_aad(std::string_view account_id, uint64_t version);

// ---- Recovery code

// The 32-byte recovery seed; wiped when freed.
class RecoverySeed {
 public:
  RecoverySeed() = default;
  explicit RecoverySeed(const Key32& bytes) : bytes_(bytes) {}
  RecoverySeed(const RecoverySeed&) = default;
  RecoverySeed& operator=(const RecoverySeed&) = default;
  ~RecoverySeed() { lv::wipe(bytes_.data(), bytes_.size()); }
  const Key32& bytes() const { return bytes_; }

 private:
  Key32 bytes_{};
};

// The 16 entropy bytes as 12 words of the BIP-39 English list.
lv::SecretString new_recovery_words(const Key16& entropy);
// Kinds of the errors of the two readers below (lv::Error::kind). An unknown
// word's error carries its position counted from 1, as people count, as a
// size_t payload (the text counts from 0).
inline constexpr const char* kWordsCount = "words.count";
inline constexpr const char* kWordsUnknown = "words.unknown";
inline constexpr const char* kWordsChecksum = "words.checksum";
inline constexpr const char* kWordsLength = "words.length";

// Words as the user typed them (any white space, any case) back to entropy.
// "those words aren't a valid recovery code: {}"; "a recovery code is exactly
// 12 words".
lv::Result<lv::Secret> parse_recovery_words(std::string_view text);

// Plain BIP-39 English encoding and decoding for 16 to 32 bytes of entropy.
// Decoding expects words separated by white space, already lower case and
// NFKD, and fails with the decoder's own texts.
lv::SecretString bip39_words_for_entropy(lv::ByteView entropy);
lv::Result<lv::Secret> bip39_entropy_from_words(std::string_view words);
// The English list, "abandon" to "zoo".
std::span<const char* const> bip39_english_words();

// HKDF-Extract (SHA-256), salt "gostavel recovery", over the entropy.
RecoverySeed derive_recovery_seed(lv::ByteView entropy);
// Recovery key `index`: seed = HKDF-Expand(seed, "signing" || index (BE32), 32).
SigningKey derive_identity_key(const RecoverySeed& seed, uint32_t index);
// SHA-256 of recovery key `index`'s public key.
Key32 recovery_commitment(const RecoverySeed& seed, uint32_t index);
bool identity_key_matches(const RecoverySeed& seed, const ChainState& state, uint32_t index);
// The first index in 1 ..= recovery_uses + 1 whose commitment is the state's.
std::optional<uint32_t> find_recovery_key_index(const RecoverySeed& seed, const ChainState& state);
// The index of the step a recovery entry builds on (`steps` non-empty; `now`
// in server Unix seconds): recent moves to another home are undone.
size_t find_recovery_fork_point(std::span<const ChainStep> steps, uint64_t now);

// A fresh device key from the system random source.
SigningKey new_device_key();
// Appends {"op": "remove-device", "key": k} for every device, in key order.
void remove_device_ops(JsonArray& ops, const DeviceMap& devices);

// ---- Wrapped copies of the account key

struct Argon2Settings {
  Key16 salt{};
  uint64_t m = 0, t = 0, p = 0;  // checked by the key derivation, not here
  friend bool operator==(const Argon2Settings&, const Argon2Settings&) = default;
};

struct KeyWrap {
  std::string via;  // "recovery", "recovery-next" or "passphrase"
  lv::Bytes ct;     // nonce || sealed 16-byte key || tag
  std::optional<Argon2Settings> argon2;
  std::optional<Key32> commit;
  friend bool operator==(const KeyWrap&, const KeyWrap&) = default;
};

// Canonical ["gostavel account key", account id, via(, commit)].
lv::Bytes account_key_wrap_aad(std::string_view account_id, std::string_view via,
                               const std::optional<Key32>& commit);
JsonValue write_key_wrap(const KeyWrap& wrap);
lv::Result<KeyWrap> parse_key_wrap(const JsonValue& value);
lv::Result<Key16> unwrap_account_key(const KeyWrap& wrap, std::string_view account_id,
                                     const Key16& wrap_key);

// HKDF-Expand(seed, "account wrap", 16).
Key16 recovery_wrap_key(const RecoverySeed& seed);

}  // namespace lorvane
