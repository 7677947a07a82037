// Devices with their own MLS storage for tests of the group code: each is a
// real member (own key packages, own storage); groups are created, joined
// and advanced through the core's own operations.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls.h"
#include "mls/key_package.h"
#include "mls/storage.h"

namespace lorvane::testing_mls {

// The accounts the group tests' devices belong to.
inline const std::string kAlice = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kBob = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";

struct Device {
  std::string account;
  MlsIdentity id;

  MlsStorage& storage() const { return *id.storage; }
  const Key32& key() const { return id.signer.public_key(); }
  MemberDevice member() const { return {account, key()}; }
  lv::Bytes key_package(bool last_resort = false) const {
    auto kps = generate_key_package(id, 1, last_resort);
    EXPECT_TRUE(kps.ok()) << kps.error().text();
    return kps.value().at(0);
  }
};

inline std::unique_ptr<Device> make_device(const std::string& account) {
  auto d = std::make_unique<Device>();
  d->account = account;
  d->id = new_mls_identity(account, SigningKey::generate(), std::nullopt).value();
  return d;
}

inline lv::Bytes random_group_id() { return lv::random_bytes(32); }

inline GroupExtension group_record(const std::string& admin, const std::string& hub = "hub.test") {
  GroupExtension e;
  e.kind = "group";
  e.hub = hub;
  e.admins = {admin};
  e.since[admin] = 0;
  return e;
}

// Every device's chain, as the Welcome checks see it.
struct Chains {
  std::map<std::string, std::set<Key32>> ever;     // every device the chain listed
  std::map<std::string, std::set<Key32>> current;  // devices counting now
  void add(const Device& d) {
    ever[d.account].insert(d.key());
    current[d.account].insert(d.key());
  }

  WelcomeChecks checks() const {
    WelcomeChecks c;
    c.now = 1000000;
    c.account_devices = [this](const std::string& account,
                               uint64_t) -> lv::Result<std::vector<ChainStep>> {
      ChainStep step;
      step.state.id = account;
      auto it = ever.find(account);
      if (it != ever.end())
        for (const Key32& k : it->second) step.state.devices[k] = "device";
      return std::vector<ChainStep>{step};
    };
    c.device_authorized_at = [this](const std::string& account, const Key32& key,
                                    uint64_t) -> lv::Result<bool> {
      auto it = current.find(account);
      return it != current.end() && it->second.count(key) > 0;
    };
    c.handle_for_account = [](const std::string& account) { return "h" + account.substr(3); };
    return c;
  }
};

// Adds the devices to the group in one commit from `by`, merges it and lets
// each join from the Welcome.
inline void add_devices(const Device& by, const lv::Bytes& group,
                        std::vector<const Device*> devices, const Chains& chains) {
  std::vector<lv::Bytes> kps;
  for (const Device* d : devices) kps.push_back(d->key_package());
  auto commit = commit_device_changes(by.id, lv::view(group), kps, {}, std::nullopt);
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  ASSERT_TRUE(merge_pending_commit(by.storage(), lv::view(group)).ok());
  ASSERT_TRUE(commit->welcome_bytes.has_value());
  for (const Device* d : devices) {
    std::optional<std::string> inviter;
    auto joined = handle_welcome(d->storage(), lv::view(*commit->welcome_bytes), d->id,
                                 chains.checks(), inviter);
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    EXPECT_EQ(*joined, group);
  }
}

// A group created by `creator` holding every device given.
inline lv::Bytes make_group(const Device& creator, std::vector<const Device*> others,
                            const Chains& chains) {
  lv::Bytes gid = random_group_id();
  GroupExtension ext = group_record(creator.account);
  for (const Device* d : others) ext.since[d->account] = 1;
  auto hub = create_mls_group(creator.id, lv::view(gid), ext);
  EXPECT_TRUE(hub.ok()) << hub.error().text();
  if (!others.empty()) add_devices(creator, gid, others, chains);
  return gid;
}

inline mls::Group loaded(const Device& d, const lv::Bytes& gid) {
  auto g = load_mls_group(d.storage(), lv::view(gid));
  EXPECT_TRUE(g.ok()) << g.error().text();
  return std::move(g).value();
}

// An application message from `d` to the group.
inline lv::Bytes encrypt(const Device& d, const lv::Bytes& gid, std::string_view text) {
  mls::Group g = loaded(d, gid);
  auto m = g.encrypt(lv::view(text));
  EXPECT_TRUE(m.ok()) << m.error().text();
  EXPECT_TRUE(store_mls_group(d.storage(), g).ok());
  return m.value();
}

// A commit of the given proposals (and the queued ones) built with the
// library directly, bypassing the core's own checks; merged at once.
inline mls::CommitOutput raw_commit(const Device& d, const lv::Bytes& gid,
                                    mls::CommitOptions options) {
  mls::Group g = loaded(d, gid);
  auto out = g.commit(options);
  EXPECT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(g.merge_pending_commit().ok());
  EXPECT_TRUE(store_mls_group(d.storage(), g).ok());
  return std::move(out).value();
}

// A key package of `d` whose credential names another identity.
inline mls::KeyPackage key_package_naming(const Device& d, const std::string& identity) {
  mls::KeyPackageOptions o;
  o.credential = mls::BasicCredential{lv::to_bytes(identity)};
  o.capabilities = leaf_capabilities();
  o.lifetime = leaf_lifetime(server_now());
  auto b = mls::generate_key_package(mls_suite(), identity_signer(d.id), o);
  EXPECT_TRUE(b.ok());
  EXPECT_TRUE(
      d.storage()
          .write([&](mls::Storage& s) { return mls::store_key_package(s, mls_suite(), *b); })
          .ok());
  return b->key_package;
}

inline std::string identity_of(const std::string& account, const Key32& key) {
  return "[\"" + account + "\",\"" + lv::base64url_encode(lv::ByteView(key.data(), 32)) + "\"]";
}

inline CommitCheck accept_all() {
  return [](const CommitChange&) -> lv::Status { return {}; };
}

}  // namespace lorvane::testing_mls
