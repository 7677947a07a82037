// The storage layout: what one operation reads as the group grows, failed
// and undecodable reads, stale copies, and the member-key index.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>

#include "lv/codec.h"
#include "support/group_fixture.h"

namespace mls {
namespace {

using testing::bytes_of;
using testing::Device;
using testing::suite;

// A group of n members in steady state, every member on its own storage as
// an application keeps it. Leaves 0, 1, 2, 4, 8, ... are devices here; the
// others exist only as leaves. Leaves 2, 4, 8, ... commit once, so leaf 0's
// copath holds one node per level, as in a group that has lived a while.
class SteadyGroup {
 public:
  SteadyGroup(const CipherSuite& cs, uint32_t n) : cs_(cs), gid_(bytes_of("steady")) {
    devices_[0] = testing::make_device(cs, "m0");
    testing::create_group(cs, *devices_[0], gid_);
    std::vector<Proposal> adds;
    for (uint32_t i = 1; i < n; ++i) {
      auto d = testing::make_device(cs, "m" + std::to_string(i));
      adds.push_back(Add{testing::new_key_package(cs, *d)});
      if (i == 1 || (i & (i - 1)) == 0) devices_[i] = std::move(d);
    }
    Group g = load(0);
    auto out = g.commit({adds});
    EXPECT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(g.merge_pending_commit().ok());
    EXPECT_TRUE(save_group(storage(0), g).ok());
    for (auto& [leaf, d] : devices_) {
      if (leaf == 0) continue;
      auto sw = stage_welcome(*out->welcome, key_package_lookup(d->storage), d->signer.private_key,
                              {nullptr, {}, testing::core_policy()});
      EXPECT_TRUE(sw.ok()) << sw.error().text();
      EXPECT_EQ(sw->own_leaf, LeafIndex(leaf));
      EXPECT_TRUE(join_group(d->storage, *sw).ok());
    }
    for (auto& [leaf, d] : devices_)
      if (leaf >= 2) commit(leaf, {{}, true});
  }

  Storage& storage(uint32_t leaf) { return devices_.at(leaf)->storage; }
  const Bytes& gid() const { return gid_; }
  Group load(uint32_t leaf) {
    auto g = load_group(storage(leaf), gid_);
    EXPECT_TRUE(g.ok()) << g.error().text();
    return std::move(*g);
  }

  // `by` commits; every other device processes, merges and saves it.
  CommitOutput commit(uint32_t by, const CommitOptions& o) {
    Group g = load(by);
    auto out = g.commit(o);
    EXPECT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(g.merge_pending_commit().ok());
    EXPECT_TRUE(save_group(storage(by), g).ok());
    for (auto& [leaf, d] : devices_) {
      if (leaf == by) continue;
      Group other = load(leaf);
      auto r = other.process(out->message);
      EXPECT_TRUE(r.ok()) << r.error().text();
      other = *std::get<StagedCommit>(*r).next;
      EXPECT_TRUE(save_group(d->storage, other).ok());
    }
    return *out;
  }

