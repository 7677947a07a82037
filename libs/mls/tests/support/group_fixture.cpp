/*
 * Builds devices and groups for tests, and drives a group whose members each keep their state in
 * their own storage. Harness operations load a member's group from storage, act on it and save it
 * again, so persistence is exercised along with the protocol. A commit or message made by one
 * member is processed by the other current members, and joiners enter through the Welcome. The
 * vectors devices_ and in_ run in parallel: a device keeps its index after removal, and only its
 * in_ flag changes.
 */
#include "support/group_fixture.h"

#include <gtest/gtest.h>

#include "mls/extensions.h"

namespace mls::testing {

Capabilities test_capabilities(CipherSuiteId suite) {
  Capabilities c;
  c.versions = {ProtocolVersion::mls10};
  c.cipher_suites = {suite};
  // Has to include the extension type that Harness::extensions requires of members, or these
  // devices could not be in its groups.
  c.extensions = {0xF0A1};
  c.credentials = {credential_type::kBasic};
  return c;
}

// Spans the whole uint64_t range, so key packages do not expire whatever the clock says.
Lifetime test_lifetime() { return Lifetime{0, ~uint64_t{0}}; }

GroupPolicy core_policy() {
  GroupPolicy p;
  p.encrypt_handshake = true;
  p.refuse_public_message = true;
  p.refuse_external_senders = true;
  p.refuse_psk_proposals = true;
  p.ratchet = RatchetConfig{5, 1000};
  return p;
}

Credential basic(const std::string& name) {
  return Credential(BasicCredential{Bytes(name.begin(), name.end())});
}

CipherSuite suite() { return *CipherSuite::find(cipher_suite::kXWingAes128GcmSha256Ed25519); }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<Device> make_device(const CipherSuite& cs, const std::string& name) {
  auto d = std::make_unique<Device>();
  d->name = name;
  d->signer = cs.generate_signature_key();
  return d;
}

KeyPackage new_key_package(const CipherSuite& cs, Device& d, bool last_resort) {
  KeyPackageOptions o;
  o.credential = basic(d.name);
  o.capabilities = test_capabilities(cs.id());
  o.lifetime = test_lifetime();
  o.last_resort = last_resort;
  auto b = generate_key_package(cs, d.signer, o);
  EXPECT_TRUE(b.ok()) << b.error().text();
  // The private keys stay in the device's storage, where stage_welcome looks them up later; a
  // package made here can therefore be joined only with this device's storage.
  EXPECT_TRUE(store_key_package(d.storage, cs, *b).ok());
  return b->key_package;
}

void create_group(const CipherSuite& cs, Device& d, const Bytes& gid, Extensions ext) {
  auto g = Group::create(cs, gid, d.signer, basic(d.name), test_capabilities(cs.id()),
                         test_lifetime(), std::move(ext), {}, core_policy());
  ASSERT_TRUE(g.ok()) << g.error().text();
  ASSERT_TRUE(save_group(d.storage, *g).ok());
}

Harness::Harness(size_t first, CipherSuiteId suite)
    : cs_(*CipherSuite::find(suite)), gid_{'g', 'r', 'o', 'u', 'p'} {
  devices_.push_back(make_device(cs_, "m0"));
  create_group(cs_, *devices_[0], gid_, extensions());
  // The creator counts as a member before the loop, which adds at most eight per commit: for first
  // = 20 the batches are 8, 8 and 3.
  in_.push_back(true);
  while (members() < first) add(std::min<size_t>(first - members(), 8), 0);
}

Extensions Harness::extensions() {
  RequiredCapabilitiesExt req{{0xF0A1}, {}, {}};
  return {*make_extension(req), Extension{0xF0A1, Bytes{'{', '}'}}};
}

size_t Harness::members() const { return std::count(in_.begin(), in_.end(), true); }

Group Harness::load(size_t i) const {
  auto g = load_group(devices_[i]->storage, gid_);
  EXPECT_TRUE(g.ok()) << g.error().text();
  return std::move(*g);
}

void Harness::save(size_t i, Group& g) {
  auto saved = save_group(devices_[i]->storage, g);
  EXPECT_TRUE(saved.ok()) << saved.error().text();
}

void Harness::commit(size_t by, std::vector<Proposal> proposals, std::vector<size_t> joiners,
                     bool force_path) {
  CommitOptions o;
  o.proposals = std::move(proposals);
  o.force_path = force_path;
  commit_with(by, o, std::move(joiners));
}

void Harness::commit_with(size_t by, const CommitOptions& options, std::vector<size_t> joiners) {
  Group g = load(by);
  auto out = g.commit(options);
  ASSERT_TRUE(out.ok()) << out.error().text();
  last = *out;
  ASSERT_TRUE(g.merge_pending_commit().ok());
  // The committer moves to the new epoch by merging its own pending commit; the others get there
  // by processing the message.
  save(by, g);
  for (size_t i = 0; i < devices_.size(); ++i) {
    // Joiners are skipped because they have no earlier epoch to process the commit in; the Welcome
    // brings them in below.
    if (i == by || !in_[i] || std::count(joiners.begin(), joiners.end(), i)) continue;
    Group other = load(i);
    auto r = other.process(out->message);
    ASSERT_TRUE(r.ok()) << "member " << i << ": " << r.error().text();
    auto& staged = std::get<StagedCommit>(*r);
    // A removed member has no next state to save, so its stored group is deleted and later
    // deliveries pass it by.
    if (staged.self_removed) {
      delete_group(devices_[i]->storage, gid_);
      in_[i] = false;
      continue;
    }
    other = *staged.next;
    save(i, other);
    // Equal epoch authenticators show that this member derived the same epoch secrets as the
    // committer.
    EXPECT_TRUE(equal(other.epoch_authenticator(), g.epoch_authenticator())) << i;
  }
  for (size_t j : joiners) {
    ASSERT_TRUE(out->welcome);
    auto sw = stage_welcome(*out->welcome, devices_[j]->storage, devices_[j]->signer.private_key,
                            {nullptr, {}, core_policy()});
    ASSERT_TRUE(sw.ok()) << sw.error().text();
    ASSERT_TRUE(join_group(devices_[j]->storage, *sw).ok());
    EXPECT_TRUE(equal(sw->group->epoch_authenticator(), g.epoch_authenticator()));
    // Set only after the join has been stored, since from here on load(j) expects a group in that
    // storage.
    in_[j] = true;
  }
}

Bytes Harness::propose(size_t by, const Proposal& proposal) {
  Group g = load(by);
  auto m = g.propose(proposal);
  EXPECT_TRUE(m.ok()) << m.error().text();
  if (!m) return {};
  // Saved before delivery so that the proposal and the sender's advanced ratchet are in storage
  // for its next load.
  save(by, g);
  deliver(by, *m, [](const Received&) {});
  return *m;
}

void Harness::deliver(size_t from, const Bytes& message,
                      const std::function<void(const Received&)>& check) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (i == from || !in_[i]) continue;
    Group other = load(i);
    auto r = other.process(message);
    ASSERT_TRUE(r.ok()) << "member " << i << ": " << r.error().text();
    check(*r);
    // Saving after each message keeps the receiver's ratchet state and any received proposal for
    // the next operation.
    save(i, other);
  }
}

void Harness::send(size_t by, const std::string& text) {
  Group g = load(by);
  auto m = g.encrypt(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(m.ok()) << m.error().text();
  save(by, g);
  deliver(by, *m, [&](const Received& r) {
    EXPECT_EQ(std::get<ReceivedApplication>(r).data, Bytes(text.begin(), text.end()));
  });
}

void Harness::add(size_t count, size_t by) {
  std::vector<Proposal> props;
  std::vector<size_t> joiners;
  for (size_t k = 0; k < count; ++k) {
    // The name is built before the push, so its number equals the new device's index: with three
    // devices present, "m3" lands at index 3.
    devices_.push_back(make_device(cs_, "m" + std::to_string(devices_.size())));
    in_.push_back(false);
    props.push_back(Add{new_key_package(cs_, *devices_.back())});
    joiners.push_back(devices_.size() - 1);
  }
  commit(by, std::move(props), joiners);
}

}  // namespace mls::testing
