/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls. Reading, storing and
 * removing pass the same schema and the same "service" and "user" attributes, so they address the
 * same entry. Failures arrive as a GError, whose text take_error() copies out. The class holds no
 * state between calls.
 */
#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace lorvane::platform {

namespace {

// The schema's name is matched along with the attributes, so changing either would leave stored
// entries unfound. The row with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"app.lorvane.ProfileKey",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `e`: the text is copied before the error is freed, and null gives "unknown
// error".
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  lv::Status open() override {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (!service) return lv::err(take_error(e));
    // Only whether a session opens matters here, so the reference is given back at once.
    g_object_unref(service);
    return {};
  }

  CredentialRead read(const std::string& service, const std::string& user) override {
    CredentialRead out;
    GError* e = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &e, "service", service.c_str(), "user", user.c_str(), nullptr);
    // A null value can mean a failure or a missing entry; only the error tells them apart, so it
    // is tested first.
    if (e) {
      out.kind = CredentialRead::Kind::Failed;
      out.error = take_error(e);
      return out;
    }
    if (!value) {
      out.kind = CredentialRead::Kind::Missing;
      return out;
    }
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    out.kind = CredentialRead::Kind::Found;
    // Copied by length, so zero bytes survive, and before the unref, since `data` belongs to
    // `value`.
    out.secret.assign(reinterpret_cast<const uint8_t*>(data),
                      reinterpret_cast<const uint8_t*>(data) + len);
    secret_value_unref(value);
    return out;
  }

  lv::Status store(const std::string& service, const std::string& user,
                   lv::ByteView secret) override {
    GError* e = nullptr;
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    std::string label = "Lorvane profile key for " + user;
    // An entry with the same attributes is updated rather than doubled. The label is only what
    // keyring tools display; lookups don't use it.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, nullptr, &e, "service",
                                                    service.c_str(), "user", user.c_str(), nullptr);
    // Released before the result is tested, so both outcomes free it.
    secret_value_unref(value);
    if (!ok) return lv::err(take_error(e));
    return {};
  }

  lv::Status remove(const std::string& service, const std::string& user) override {
    GError* e = nullptr;
    secret_password_clear_sync(schema(), nullptr, &e, "service", service.c_str(), "user",
                               user.c_str(), nullptr);
    // The call's return value is also false when nothing matched, so only the error counts as a
    // failure.
    if (e) return lv::err(take_error(e));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace lorvane::platform
