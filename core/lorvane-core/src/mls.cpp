#include "mls.h"

#include <mutex>

#include "json.h"
#include "lv/codec.h"

namespace lorvane {

std::optional<lv::Bytes> MlsStorage::get(const lv::Bytes& key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void MlsStorage::put(lv::Bytes key, lv::Bytes value) {
  std::unique_lock lock(mutex_);
  map_[std::move(key)] = std::move(value);
}

void MlsStorage::erase(const lv::Bytes& key) {
  std::unique_lock lock(mutex_);
  map_.erase(key);
}

size_t MlsStorage::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

MlsStorage::Map MlsStorage::snapshot() const {
  std::shared_lock lock(mutex_);
  return map_;
}

void MlsStorage::replace(Map entries) {
  std::unique_lock lock(mutex_);
  map_.swap(entries);
}

lv::Bytes dump_mls_state(const MlsStorage& storage) {
  // Written directly: the canonical form of an array of base64url texts is
  // just the texts quoted (the alphabet needs no escaping).
  MlsStorage::Map entries = storage.snapshot();
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ',';
    first = false;
    out += "[\"";
    out += lv::base64url_encode(lv::view(k));
    out += "\",\"";
    out += lv::base64url_encode(lv::view(v));
    out += "\"]";
  }
  out += ']';
  return lv::to_bytes(out);
}

lv::Status load_mls_state(MlsStorage& storage, lv::ByteView bytes) {
  JsonValue doc = LV_TRY(parse_json_bytes(bytes));
  if (!doc.is_array()) return lv::err("bad MLS state file");
  MlsStorage::Map fresh;
  for (const JsonValue& e : doc.as_array()) {
    const JsonArray* pair = e.if_array();
    if (!pair || pair->size() != 2) continue;
    auto k = json_bytes((*pair)[0]);
    auto v = json_bytes((*pair)[1]);
    if (!k || !v) continue;
    fresh[std::move(*k)] = std::move(*v);
  }
  storage.replace(std::move(fresh));
  return {};
}

}  // namespace lorvane
