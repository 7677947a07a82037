// Media blobs: files never travel inside a message. A MediaRef names the
// blob on its uploader's homeserver together with its single-use key, the
// hash of the stored bytes and the plaintext size; downloading checks the
// blob against it before and after decrypting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct AccountState;
struct AccountIdentity;

// Largest plaintext of one blob (64 MiB); larger files are split.
inline constexpr uint64_t kMaxMediaChunk = uint64_t{64} << 20;
// The AES-GCM tag that follows the ciphertext in a stored blob.
inline constexpr size_t kMediaTagSize = 16;

struct MediaRef {
  std::string server;
  lv::Bytes id;  // 16 bytes
  Key16 key{};
  Key32 sha256{};     // of the stored blob, not of the plaintext
  uint64_t size = 0;  // of the plaintext
  std::optional<std::string> name;
  std::optional<std::string> mime;
};

// The whole record, checked as parse_media_ref checks received content (its
// errors), then taken apart.
lv::Result<MediaRef> read_media_ref(const JsonValue& ref);

// Seals and stores `data` on the own homeserver, one blob per 64 MiB chunk
// in order, each under a fresh key: the MediaRef objects, none for empty data.
// A file split in chunks names them "{name}.1", "{name}.2", ...; an empty mime
// is left out. The first failing chunk ends the upload (stored ones stay).
lv::Result<std::vector<JsonValue>> upload_media(AccountIdentity& account, lv::ByteView data,
                                                std::string_view name, std::string_view mime);

// The blob id from a "media/upload" reply for a body whose SHA-256 is `sent`:
// "missing byte field {}", "the server stored something other than what was
// uploaded", "the server answered with a bad media id".
lv::Result<lv::Bytes> read_upload_reply(const JsonValue& reply, const Key32& sent);

// Downloads one blob named by a MediaRef object, checks its hash, decrypts it
// and checks the plaintext size, in that order. "bad media server" and "bad
// media id" come before any request; download errors pass through unchanged;
// then "the file doesn't match its hash", "bad file key", the
// decryption error, "the file isn't the size its sender said".
lv::Result<lv::Bytes> fetch_media_file(AccountIdentity& account, const JsonValue& ref);

// Kind of a download's error when its file is no longer on its server
// (removed, expired or unknown there): there is nothing to fetch again.
inline constexpr const char* kFileGone = "file.gone";

// ---- The "files" cache

// The cache holds at most this much after a download added a file, and never
// a file larger than kMaxCachedFile.
inline constexpr uint64_t kMaxFilesCache = uint64_t{512} << 20;
inline constexpr uint64_t kMaxCachedFile = uint64_t{16} << 20;

// Writes bytes as a profile file (sealed when the folder has a profile key)
// through a "tmp" sibling.
lv::Status store_profile_blob(const std::filesystem::path& path, lv::ByteView bytes);

// The plaintext of a MediaRef through the profile's "files" cache: a cached
// copy that opens under the profile's key and has the record's size is used
// as it is; anything else is downloaded again. Caching never fails the fetch.
lv::Result<lv::Bytes> fetch_file_for_message(AccountIdentity& account, const JsonValue& ref);

// Removes the oldest entries of a cache folder (by last-write time, ties in
// listing order) while its entries add up to more than `limit` bytes.
void evict_files_cache(const std::filesystem::path& folder, uint64_t limit);

// ---- File commands

struct FileInput {
  std::string name, mime;
  lv::Bytes data;
};
inline constexpr size_t kMaxFilesPerMessage = 10;

// Uploads up to ten files of at most 64 MiB and sends one message naming
// them: a "file" content for one file without caption, else a "text" content
// whose body is the trimmed caption. Kept once sent.
lv::Status send_file_message(AccountState& account, std::string_view chat,
                             std::vector<FileInput> files, std::string_view caption);

struct MessageFile {
  std::string name;  // as the message view shows it
  std::string mime;
  lv::Bytes data;
};

// File `index` of a stored message, through the cache. A homeserver's 410
// "removed" reads "this file was removed", another 410 "this file has
// expired", 404 "this file isn't on its server anymore".
lv::Result<MessageFile> get_message_file(AccountState& account, std::string_view chat,
                                         std::string_view msg, uint64_t index);

// Where save_to_downloads writes: the desktop's download folder when the
// program named one, else $HOME (or %USERPROFILE%) / "Downloads".
void set_downloads_folder(std::optional<std::filesystem::path> folder);

// Writes a new file in the download folder under `name`, or "stem (n).ext"
// for the first n up to 999 that isn't taken; the path written.
lv::Result<std::filesystem::path> save_to_downloads(std::string_view name, lv::ByteView bytes);

// Writes the file to `to` (created or replaced): "couldn't save to {}".
lv::Status save_file_to(const std::filesystem::path& to, lv::ByteView bytes);

struct PreviewPicture {
  std::string mime;
  lv::Bytes data;
};

// The picture of preview `index` of a message: a PNG, JPEG, WebP or GIF of at
// most 1,000,000 bytes, else "not a picture"; download errors unchanged.
lv::Result<PreviewPicture> get_preview_image(AccountState& account, std::string_view chat,
                                             std::string_view msg, uint64_t index);

}  // namespace lorvane
