// Arbitrary MLSMessage bytes against a live three-member group. Keys are
// fresh every run, so input that starts with 0xFF instead flips bits of one
// of the group's own valid messages (application, proposal, commit,
// Welcome), which reaches the checks behind decryption.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mls/group.h"
#include "mls/join.h"
#include "mls/storage.h"

namespace {

using namespace mls;

// bob stays at the epoch he joined; valid holds, in order, his Welcome, an application message, a
// proposal, a commit and that commit's Welcome.
struct Live {
  CipherSuite cs = *CipherSuite::find(cipher_suite::kX25519Aes128GcmSha256Ed25519);
  std::unique_ptr<Group> bob;  // the receiver under test
  Storage bob_storage;
  SignatureKeyPair bob_key;
  std::vector<Bytes> valid;
};

Capabilities caps(CipherSuiteId id) {
  Capabilities c;
  c.versions = {ProtocolVersion::mls10};
  c.cipher_suites = {id};
  c.credentials = {credential_type::kBasic};
  return c;
}

// Copies exactly three bytes of name, so it must have at least three characters. The lifetime
// spans all of uint64_t, so the package doesn't expire during a long run.
KeyPackageBundle key_package(const CipherSuite& cs, const SignatureKeyPair& k, const char* name) {
  KeyPackageOptions o;
  o.credential = Credential(BasicCredential{Bytes(name, name + 3)});
  o.capabilities = caps(cs.id());
  o.lifetime = Lifetime{0, ~uint64_t{0}};
  return *generate_key_package(cs, k, o);
}

Live& live() {
  static Live* l = [] {
    auto* L = new Live;
    const CipherSuite& cs = L->cs;
    SignatureKeyPair ak = cs.generate_signature_key();
    L->bob_key = cs.generate_signature_key();
    SignatureKeyPair ck = cs.generate_signature_key();
    Group alice = *Group::create(cs, Bytes{1, 2, 3}, ak, Credential(BasicCredential{{'a'}}),
                                 caps(cs.id()), Lifetime{0, ~uint64_t{0}}, {}, {}, GroupPolicy{});
    KeyPackageBundle bk = key_package(cs, L->bob_key, "bob");
    KeyPackageBundle ckp = key_package(cs, ck, "car");
    (void)store_key_package(L->bob_storage, cs, bk);
    // The commit that adds bob is merged before alice sends more, so her later messages belong to
    // the epoch he joins.
    auto out = *alice.commit({{Add{bk.key_package}}});
    (void)alice.merge_pending_commit();
    // The lookup needs bob's key package already stored above.
    auto sw =
        *stage_welcome(*out.welcome, key_package_lookup(L->bob_storage), L->bob_key.private_key);
    L->bob = std::make_unique<Group>(*sw.group);
    L->valid.push_back(*out.welcome);
    L->valid.push_back(*alice.encrypt(Bytes{'h', 'i'}));
    L->valid.push_back(*alice.propose_remove(LeafIndex(1)));
    alice.clear_pending_commit();
    // bob isn't given this commit here, so it is still the next one for him.
    auto add = *alice.commit({{Add{ckp.key_package}}, true});
    L->valid.push_back(add.message);
    L->valid.push_back(*add.welcome);
    return L;
  }();
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Live& L = live();
  Bytes input(data, data + size);
  if (size >= 2 && data[0] == 0xFF) {
    Bytes base = L.valid[data[1] % L.valid.size()];
    for (size_t i = 2; i < size && !base.empty(); i += 2) {
      // Each pair of bytes flips one bit. After FF 01, the pair 02 03 picks byte 517 (2 * 257 + 3)
      // modulo the size of valid[1] and flips bit 2. A missing last byte counts as 0, and a
      // repeated pair undoes itself.
      size_t at = (size_t(data[i]) * 257 + (i + 1 < size ? data[i + 1] : 0)) % base.size();
      base[at] ^= static_cast<uint8_t>(1u << (data[i] & 7));
    }
    input = std::move(base);
  }
  Group g = *L.bob;  // each input against the same state
  auto r = g.process(input);
  if (r) {
    // next may be empty, so it is tested before use.
    if (auto* st = std::get_if<StagedCommit>(&*r); st && st->next) {
      Group next = *st->next;
      (void)next.encrypt(Bytes{'x'});
    }
  }
  // A copy again, so nothing a join does to the storage reaches the next input. The join is tried
  // whatever process answered.
  Storage s = L.bob_storage;
  (void)stage_welcome(input, key_package_lookup(s), L.bob_key.private_key);
  return 0;
}
