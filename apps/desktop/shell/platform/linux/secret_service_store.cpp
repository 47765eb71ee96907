/*
 * Keeps credentials in the desktop's Secret Service through libsecret's blocking calls, so a call
 * holds its thread until the service answers. An item is addressed by its service and account
 * attributes under one shared schema, and read, write and remove have to pass the same pair to
 * meet the same item. open acquires the service with a session and holds the reference, but the
 * other methods do not consult it.
 */
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"
#include "platform/linux/gobject_ptr.hpp"

namespace quillory::platform {

namespace {

using linux_impl::GErrorPtr;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    // Zeroed first, so the entry after "account" has a null name, which is where libsecret stops
    // reading attributes.
    SecretSchema x{};
    x.name = "com.quillory.app.Credential";
    // Items are found by their attributes alone, as other tools look them up.
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Takes over the error, so the caller must not touch raw afterwards. A null error still yields a
// text.
std::string message_of(GError* raw) {
  GErrorPtr error(raw);
  return error ? error->message : "unknown error";
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status open() override {
    // A second open does nothing; after a failed one service_ is still empty, so the next call
    // tries again.
    if (service_) return {};
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    if (!service) return fail(message_of(raw));
    service_.reset(service);
    return {};
  }

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    // Copied because a string_view need not end in NUL, while the C calls need strings that do.
    const std::string s(service), a(account);
    GError* raw = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
    // A null value alone is ambiguous, so the error is tested first; null without an error means
    // no such item, which is a success holding an empty optional.
    if (raw) return fail(message_of(raw));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to value, so they are copied out before the unref.
    std::string text(bytes, length);
    secret_value_unref(value);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return fail("the stored secret is not valid UTF-8");
    return std::optional<std::string>(std::move(text));
  }

  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = s + " " + a;
    GError* raw = nullptr;
    // Stored as bytes so a secret holding a NUL is kept whole.
    SecretValue* secret_value = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // Storing under a pair that already exists updates that item. The label is only for display
    // and plays no part in lookups.
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                              secret_value, nullptr, &raw, "service", s.c_str(),
                                                              "account", a.c_str(), nullptr);
    secret_value_unref(secret_value);
    if (!stored) return fail(message_of(raw));
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (raw) return fail(message_of(raw));
    return {};
  }

 private:
  linux_impl::GObjectPtr<SecretService> service_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quillory::platform
