// Interoperability with ts-mls, an independent implementation, run as a node
// process that takes one JSON command per line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "json_child.h"
#include "lv/codec.h"
#include "support/group_fixture.h"

namespace mls {
namespace {

using nlohmann::json;

class Peer {
 public:
  // The child starts only when ts-mls is already under node_modules. Otherwise child_ stays null
  // and the tests skip instead of failing.
  Peer() {
    std::string dir = std::string(LORVANE_SOURCE_DIR) + "/libs/mls/interop";
    if (std::filesystem::exists(dir + "/node_modules/ts-mls"))
      child_ = std::make_unique<lv_testing::JsonLineChild>(
          dir, std::vector<std::string>{"node", "peer.mjs"});
  }
  // call() dereferences child_ unchecked, so a test must ask this first.
  bool available() const { return child_ && child_->running(); }

  // Sends one command and waits up to two minutes for its one reply line. A failed command is a
  // non-fatal failure that prints the command, and the test runs on. With no reply the caller gets
  // a null json, on which a later unhex throws and so ends the test.
  json call(json cmd) {
    child_->send(cmd);
    auto reply = child_->read_line(std::chrono::minutes(2));
    // The order matters: value() throws on anything but an object, so presence and type are tested
    // first.
    EXPECT_TRUE(reply && reply->is_object() && reply->value("ok", false))
        << cmd.dump() << " -> " << (reply ? reply->dump() : "no reply");
    return reply.value_or(json());
  }

