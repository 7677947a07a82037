// Credentials, capabilities, lifetimes and extensions (RFC 9420 sections 5.3,
// 7.2, 13). Extensions travel as raw bytes so that unknown types pass
// through unchanged; the known payloads have typed views in extensions.h.
#pragma once

#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/types.h"

namespace mls {

struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;
  MLS_FIELDS(extension_type, extension_data)
  friend bool operator==(const Extension&, const Extension&) = default;
};
using Extensions = std::vector<Extension>;

const Extension* find_extension(const Extensions& list, ExtensionType type);
// Refuses a list that names one type twice.
lv::Status check_unique_extensions(const Extensions& list);

struct Certificate {
  Bytes cert_data;
  MLS_FIELDS(cert_data)
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

struct BasicCredential {
  Bytes identity;
  MLS_FIELDS(identity)
  friend bool operator==(const BasicCredential&, const BasicCredential&) = default;
};

struct X509Credential {
  std::vector<Certificate> certificates;
  MLS_FIELDS(certificates)
  friend bool operator==(const X509Credential&, const X509Credential&) = default;
};

using Credential = tls::Select<CredentialType, tls::Case<credential_type::kBasic, BasicCredential>,
                               tls::Case<credential_type::kX509, X509Credential>>;

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuiteId> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  MLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  MLS_FIELDS(not_before, not_after)
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

}  // namespace mls
