// Media blobs: files never travel inside a message. A MediaRef names the
// blob on its uploader's homeserver together with its single-use key, the
// hash of the stored bytes and the plaintext size; downloading checks the
// blob against it before and after decrypting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct AccountState;

// Largest plaintext of one blob (64 MiB); larger files are split.
inline constexpr uint64_t kMaxMediaChunk = uint64_t{64} << 20;
// The AES-GCM tag that follows the ciphertext in a stored blob.
inline constexpr size_t kMediaTagSize = 16;

struct MediaRef {
  std::string server;
  lv::Bytes id;       // 16 bytes
  Key16 key{};
  Key32 sha256{};     // of the stored blob, not of the plaintext
  uint64_t size = 0;  // of the plaintext
  std::optional<std::string> name;
  std::optional<std::string> mime;
};

// The whole record, checked as parse_media_ref checks received content (its
// errors), then taken apart.
lv::Result<MediaRef> read_media_ref(const JsonValue& ref);

// Downloads one blob named by a MediaRef object, checks its hash, decrypts it
// and checks the plaintext size, in that order. Download errors pass through
// unchanged; then "the file doesn't match its hash", "bad file key", the
// decryption error, "the file isn't the size its sender said".
lv::Result<lv::Bytes> fetch_media_file(AccountState& account, const JsonValue& ref);

}  // namespace lorvane
