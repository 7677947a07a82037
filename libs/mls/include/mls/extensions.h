// Typed payloads of the known extensions. Each names its type; the list in
// a structure keeps raw Extension values, read and written through these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/nodes.h"

namespace mls {

struct ApplicationIdExt {
  static constexpr ExtensionType kType = extension_type::kApplicationId;
  Bytes application_id;
  MLS_FIELDS(application_id)
  friend bool operator==(const ApplicationIdExt&, const ApplicationIdExt&) = default;
};

// The public ratchet tree carried in GroupInfo: optional<Node> ratchet_tree<V>.
struct RatchetTreeExt {
  static constexpr ExtensionType kType = extension_type::kRatchetTree;
  std::vector<std::optional<Node>> nodes;
  MLS_FIELDS(nodes)
  friend bool operator==(const RatchetTreeExt&, const RatchetTreeExt&) = default;
};

struct RequiredCapabilitiesExt {
  static constexpr ExtensionType kType = extension_type::kRequiredCapabilities;
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  MLS_FIELDS(extension_types, proposal_types, credential_types)
  friend bool operator==(const RequiredCapabilitiesExt&, const RequiredCapabilitiesExt&) = default;
};

struct ExternalPubExt {
  static constexpr ExtensionType kType = extension_type::kExternalPub;
  Bytes external_pub;
  MLS_FIELDS(external_pub)
  friend bool operator==(const ExternalPubExt&, const ExternalPubExt&) = default;
};

struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  MLS_FIELDS(signature_key, credential)
  friend bool operator==(const ExternalSender&, const ExternalSender&) = default;
};

struct ExternalSendersExt {
  static constexpr ExtensionType kType = extension_type::kExternalSenders;
  std::vector<ExternalSender> senders;
  MLS_FIELDS(senders)
  friend bool operator==(const ExternalSendersExt&, const ExternalSendersExt&) = default;
};

// A key-package extension with empty data.
struct LastResortExt {
  static constexpr ExtensionType kType = extension_type::kLastResort;
  MLS_FIELDS()
  friend bool operator==(const LastResortExt&, const LastResortExt&) = default;
};

// Display names of code points: "ApplicationId", "RatchetTree",
// "RequiredCapabilities", "ExternalPub", "ExternalSenders", "LastResort", or
// "Unknown(N)" with N in decimal.
std::string extension_type_name(ExtensionType type);
// "Add", "Update", "Remove", "PreSharedKey", "ReInit", "ExternalInit",
// "GroupContextExtensions", or "Unknown(N)".
std::string proposal_type_name(ProposalType type);

template <class T>
lv::Result<Extension> make_extension(const T& payload) {
  return Extension{T::kType, LV_TRY(encode(payload))};
}

// The typed payload of type T::kType in the list: nullopt when absent, an
// error when present but malformed.
template <class T>
lv::Result<std::optional<T>> read_extension(const Extensions& list) {
  const Extension* ext = find_extension(list, T::kType);
  if (!ext) return std::optional<T>();
  auto value = decode<T>(ext->extension_data);
  if (!value) return std::move(value).error().wrap("extension " + std::to_string(T::kType));
  return std::optional<T>(std::move(*value));
}

}  // namespace mls