 private:
  CipherSuite cs_;
  Bytes gid_;
  std::map<uint32_t, std::unique_ptr<Device>> devices_;
};

// Reads of one application-style operation (load, work, save) on a storage
// that is restored afterwards.
struct ReadCase {
  const char* name;
  std::function<size_t(SteadyGroup&)> reads;
};

size_t counted(Storage& s, const std::function<void()>& op) {
  Storage before = s;
  s.reset_counters();
  op();
  size_t r = s.reads();
  s = before;
  return r;
}

// Member 1 processes `message` (made by member 0), merges and saves.
size_t receive(SteadyGroup& g, const Bytes& message) {
  return counted(g.storage(1), [&] {
    Group bob = g.load(1);
    auto r = bob.process(message);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (auto* st = std::get_if<StagedCommit>(&*r)) bob = *st->next;
    ASSERT_TRUE(save_group(g.storage(1), bob).ok());
  });
}

// Member 0 makes a message without keeping the state it leaves.
Bytes made(SteadyGroup& g, const std::function<Bytes(Group&)>& make) {
  Storage before = g.storage(0);
  Group alice = g.load(0);
  Bytes m = make(alice);
  EXPECT_TRUE(save_group(g.storage(0), alice).ok());
  g.storage(0) = before;
  return m;
}

Proposal fresh_add(const CipherSuite& cs) {
  auto d = testing::make_device(cs, "joiner");
  return Add{testing::new_key_package(cs, *d)};
}

size_t create(SteadyGroup& g, CommitOptions o, bool tree_in_welcome = true) {
  return counted(g.storage(0), [&] {
    Group alice = g.load(0);
    GroupPolicy p = alice.policy();
    p.ratchet_tree_in_welcome = tree_in_welcome;
    alice.set_policy(p);
    auto out = alice.commit(o);
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_TRUE(save_group(g.storage(0), alice).ok());
  });
}

Bytes committed(SteadyGroup& g, CommitOptions o) {
  return made(g, [&](Group& a) { return a.commit(o)->message; });
}

const ReadCase kReadCases[] = {
    {"encrypt",
     [](SteadyGroup& g) {
       return counted(g.storage(0), [&] {
         Group alice = g.load(0);
         ASSERT_TRUE(alice.encrypt(bytes_of("hello")).ok());
         ASSERT_TRUE(save_group(g.storage(0), alice).ok());
       });
     }},
    {"decrypt",
     [](SteadyGroup& g) {
       return receive(g, made(g, [](Group& a) { return *a.encrypt(bytes_of("hello")); }));
     }},
    {"create path commit",
     [](SteadyGroup& g) {
       return create(g, {{}, true});
     }},
    // Leaf 3 shares its direct path with leaf 0's copath at node 5 only, so
    // the path is still encrypted to one node per level (a removal far from
    // anyone who committed would blank a node whose resolution is large,
    // which is the tree's shape, not the storage).
    {"create remove commit", [](SteadyGroup& g) { return create(g, {{Remove{LeafIndex(3)}}}); }},
    // The Welcome's copy of the tree is O(n) by nature; without it an Add is not.
    {"create add commit",
     [](SteadyGroup& g) {
       return create(g, {{fresh_add(suite())}, true}, false);
     }},
    {"process path commit",
     [](SteadyGroup& g) {
       return receive(g, committed(g, {{}, true}));
     }},
    {"process remove commit",
     [](SteadyGroup& g) { return receive(g, committed(g, {{Remove{LeafIndex(3)}}})); }},
    {"process add commit",
     [](SteadyGroup& g) {
       return receive(g, committed(g, {{fresh_add(suite())}, true}));
     }},
};

TEST(MlsStorage, ReadsPerOperationGrowWithTheLogarithmOfTheGroupSize) {
  const uint32_t sizes[] = {16, 128, 1024};
  std::map<std::string, std::vector<size_t>> reads;
  for (uint32_t n : sizes) {
    SteadyGroup g(suite(), n);
    for (const auto& c : kReadCases) reads[c.name].push_back(c.reads(g));
  }
  for (const auto& c : kReadCases) {
    const auto& r = reads[c.name];
    std::cout << c.name << ": reads at 16/128/1024 members " << r[0] << "/" << r[1] << "/" << r[2]
              << "\n";
    // Three doublings add about as much as the three before; an O(n) part
    // would add hundreds.
    EXPECT_LE(r[2], 3 * r[0]) << c.name;
    EXPECT_LE(r[2] - r[1], r[1] - r[0] + 4) << c.name;
  }
}

// Every entry of the receiver's group erased, garbled or altered in its last
// byte: processing a commit and an application message fails, or succeeds
// with exactly what the intact state gives. Never a crash.
TEST(MlsStorage, DamagedEntriesFailTheOperationOrChangeNothing) {
  SteadyGroup g(suite(), 8);
  Bytes app = made(g, [](Group& a) { return *a.encrypt(bytes_of("hello")); });
  Bytes commit = committed(g, {{}, true});
  Bytes want_auth;
  {
    Group bob = g.load(1);
    auto r = bob.process(commit);
    ASSERT_TRUE(r.ok());
    auto auth = std::get<StagedCommit>(*r).next->epoch_authenticator();
    want_auth.assign(auth.begin(), auth.end());
  }
  const Storage intact = g.storage(1);
  using Damage = std::function<std::optional<Bytes>(const Bytes&)>;
  const std::pair<const char*, Damage> damages[] = {
      {"erased", [](const Bytes&) { return std::nullopt; }},
      {"garbled",
       [](const Bytes&) {
         return Bytes{0xFF, 0xFF, 0xFF};
       }},
      {"last byte",
       [](const Bytes& v) {
         Bytes w = v;
         if (!w.empty()) w.back() ^= 0x01;
         return std::optional<Bytes>(w);
       }},
  };
  size_t failures = 0;
  for (const auto& [key, value] : intact.entries()) {
    if (key.empty() || key[0] != 'g') continue;  // key packages are not the group's
    for (const auto& [what, damage] : damages) {
      SCOPED_TRACE(std::string(what) + " entry " + lv::hex_encode(key));
      Storage::Map m = intact.entries();
      if (auto v = damage(value))
        m[key] = *v;
      else
        m.erase(key);
      Storage& s = g.storage(1);
      s.replace(m);
      auto loaded = load_group(s, g.gid());
      if (!loaded) {
        ++failures;
        continue;
      }
      Group bob = *loaded;
      auto r = bob.process(commit);
      if (r) {
        const auto* st = std::get_if<StagedCommit>(&*r);
        ASSERT_TRUE(st && st->next);
        EXPECT_EQ(lv::hex_encode(st->next->epoch_authenticator()), lv::hex_encode(want_auth));
      } else {
        ++failures;
      }
      Group bob2 = *loaded;
      auto a = bob2.process(app);
      if (a) {
        const auto* rx = std::get_if<ReceivedApplication>(&*a);
        ASSERT_TRUE(rx);
        EXPECT_EQ(rx->data, bytes_of("hello"));
        (void)save_group(s, bob2);
      }
    }
  }
  g.storage(1) = intact;
  EXPECT_GT(failures, 0u);
}

TEST(MlsStorage, StaleCopiesFailInsteadOfReadingANewerEpoch) {
  SteadyGroup g(suite(), 8);
  Bytes app = made(g, [](Group& a) { return *a.encrypt(bytes_of("late")); });
  Group old = g.load(1);
  g.commit(0, {{}, true});  // member 1 saves the next epoch
  auto r = old.process(app);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kStaleGroup)) << r.error().text();
  auto saved = save_group(g.storage(1), old);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().is(kStaleGroup));
  // The stored state is intact for a fresh load.
  Group fresh = g.load(1);
  EXPECT_EQ(fresh.epoch(), g.load(0).epoch());
  // A group saved keeps working across its own new epoch.
  Bytes c = committed(g, {{}, true});
  Group bob = g.load(1);
  bob = *std::get<StagedCommit>(*bob.process(c)).next;
  ASSERT_TRUE(save_group(g.storage(1), bob).ok());
  EXPECT_TRUE(bob.encrypt(bytes_of("on")).ok());
  EXPECT_TRUE(save_group(g.storage(1), bob).ok());
}

