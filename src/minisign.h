// Minisign public keys and signatures, and their check: the key id must be
// the key's, the signature Ed25519 over the file ("Ed") or over its
// BLAKE2b-512 ("ED"), and the global signature over the signature and the
// trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::shell {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// A public-key file's text ("untrusted comment: …" then the key line), or the
// key line alone.
lv::Result<MinisignKey> parse_minisign_key(std::string_view text);
// The release key as the configuration holds it: the base64 of a key file.
lv::Result<MinisignKey> parse_release_key(std::string_view base64_file);
// A signature file's text: untrusted comment, signature, trusted comment,
// global signature, each on its own line.
lv::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The file's check while it is read piece by piece: the prehash runs as
// pieces come; a legacy signature needs the whole file at the end.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignKey key, MinisignSignature sig);
  ~MinisignVerifier();
  MinisignVerifier(MinisignVerifier&&) noexcept;
  // The key id and the global signature, before any byte is read.
  lv::Status check_header() const;
  void update(lv::ByteView piece);
  // `whole` is the complete file (read only for a legacy signature).
  lv::Status finish(lv::ByteView whole);
  const MinisignSignature& signature() const { return sig_; }

 private:
  MinisignKey key_;
  MinisignSignature sig_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

// All of it at once.
lv::Status minisign_verify(const MinisignKey& key, const MinisignSignature& sig, lv::ByteView file);

}  // namespace lorvane::shell
