// A live stored group whose entries the input damages: each 3-byte step
// picks an entry, an action (erase, overwrite with the next bytes, flip a
// bit) and a position. Then the group is loaded, processes a commit and an
// application message, and is saved: every damage is an error or harmless,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mls/group.h"
#include "mls/join.h"
#include "mls/storage.h"

namespace {

using namespace mls;

// Built once and shared by every input. The entry point copies the entries out of bob before
// damaging them, so one input cannot affect the next. app and commit both belong to the epoch that
// the stored group is in.
struct Live {
  Storage bob;  // the receiver's storage, intact
  Bytes gid{1, 2, 3};
  Bytes commit;
  Bytes app;
};

Capabilities caps(CipherSuiteId id) {
  Capabilities c;
  c.versions = {ProtocolVersion::mls10};
  c.cipher_suites = {id};
  c.credentials = {credential_type::kBasic};
  return c;
}

KeyPackageBundle key_package(const CipherSuite& cs, const SignatureKeyPair& k, uint8_t name) {
  KeyPackageOptions o;
  o.credential = Credential(BasicCredential{{name}});
  o.capabilities = caps(cs.id());
  // The widest range a 64-bit time allows, so the key package is valid whatever the clock says.
  o.lifetime = Lifetime{0, ~uint64_t{0}};
  return *generate_key_package(cs, k, o);
}

Live& live() {
  static Live* l = [] {
    auto* L = new Live;
    CipherSuite cs = *CipherSuite::find(cipher_suite::kX25519Aes128GcmSha256Ed25519);
    SignatureKeyPair ak = cs.generate_signature_key();
    SignatureKeyPair bk = cs.generate_signature_key();
    Group alice = *Group::create(cs, L->gid, ak, Credential(BasicCredential{{'a'}}), caps(cs.id()),
                                 Lifetime{0, ~uint64_t{0}}, {}, {}, GroupPolicy{});
    std::vector<Proposal> adds;
    KeyPackageBundle bob = key_package(cs, bk, 'b');
    adds.push_back(Add{bob.key_package});
    for (uint8_t i = 0; i < 5; ++i) {
      SignatureKeyPair k = cs.generate_signature_key();
      adds.push_back(Add{key_package(cs, k, static_cast<uint8_t>('c' + i)).key_package});
    }
    (void)store_key_package(L->bob, cs, bob);
    // One commit adds all six members. It is merged at once so that the messages sealed below are
    // in the epoch the receiver joins.
    auto out = *alice.commit({adds});
    (void)alice.merge_pending_commit();
    auto sw = *stage_welcome(*out.welcome, key_package_lookup(L->bob), bk.private_key);
    (void)join_group(L->bob, sw);
    Group g = *load_group(L->bob, L->gid);
    (void)g.process(*alice.encrypt(Bytes{'a'}));  // leaves secret-tree records behind
    (void)save_group(L->bob, g);
    L->app = *alice.encrypt(Bytes{'h', 'i'});
    // Left unmerged on the sender's side. Leaves fill in the order of the adds, so leaf 3 is 'd'
    // and the receiver, at leaf 1, stays a member.
    L->commit = alice.commit({{Remove{LeafIndex(3)}}, true})->message;
    return L;
  }();
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Live& L = live();
  Storage::Map m = L.bob.entries();
  std::vector<Bytes> keys;
  // The list is taken before any damage, so a later step can pick a key already erased; the lookup
  // below then skips it.
  for (const auto& [k, v] : m)
    if (!k.empty() && k[0] == 'g') keys.push_back(k);
  size_t i = 0;
  while (i + 3 <= size && !keys.empty()) {
    const Bytes& key = keys[data[i] % keys.size()];
    uint8_t action = data[i + 1] % 3;
    uint8_t at = data[i + 2];
    i += 3;
    auto it = m.find(key);
    if (it == m.end()) continue;
    if (action == 0) {
      m.erase(it);
    } else if (action == 1) {
      // Takes at most 15 bytes and never reads past the input: at = 37 asks for 5, and with 3 left
      // gets 3. Zero empties the entry.
      size_t n = std::min<size_t>(at % 16, size - i);
      it->second.assign(data + i, data + i + n);
      i += n;
    } else if (!it->second.empty()) {
      // With at = 13 and a 10-byte value, this flips bit 5 of byte 3.
      it->second[at % it->second.size()] ^= static_cast<uint8_t>(1u << (at & 7));
    }
  }
  Storage s;
  s.replace(std::move(m));
  auto g = load_group(s, L.gid);
  if (!g) return 0;
  // The application message and the commit each start from the state as loaded, on separate
  // copies.
  Group a = *g;
  if (auto r = a.process(L.app); r) (void)save_group(s, a);
  Group b = *g;
  if (auto r = b.process(L.commit); r) {
    if (auto* st = std::get_if<StagedCommit>(&*r); st && st->next) {
      Group next = *st->next;
      (void)next.encrypt(Bytes{'x'});
      (void)save_group(s, next);
      (void)load_group(s, L.gid);
    }
  }
  (void)b.members();
  return 0;
}