 private:
  std::unique_ptr<lv_testing::JsonLineChild> child_;
};

CipherSuite suite() { return *CipherSuite::find(cipher_suite::kX25519Aes128GcmSha256Ed25519); }
std::string hex(ByteView b) { return lv::hex_encode(b); }
Bytes unhex(const json& v) { return *lv::hex_decode(v.get<std::string>()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Wraps the package in an MLSMessage, the form handed to ts-mls in the "add" list.
Bytes key_package_message(const KeyPackage& kp) {
  MLSMessage m;
  m.body = kp;
  return *encode(m);
}

// A member on this side, loaded from and saved to its storage for every step.
struct Local {
  std::unique_ptr<testing::Device> d;
  Bytes gid;
  Group load() { return *load_group(d->storage, gid); }
  // ASSERT_TRUE returns from this function only, so the calling test continues after a failed
  // save.
  void save(Group& g) { ASSERT_TRUE(save_group(d->storage, g).ok()); }
  // Gives the text of an application message, "removed" when a commit takes this member out, and
  // an empty string after an error or any other message.
  std::string process(const Bytes& msg) {  // returns the epoch authenticator after a commit
    Group g = load();
    auto r = g.process(msg);
    EXPECT_TRUE(r.ok()) << d->name << ": " << r.error().text();
    if (!r.ok()) return {};
    if (auto* st = std::get_if<StagedCommit>(&*r)) {
      // Without a next epoch there is nothing to save, so the storage keeps the group as it was
      // before the removal.
      if (!st->next) return "removed";
      g = *st->next;
      save(g);
      return hex(g.epoch_authenticator());
    }
    // Saved even without a new epoch, because opening a message uses up a ratchet key and the next
    // load must know that.
    save(g);
    if (auto* app = std::get_if<ReceivedApplication>(&*r))
      return std::string(app->data.begin(), app->data.end());
    return {};
  }
  // Staging finds the private keys through this device's storage, so the KeyPackage being answered
  // must have been made on the same device. Only join_group puts the group where load() finds it.
  void join(const Bytes& welcome) {
    GroupPolicy p;
    auto sw = stage_welcome(welcome, key_package_lookup(d->storage), d->signer.private_key,
                            {nullptr, {}, p});
    ASSERT_TRUE(sw.ok()) << sw.error().text();
    ASSERT_TRUE(join_group(d->storage, *sw).ok());
  }
};

// Makes the device but no group: load() works only after a group with this gid was saved or
// joined.
Local local(const std::string& name, const Bytes& gid) {
  return Local{testing::make_device(suite(), name), gid};
}

// Seven commits form one chain, and after each the epoch authenticators of both sides are
// compared. Equal values show that both derived the same epoch secrets. Members who stay must
// process every commit before the next, or they fall an epoch behind.
TEST(MlsInterop, GroupMadeHereWithTsMlsCommitsOnBothSides) {
  Peer ts;
  if (!ts.available()) GTEST_SKIP() << "ts-mls is not installed (npm ci in libs/mls/interop)";
  CipherSuite cs = suite();
  Bytes gid = text("interop-1");
  Local alice = local("alice", gid);
  auto g0 = Group::create(cs, gid, alice.d->signer, testing::basic("alice"),
                          testing::test_capabilities(cs.id()), testing::test_lifetime(), {}, {},
                          GroupPolicy{});
  ASSERT_TRUE(g0.ok()) << g0.error().text();
  alice.save(*g0);

  // alice adds ts-mls.
  Bytes ts_kp = unhex(ts.call({{"op", "key_package"}, {"name", "ts"}})["key_package"]);
  KeyPackage kp = *decode_key_package(ts_kp);
  Group g = alice.load();
  auto out = g.commit({{Add{kp}}});
  ASSERT_TRUE(out.ok()) << out.error().text();
  // commit() leaves the new epoch pending. Merging enters it, so the authenticator compared below
  // is the one ts-mls reaches through the Welcome.
  ASSERT_TRUE(g.merge_pending_commit().ok());
  alice.save(g);
  json joined = ts.call({{"op", "join"}, {"welcome", hex(*out->welcome)}});
  EXPECT_EQ(joined["epoch_authenticator"], hex(g.epoch_authenticator()));

  // Application messages both ways.
  Group a = alice.load();
  Bytes m1 = *a.encrypt(text("hello ts"));
  // Encrypting spends a generation of alice's sending ratchet. Unsaved, the next load would use
  // the same one again.
  alice.save(a);
  EXPECT_EQ(unhex(ts.call({{"op", "process"}, {"message", hex(m1)}})["data"]), text("hello ts"));
  Bytes m2 = unhex(ts.call({{"op", "send"}, {"data", hex(text("hello alice"))}})["message"]);
  EXPECT_EQ(alice.process(m2), "hello alice");

  // ts-mls adds bob from here; alice processes, bob joins.
  Local bob = local("bob", gid);
  KeyPackage bob_kp = testing::new_key_package(cs, *bob.d);
  // The inner braces make a JSON array of one hex string.
  json c1 = ts.call({{"op", "commit"}, {"add", {hex(key_package_message(bob_kp))}}});
  EXPECT_EQ(alice.process(unhex(c1["commit"])), c1["epoch_authenticator"].get<std::string>());
  // Bob was not in the old epoch and cannot process the commit, so he enters through the Welcome.
  bob.join(unhex(c1["welcome"]));
  EXPECT_EQ(hex(bob.load().epoch_authenticator()), c1["epoch_authenticator"].get<std::string>());

  // bob commits an update path; ts-mls and alice follow.
  Group b = bob.load();
  // No proposals, but a forced path: the commit only replaces bob's own keys.
  auto up = b.commit({{}, true});
  ASSERT_TRUE(up.ok()) << up.error().text();
  ASSERT_TRUE(b.merge_pending_commit().ok());
  bob.save(b);
  std::string auth = hex(b.epoch_authenticator());
  EXPECT_EQ(ts.call({{"op", "process"}, {"message", hex(up->message)}})["epoch_authenticator"],
            auth);
  EXPECT_EQ(alice.process(up->message), auth);

  // ts-mls commits a path of its own (an empty commit).
  json c2 = ts.call({{"op", "commit"}});
  EXPECT_EQ(alice.process(unhex(c2["commit"])), c2["epoch_authenticator"].get<std::string>());
  EXPECT_EQ(bob.process(unhex(c2["commit"])), c2["epoch_authenticator"].get<std::string>());

  // alice removes bob; ts-mls follows.
  Group a2 = alice.load();
  // Leaves fill from the left: alice has 0, ts-mls 1 and bob 2. The index is read from bob's own
  // saved group.
  auto rm = a2.commit({{Remove{bob.load().own_leaf()}}});
  ASSERT_TRUE(rm.ok()) << rm.error().text();
  ASSERT_TRUE(a2.merge_pending_commit().ok());
  alice.save(a2);
  EXPECT_EQ(ts.call({{"op", "process"}, {"message", hex(rm->message)}})["epoch_authenticator"],
            hex(a2.epoch_authenticator()));
  EXPECT_EQ(bob.process(rm->message), "removed");

  // ts-mls adds carol and then removes her; alice follows both.
  Local carol = local("carol", gid);
  KeyPackage carol_kp = testing::new_key_package(cs, *carol.d);
  json c3 = ts.call({{"op", "commit"}, {"add", {hex(key_package_message(carol_kp))}}});
  EXPECT_EQ(alice.process(unhex(c3["commit"])), c3["epoch_authenticator"].get<std::string>());
  carol.join(unhex(c3["welcome"]));
  // Bob's removal freed leaf 2 and an Add takes the leftmost free leaf, so carol gets 2 again.
  uint32_t carol_leaf = carol.load().own_leaf().value;
  json c4 = ts.call({{"op", "commit"}, {"remove", {carol_leaf}}});
  EXPECT_EQ(alice.process(unhex(c4["commit"])), c4["epoch_authenticator"].get<std::string>());
  EXPECT_EQ(carol.process(unhex(c4["commit"])), "removed");
  // Alice and ts-mls remain.
  EXPECT_EQ(alice.load().members().size(), 2u);
}

// The roles are turned round: ts-mls creates the group, and this side starts from a Welcome, with
// no earlier state to load.
TEST(MlsInterop, GroupMadeByTsMlsJoinedHere) {
  Peer ts;
  if (!ts.available()) GTEST_SKIP() << "ts-mls is not installed (npm ci in libs/mls/interop)";
  CipherSuite cs = suite();
  Bytes gid = text("interop-2");
  ts.call({{"op", "key_package"}, {"name", "ts"}});
  ts.call({{"op", "create"}, {"group_id", hex(gid)}});
  Local dave = local("dave", gid);
  KeyPackage kp = testing::new_key_package(cs, *dave.d);
  json c = ts.call({{"op", "commit"}, {"add", {hex(key_package_message(kp))}}});
  dave.join(unhex(c["welcome"]));
  EXPECT_EQ(hex(dave.load().epoch_authenticator()), c["epoch_authenticator"].get<std::string>());
  Bytes m = unhex(ts.call({{"op", "send"}, {"data", hex(text("welcome dave"))}})["message"]);
  EXPECT_EQ(dave.process(m), "welcome dave");
  Group d = dave.load();
  Bytes reply = *d.encrypt(text("thanks"));
  // Saved before the commit below, which starts from a fresh load and must carry on from the spent
  // generation.
  dave.save(d);
  EXPECT_EQ(unhex(ts.call({{"op", "process"}, {"message", hex(reply)}})["data"]), text("thanks"));
  // dave commits a path; ts-mls follows.
  Group d2 = dave.load();
  auto up = d2.commit({{}, true});
  ASSERT_TRUE(up.ok()) << up.error().text();
  ASSERT_TRUE(d2.merge_pending_commit().ok());
  dave.save(d2);
  EXPECT_EQ(ts.call({{"op", "process"}, {"message", hex(up->message)}})["epoch_authenticator"],
            hex(d2.epoch_authenticator()));
}

}  // namespace
}  // namespace mls
