// MLS group operations at 2, 16, 128 and 1,024 members for suites 0x004F
// and 0x0001: commit creation, commit processing, application encryption
// and decryption. The trees are in steady state: members along the
// committer's copath have committed once, so a commit encrypts to one node
// per level, as in a group that has lived for a while.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "lv/crypto.h"
#include "mls/group.h"
#include "mls/join.h"
#include "mls/storage.h"
#include "serve.h"

namespace {

using namespace mls;

Capabilities caps(CipherSuiteId id) {
  Capabilities c;
  c.versions = {ProtocolVersion::mls10};
  c.cipher_suites = {id};
  c.credentials = {credential_type::kBasic};
  return c;
}

Credential cred(size_t i) {
  std::string s = "member-" + std::to_string(i);
  return Credential(BasicCredential{Bytes(s.begin(), s.end())});
}

struct Fixture {
  CipherSuite cs;
  Group alice;   // leaf 0, the committer
  Group bob;     // leaf 1, the receiver
  Bytes commit;  // alice's path commit of the current epoch
  Storage bob_storage;
};

Fixture build(CipherSuiteId suite, uint32_t n) {
  CipherSuite cs = *CipherSuite::find(suite);
  Lifetime lt{0, ~uint64_t{0}};
  SignatureKeyPair ak = cs.generate_signature_key();
  Bytes gid{'b', 'e', 'n', 'c', 'h'};
  Group alice = *Group::create(cs, gid, ak, cred(0), caps(suite), lt, {}, {}, GroupPolicy{});
  std::map<uint32_t, std::pair<SignatureKeyPair, Storage>> real;  // leaf -> device
  std::vector<Proposal> adds;
  for (uint32_t i = 1; i < n; ++i) {
    SignatureKeyPair k = cs.generate_signature_key();
    KeyPackageOptions o{cred(i), caps(suite), lt, {}, false};
    KeyPackageBundle b = *generate_key_package(cs, k, o);
    adds.push_back(Add{b.key_package});
    if (i == 1 || (i & (i - 1)) == 0) {
      Storage s;
      (void)store_key_package(s, cs, b);
      real.emplace(i, std::make_pair(k, std::move(s)));
    }
  }
  auto out = *alice.commit({adds});
  (void)alice.merge_pending_commit();
  std::map<uint32_t, Group> members;
  for (auto& [leaf, dev] : real) {
    auto sw = *stage_welcome(*out.welcome, key_package_lookup(dev.second), dev.first.private_key);
    members.emplace(leaf, *sw.group);
  }
  // Members at leaves 2, 4, 8, ... commit once, filling alice's copath.
  for (auto& [leaf, g] : members) {
    if (leaf < 2) continue;
    auto c = *g.commit({{}, true});
    (void)g.merge_pending_commit();
    for (auto& [other, og] : members)
      if (other != leaf) og = *std::get<StagedCommit>(*og.process(c.message)).next;
    alice = *std::get<StagedCommit>(*alice.process(c.message)).next;
  }
  Fixture f{cs, alice, members.at(1), {}, {}};
  Group a = f.alice;
  f.commit = a.commit({{}, true})->message;
  (void)save_group(f.bob_storage, f.bob);
  return f;
}

Fixture& fixture(CipherSuiteId suite, uint32_t n) {
  static std::map<std::pair<CipherSuiteId, uint32_t>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{suite, n}];
  if (!slot) slot = std::make_unique<Fixture>(build(suite, n));
  return *slot;
}

// Runs op on copies of a group made and dropped in batches outside the
// timing (with op's results), so an iteration times op alone: copying a
// group of 1,024 members costs as much as some of the operations.
template <class Op>
void on_copies(benchmark::State& state, const Group& original, Op op) {
  constexpr size_t kBatch = 16;
  using Out = decltype(op(std::declval<Group&>()));
  std::vector<Group> copies;
  std::vector<Out> outs;
  outs.reserve(kBatch);
  size_t next = 0;
  for (auto _ : state) {
    if (next == copies.size()) {
      state.PauseTiming();
      outs.clear();
      copies.assign(kBatch, original);
      next = 0;
      state.ResumeTiming();
    }
    outs.push_back(op(copies[next++]));
    if (!outs.back()) state.SkipWithError(outs.back().error().text().c_str());
  }
}  // the last batch goes once the loop has stopped the timing

void BM_CommitCreate(benchmark::State& state) {
  Fixture& f = fixture(static_cast<CipherSuiteId>(state.range(0)), state.range(1));
  on_copies(state, f.alice, [](Group& g) { return g.commit({{}, true}); });
}

void BM_CommitProcess(benchmark::State& state) {
  Fixture& f = fixture(static_cast<CipherSuiteId>(state.range(0)), state.range(1));
  on_copies(state, f.bob, [&](Group& g) { return g.process(f.commit); });
}

// As an application runs it: load from storage, process, merge, save.
void BM_CommitProcessStored(benchmark::State& state) {
  Fixture& f = fixture(static_cast<CipherSuiteId>(state.range(0)), state.range(1));
  std::unique_ptr<Storage> s;
  for (auto _ : state) {
    // A fresh copy of the stored state each time; making and dropping it is
    // not the operation's cost.
    state.PauseTiming();
    s.reset();
    s = std::make_unique<Storage>(f.bob_storage);
    state.ResumeTiming();
    Group g = *load_group(*s, f.bob.group_id());
    auto r = g.process(f.commit);
    if (!r) state.SkipWithError(r.error().text().c_str());
    Group next = *std::get<StagedCommit>(*r).next;
    (void)save_group(*s, next);
  }
}

void BM_Encrypt(benchmark::State& state) {
  Fixture& f = fixture(static_cast<CipherSuiteId>(state.range(0)), state.range(1));
  Group g = f.alice;
  Bytes data(100, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(g.encrypt(data));
}

void BM_Decrypt(benchmark::State& state) {
  Fixture& f = fixture(static_cast<CipherSuiteId>(state.range(0)), state.range(1));
  Group sender = f.alice;
  Group g = f.bob;
  Bytes data(100, 'x');
  std::vector<Bytes> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 512; ++i) batch.push_back(*sender.encrypt(data));
      next = 0;
      state.ResumeTiming();
    }
    auto r = g.process(batch[next++]);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}

// The floor of every decrypt: one signature check over a message of the
// size of a framed application message's signed content.
void BM_Ed25519Verify(benchmark::State& state) {
  lv::Bytes seed = lv::random_bytes(32);
  lv::Bytes pk = *lv::ed25519_public(seed);
  lv::Bytes msg = lv::random_bytes(200);
  lv::Bytes sig = *lv::ed25519_sign(seed, msg);
  for (auto _ : state)
    if (!lv::ed25519_verify(pk, msg, sig)) state.SkipWithError("signature refused");
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t suite : {0x004F, 0x0001})
    for (int64_t n : {2, 16, 128, 1024}) b->Args({suite, n});
  b->ArgNames({"suite", "members"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CommitCreate)->Apply(sizes);
BENCHMARK(BM_CommitProcess)->Apply(sizes);
BENCHMARK(BM_CommitProcessStored)->Apply(sizes);
BENCHMARK(BM_Encrypt)->Apply(sizes);
BENCHMARK(BM_Decrypt)->Apply(sizes);
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_serve::main(argc, argv); }
