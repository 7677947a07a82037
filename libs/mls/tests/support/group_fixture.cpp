#include "support/group_fixture.h"

#include <gtest/gtest.h>

namespace mls::testing {

Capabilities test_capabilities(CipherSuiteId suite) {
  Capabilities c;
  c.versions = {ProtocolVersion::mls10};
  c.cipher_suites = {suite};
  c.extensions = {0xF0A1};
  c.credentials = {credential_type::kBasic};
  return c;
}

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
  EXPECT_TRUE(store_key_package(d.storage, cs, *b).ok());
  return b->key_package;
}

void create_group(const CipherSuite& cs, Device& d, const Bytes& gid, Extensions ext) {
  auto g = Group::create(cs, gid, d.signer, basic(d.name), test_capabilities(cs.id()),
                         test_lifetime(), std::move(ext), {}, core_policy());
  ASSERT_TRUE(g.ok()) << g.error().text();
  ASSERT_TRUE(save_group(d.storage, *g).ok());
}

}  // namespace mls::testing
