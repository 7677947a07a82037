// All state in one flat byte-to-byte map: groups, their pending commits and
// proposal stores, key packages with their private keys, secret trees. A
// group is spread over entries (its epoch record, one per tree node with its
// cached hash, one per secret-tree record, one per stored proposal, an index
// of its members' keys, its blank leaves, the pending commit). A load reads
// only the record, the blank leaves, the proposals and the pending commit;
// the group then reads tree nodes and secret-tree records as an operation
// needs them, and a save writes only what changed, so an operation on a
// group of n members reads and writes O(log n) entries. Copying the map is a
// snapshot.
//
// Lifetime rule: a Group loaded from a Storage (and every copy of it, and
// the successors it stages) refers to that Storage and must not outlive it.
// Once the group's stored state is replaced as a whole (a newer epoch saved
// from another copy, join_group, delete_group, replace() or assignment of
// the Storage), the older copies are stale: their reads fail with the error
// tagged kStaleGroup, and save_group refuses them. A failed or undecodable
// read is an error of the operation, never a crash.
//
// Each method locks the map on its own, so a group may read lazily while
// another thread writes; entries() hands out the map unlocked.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "mls/group.h"
#include "mls/join.h"
#include "mls/key_package.h"

namespace mls {

// The tag of the error a stale group's reads and saves fail with.
inline constexpr const char* kStaleGroup = "mls.stale_group";
// The tag of the error reading a group the storage doesn't hold fails with.
inline constexpr const char* kNoGroup = "mls.no_group";

class Storage {
 public:
  using Map = std::map<Bytes, Bytes>;

  Storage() = default;
  Storage(const Storage& other);
  Storage& operator=(const Storage& other);  // like replace()

  std::optional<Bytes> get(ByteView key) const;
  // Runs f on the stored value in place, under the read lock; false (and f
  // not run) when there is none. f must not call back into the storage.
  bool visit(ByteView key, const std::function<void(ByteView)>& f) const;
  void put(ByteView key, ByteView value);
  void erase(ByteView key);
  // Entries whose key starts with prefix, in key order.
  std::vector<std::pair<Bytes, Bytes>> scan(ByteView prefix) const;
  void erase_prefix(ByteView prefix);

  const Map& entries() const { return map_; }
  void replace(Map m);
  friend bool operator==(const Storage& a, const Storage& b) { return a.map_ == b.map_; }

  // Entries read and written since the last reset (for tests of the layout).
  size_t reads() const { return reads_; }
  size_t writes() const { return writes_; }
  void reset_counters() { reads_ = writes_ = 0; }

  // Changes whenever a group's stored state is replaced as a whole; groups
  // read lazily compare it with the value they were loaded at.
  uint64_t version(ByteView group_id) const;
  void bump_version(ByteView group_id);

 private:
  mutable std::shared_mutex mutex_;
  Map map_;
  std::map<Bytes, uint64_t> versions_;
  uint64_t base_version_ = 0;
  uint64_t last_version_ = 0;
  mutable std::atomic<size_t> reads_{0};
  std::atomic<size_t> writes_{0};
};

// Key packages by reference.
lv::Result<Bytes> store_key_package(Storage& s, const CipherSuite& cs,
                                    const KeyPackageBundle& bundle);
std::optional<KeyPackageBundle> find_key_package(const Storage& s, ByteView ref);
void delete_key_package(Storage& s, ByteView ref);
KeyPackageLookup key_package_lookup(const Storage& s);

// Groups by group id.
bool has_group(const Storage& s, ByteView group_id);
// The group refers to s from then on (see the lifetime rule above).
lv::Result<Group> load_group(const Storage& s, ByteView group_id);
// The context of the group's current epoch alone, read without loading the
// group: for readers that only want its epoch, tree hash or extensions.
lv::Result<GroupContext> load_group_context(const Storage& s, ByteView group_id);
// Writes what changed since the group was loaded or last saved, into the
// storage it was loaded from (or any storage, for a group built in memory).
lv::Status save_group(Storage& s, Group& group);
void delete_group(Storage& s, ByteView group_id);

// stage_welcome with the storage's key packages, refusing (kGroupHeld) a
// Welcome to a group the storage holds.
lv::Result<StagedWelcome> stage_welcome(ByteView welcome, const Storage& s,
                                        ByteView signature_private_key,
                                        const JoinOptions& options = {});

// Keeps a staged Welcome's group and uses up its key package (a last-resort
// package stays). A group of that id held already is never replaced: the
// join fails with the tag kGroupHeld and changes nothing.
lv::Status join_group(Storage& s, const StagedWelcome& staged);

}  // namespace mls
