// Members of a test group, each with its own storage, and helpers that move
// messages between them.
#pragma once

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

std::unique_ptr<Device> make_device(const CipherSuite& cs, const std::string& name);
// A fresh key package stored on the device; its encoded MLSMessage.
KeyPackage new_key_package(const CipherSuite& cs, Device& d, bool last_resort = false);
// Creates a group on d (stored) with the given extensions.
void create_group(const CipherSuite& cs, Device& d, const Bytes& gid, Extensions ext = {});

}  // namespace mls::testing