TEST(MlsStorage, TheContextAloneFollowsTheStoredEpoch) {
  SteadyGroup g(suite(), 4);
  for (int round = 0; round < 2; ++round) {
    auto ctx = load_group_context(g.storage(1), g.gid());
    ASSERT_TRUE(ctx.ok()) << ctx.error().text();
    EXPECT_EQ(*ctx, g.load(1).context());
    g.commit(0, {{}, true});
  }
  auto none = load_group_context(g.storage(1), bytes_of("elsewhere"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(kNoGroup));
  Storage::Map m = g.storage(1).entries();
  for (auto& [key, value] : m)
    if (!key.empty() && key[0] == 'g' && value.size() > 12) value.resize(12);  // inside the context
  Storage cut;
  cut.replace(m);
  EXPECT_FALSE(load_group_context(cut, g.gid()).ok());
}

// Groups loaded from one storage into a vector that grows (so it moves and
// copies them) keep working: nothing in a Group points into itself.
TEST(MlsStorage, LoadedGroupsMoveAndCopyFreely) {
  CipherSuite cs = suite();
  auto alice = testing::make_device(cs, "alice");
  auto bob = testing::make_device(cs, "bob");
  std::vector<Bytes> gids;
  for (int k = 0; k < 9; ++k) {
    gids.push_back(bytes_of("group-" + std::to_string(k)));
    testing::create_group(cs, *alice, gids.back());
    Group g = *load_group(alice->storage, gids.back());
    auto out = g.commit({{Add{testing::new_key_package(cs, *bob)}}});
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(g.merge_pending_commit().ok());
    ASSERT_TRUE(save_group(alice->storage, g).ok());
    auto sw =
        stage_welcome(*out->welcome, key_package_lookup(bob->storage), bob->signer.private_key);
    ASSERT_TRUE(sw.ok());
    ASSERT_TRUE(join_group(bob->storage, *sw).ok());
  }
  std::vector<Group> senders, receivers;
  for (const Bytes& gid : gids) {
    senders.push_back(*load_group(alice->storage, gid));
    receivers.emplace_back(*load_group(bob->storage, gid));
  }
  std::vector<Group> copies = receivers;
  for (size_t k = 0; k < gids.size(); ++k) {
    auto m = senders[k].encrypt(bytes_of("hi"));
    ASSERT_TRUE(m.ok()) << m.error().text();
    auto r = copies[k].process(*m);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(save_group(bob->storage, copies[k]).ok());
    auto c = senders[k].commit({{}, true});
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_TRUE(senders[k].merge_pending_commit().ok());
    ASSERT_TRUE(save_group(alice->storage, senders[k]).ok());
    auto rc = copies[k].process(c->message);
    ASSERT_TRUE(rc.ok()) << rc.error().text();
    Group next = *std::get<StagedCommit>(*rc).next;
    ASSERT_TRUE(save_group(bob->storage, next).ok());
    EXPECT_TRUE(next.encrypt(bytes_of("on")).ok());
  }
}

// The key index answers the uniqueness checks of an Add, in step with
// removals, and blank leaves are reused leftmost first.
TEST(MlsStorage, KeyIndexAndBlankLeavesFollowAddsAndRemoves) {
  CipherSuite cs = suite();
  SteadyGroup g(cs, 8);
  auto twin = testing::make_device(cs, "twin");
  KeyPackage kp = testing::new_key_package(cs, *twin);
  g.commit(0, {{Add{kp}}});  // leaf 8
  // The same keys again: refused by the committer and by a receiver.
  Group alice = g.load(0);
  EXPECT_FALSE(alice.commit({{Add{kp}}}).ok());
  KeyPackage other = testing::new_key_package(cs, *twin);  // same signature key
  EXPECT_FALSE(g.load(0).commit({{Add{other}}}).ok());
  // Removing the twin frees its keys and its leaf; leaves 3 and 5 go too.
  g.commit(0, {{Remove{LeafIndex(3)}, Remove{LeafIndex(8)}, Remove{LeafIndex(5)}}});
  Group after = g.load(1);
  EXPECT_EQ(after.members().size(), 6u);
  EXPECT_EQ(after.tree().n_leaves(), 8u);  // truncated back
  auto out = g.commit(0, {{Add{other}, fresh_add(cs)}});
  ASSERT_EQ(out.staged.adds.size(), 2u);
  EXPECT_EQ(out.staged.adds[0].leaf, LeafIndex(3));
  EXPECT_EQ(out.staged.adds[1].leaf, LeafIndex(5));
  // A reloaded group agrees with the tree it was given.
  Group bob = g.load(1);
  EXPECT_EQ(*bob.tree().tree_hash(cs), bob.context().tree_hash);
  EXPECT_EQ(bob.members().size(), 8u);
}

}  // namespace
}  // namespace mls
