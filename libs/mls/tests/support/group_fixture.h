// Members of a test group, each with its own storage, and helpers that move
// messages between them.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mls/group.h"
#include "mls/join.h"
#include "mls/storage.h"

namespace mls::testing {

struct Device {
  std::string name;
  SignatureKeyPair signer;
  Storage storage;
};

Capabilities test_capabilities(CipherSuiteId suite);
Lifetime test_lifetime();
GroupPolicy core_policy();  // private framing only, windows 5 / 1000, nothing kept
Credential basic(const std::string& name);
// The suite most tests here run on: X-Wing, AES-128-GCM, SHA-256, Ed25519.
CipherSuite suite();
Bytes bytes_of(const std::string& s);

std::unique_ptr<Device> make_device(const CipherSuite& cs, const std::string& name);
// A fresh key package stored on the device; its encoded MLSMessage.
KeyPackage new_key_package(const CipherSuite& cs, Device& d, bool last_resort = false);
// Creates a group on d (stored) with the given extensions.
void create_group(const CipherSuite& cs, Device& d, const Bytes& gid, Extensions ext = {});

// A group whose members each keep their own storage; every operation loads
// the group, works on it and saves it, as an application does.
class Harness {
 public:
  explicit Harness(size_t first = 1,
                   CipherSuiteId suite = cipher_suite::kXWingAes128GcmSha256Ed25519);

  // A required extension and its value in the group context.
  static Extensions extensions();

  const CipherSuite& suite() const { return cs_; }
  size_t members() const;
  Group load(size_t i) const;
  void save(size_t i, Group& g);
  Device& device(size_t i) { return *devices_[i]; }
  const Bytes& gid() const { return gid_; }
  size_t size() const { return devices_.size(); }
  bool in(size_t i) const { return in_[i]; }
  LeafIndex leaf_of(size_t i) const { return load(i).own_leaf(); }

  // Member `by` commits `proposals` (and the stored ones); everyone else
  // processes and merges it; joiners come in through the Welcome. The
  // output is kept in `last`.
  void commit(size_t by, std::vector<Proposal> proposals, std::vector<size_t> joiners = {},
              bool force_path = false);
  void commit_with(size_t by, const CommitOptions& options, std::vector<size_t> joiners = {});
  CommitOutput last;
  // Member `by` sends a proposal on its own; every other member stores it.
  Bytes propose(size_t by, const Proposal& proposal);
  // Member `by` sends application data; every other member reads it.
  void send(size_t by, const std::string& text);
  // `count` new devices, added by `by`.
  void add(size_t count, size_t by);
  // Every member but `from` processes `message`, checks it and saves.
  void deliver(size_t from, const Bytes& message,
               const std::function<void(const Received&)>& check);

  static bool equal(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  CipherSuite cs_;
  Bytes gid_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<bool> in_;
};

}  // namespace mls::testing
