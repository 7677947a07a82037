// All state in one flat byte-to-byte map: groups, their pending commits and
// proposal stores, key packages with their private keys, secret trees. A
// group is spread over entries (its epoch record, one per tree node, one per
// secret-tree record, one per stored proposal, the pending commit) and a
// save writes only the entries that changed, so an operation on a group of
// n members writes O(log n) entries. Copying the map is a snapshot.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "mls/group.h"
#include "mls/join.h"
#include "mls/key_package.h"

namespace mls {

class Storage {
 public:
  using Map = std::map<Bytes, Bytes>;

  std::optional<Bytes> get(ByteView key) const;
  void put(ByteView key, ByteView value);
  void erase(ByteView key);
  // Entries whose key starts with prefix, in key order.
  std::vector<std::pair<Bytes, Bytes>> scan(ByteView prefix) const;
  void erase_prefix(ByteView prefix);

  const Map& entries() const { return map_; }
  void replace(Map m) { map_ = std::move(m); }
  friend bool operator==(const Storage& a, const Storage& b) { return a.map_ == b.map_; }

  // Entries read and written since the last reset (for tests of the layout).
  size_t reads() const { return reads_; }
  size_t writes() const { return writes_; }
  void reset_counters() { reads_ = writes_ = 0; }

 private:
  Map map_;
  mutable size_t reads_ = 0;
  size_t writes_ = 0;
};

// Key packages by reference.
lv::Result<Bytes> store_key_package(Storage& s, const CipherSuite& cs,
                                    const KeyPackageBundle& bundle);
std::optional<KeyPackageBundle> find_key_package(const Storage& s, ByteView ref);
void delete_key_package(Storage& s, ByteView ref);
KeyPackageLookup key_package_lookup(const Storage& s);

// Groups by group id.
bool has_group(const Storage& s, ByteView group_id);
lv::Result<Group> load_group(const Storage& s, ByteView group_id);
// Writes what changed since the group was loaded or last saved.
lv::Status save_group(Storage& s, Group& group);
void delete_group(Storage& s, ByteView group_id);

// Keeps a staged Welcome's group and uses up its key package (a last-resort
// package stays).
lv::Status join_group(Storage& s, const StagedWelcome& staged);

}  // namespace mls
