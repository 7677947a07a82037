// The secret tree and its sender ratchets (RFC 9420 section 9). Node secrets
// are derived lazily from the root and deleted once their children exist; a
// leaf's secret is deleted once its two ratchets are seeded; a key is deleted
// once used. Keys of skipped generations are kept within the out-of-order
// tolerance; a receiver refuses to ratchet beyond the maximum forward distance.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/types.h"

namespace mls {

struct RatchetConfig {
  uint32_t out_of_order_tolerance = 5;
  uint32_t maximum_forward_distance = 1000;
  MLS_FIELDS(out_of_order_tolerance, maximum_forward_distance)
  friend bool operator==(const RatchetConfig&, const RatchetConfig&) = default;
};

enum class RatchetKind : uint8_t { handshake = 1, application = 2 };
constexpr bool tls_known(RatchetKind k) {
  return k == RatchetKind::handshake || k == RatchetKind::application;
}
constexpr const char* tls_enum_name(RatchetKind) { return "ratchet kind"; }

struct RatchetKey {
  uint32_t generation = 0;
  Secret key;
  Secret nonce;
  MLS_FIELDS(generation, key, nonce)
  friend bool operator==(const RatchetKey&, const RatchetKey&) = default;
};

// One sender ratchet: the secret of generation `next`, and the keys of
// skipped generations still accepted.
struct SenderRatchet {
  uint32_t next = 0;
  Secret secret;
  std::vector<RatchetKey> skipped;  // ascending generations
  MLS_FIELDS(next, secret, skipped)
  friend bool operator==(const SenderRatchet&, const SenderRatchet&) = default;
};

class SecretSource;

class SecretTree {
 public:
  SecretTree() = default;
  // n_leaves must be a power of two, at most 2^31.
  static lv::Result<SecretTree> create(const CipherSuite& cs, ByteView encryption_secret,
                                       uint32_t n_leaves);

  // The key a sender uses next; the generation moves on and the key is forgotten.
  lv::Result<RatchetKey> next_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind);

  // The key of a received generation, without using it up, so that a message
  // that fails to decrypt changes nothing.
  lv::Result<RatchetKey> peek_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                  uint32_t generation, const RatchetConfig& config) const;
  // Uses up a received generation: ratchets forward as needed, keeps the
  // skipped keys within the tolerance and deletes this one.
  lv::Status consume_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                         uint32_t generation, const RatchetConfig& config);
  // peek_key followed by consume_key.
  lv::Result<RatchetKey> take_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                  uint32_t generation, const RatchetConfig& config);

  uint32_t n_leaves() const { return n_leaves_; }

  // The whole state as bytes, and back (for storage).
  lv::Result<Bytes> serialize() const;
  static lv::Result<SecretTree> deserialize(ByteView data);

  struct NodeSecret {
    NodeIndex node;
    Secret secret;
    MLS_FIELDS(node, secret)
    friend bool operator==(const NodeSecret&, const NodeSecret&) = default;
  };
  struct LeafRatchets {
    LeafIndex leaf;
    SenderRatchet handshake;
    SenderRatchet application;
    MLS_FIELDS(leaf, handshake, application)
    friend bool operator==(const LeafRatchets&, const LeafRatchets&) = default;
  };
  struct State {
    uint32_t n_leaves = 0;
    std::vector<NodeSecret> nodes;
    std::vector<LeafRatchets> leaves;
    MLS_FIELDS(n_leaves, nodes, leaves)
  };
  // The same state as separate records, so storage can keep one entry each
  // (of a tree read from a source: the records in memory).
  State state() const;
  static lv::Result<SecretTree> from_state(State st);

  // A tree whose records are read from `source` when first needed (storage).
  static SecretTree lazy(uint32_t n_leaves, std::shared_ptr<const SecretSource> source);
  void set_source(std::shared_ptr<const SecretSource> source) { source_ = std::move(source); }
  const SecretSource* source() const { return source_.get(); }
  // Records written or deleted since the last clear_changes (for storage).
  struct Changes {
    std::vector<NodeSecret> nodes;
    std::vector<LeafRatchets> leaves;
    std::vector<NodeIndex> deleted_nodes;
    std::vector<LeafIndex> deleted_leaves;
  };
  Changes changes() const;
  void clear_changes();

 private:
  using Ratchets = std::pair<SenderRatchet, SenderRatchet>;
  std::vector<NodeIndex> leaf_to_root(LeafIndex leaf) const;
  lv::Result<Secret> leaf_secret(const CipherSuite& cs, LeafIndex leaf) const;
  lv::Status seed_leaf(const CipherSuite& cs, LeafIndex leaf);
  lv::Result<const SenderRatchet*> ratchet(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                           SenderRatchet& scratch) const;
  // The record in memory or read from the source; null when there is none.
  lv::Result<const Secret*> node_secret(uint32_t node) const;
  lv::Result<Ratchets*> leaf_ratchets(uint32_t leaf) const;
  void set_node(uint32_t node, std::optional<Secret> s);

  uint32_t n_leaves_ = 0;
  // Records in memory; an empty one is known to be gone. Without a source,
  // a record not in memory does not exist.
  mutable std::map<uint32_t, std::optional<Secret>> nodes_;       // node index -> secret
  mutable std::map<uint32_t, std::optional<Ratchets>> ratchets_;  // leaf -> ratchets
  std::shared_ptr<const SecretSource> source_;
  std::set<uint32_t> dirty_nodes_, dirty_leaves_;
};

// Where a secret tree's records live when they are not in memory.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual lv::Result<std::optional<Secret>> node_secret(NodeIndex x) const = 0;
  virtual lv::Result<std::optional<SecretTree::LeafRatchets>> ratchets(LeafIndex l) const = 0;
};

// Key and nonce for the sender data of a PrivateMessage.
struct SenderDataKey {
  Secret key;
  Secret nonce;
};
lv::Result<SenderDataKey> sender_data_key(const CipherSuite& cs, ByteView sender_data_secret,
                                          ByteView ciphertext);

}  // namespace mls
