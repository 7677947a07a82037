// The device's MLS key-value storage: one flat map from key bytes to value
// bytes holding every group state, key package and private key, and its file
// form "mls.json". A dump is a complete snapshot, so loading one undoes
// whatever was tried in between.
#pragma once

#include <map>
#include <shared_mutex>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

class MlsStorage {
 public:
  using Map = std::map<lv::Bytes, lv::Bytes>;

  MlsStorage() = default;
  MlsStorage(const MlsStorage&) = delete;
  MlsStorage& operator=(const MlsStorage&) = delete;

  std::optional<lv::Bytes> get(const lv::Bytes& key) const;
  void put(lv::Bytes key, lv::Bytes value);
  void erase(const lv::Bytes& key);
  size_t size() const;
  // A copy of the whole map, taken under the read lock.
  Map snapshot() const;
  // Replaces the whole map under the write lock.
  void replace(Map entries);

 private:
  mutable std::shared_mutex mutex_;
  Map map_;
};

// The canonical JSON array of [key, value] pairs (unpadded base64url).
lv::Bytes dump_mls_state(const MlsStorage& storage);
// Replaces the storage's content with the file's entries; on failure (the
// parser's error, or "bad MLS state file" for anything but an array) the
// storage is unchanged. Elements of the wrong shape are skipped.
lv::Status load_mls_state(MlsStorage& storage, lv::ByteView bytes);

}  // namespace lorvane
