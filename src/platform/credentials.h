// The OS credential store: one secret per (service, user) entry.
#pragma once

#include <memory>
#include <string>

#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane::platform {

struct CredentialRead {
  enum class Kind { Found, Missing, Failed };
  Kind kind = Kind::Missing;
  lv::Secret secret;  // when Found
  std::string error;  // when Failed
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Whether the store can be used at all; the error says why not.
  virtual lv::Status open() = 0;
  virtual CredentialRead read(const std::string& service, const std::string& user) = 0;
  virtual lv::Status store(const std::string& service, const std::string& user,
                           lv::ByteView secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual lv::Status remove(const std::string& service, const std::string& user) = 0;
};

// The Secret Service (gnome-keyring, KWallet, ...) through libsecret.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace lorvane::platform
