/*
 * Keeps one text per entry name, either in the Secret Service through libsecret or in a
 * mutex-guarded map. The on-demand store forwards each call to a store chosen at the first call: a
 * probe lookup that ends without an error picks the Secret Service, an error picks memory. That
 * choice then holds for the object's life, so a service that appears or goes away later does not
 * change it. Service failures come back as error text, while an entry that is not there is an
 * empty optional, not an error.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <cstdio>

#include "platform/log.hpp"

namespace svt::platform {

tl::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(const std::string& entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

tl::expected<void, std::string> MemoryCredentialStore::set(const std::string& entry, const std::string& value) {
  std::lock_guard lock(mutex_);
  entries_[entry] = value;
  return {};
}

tl::expected<void, std::string> MemoryCredentialStore::remove(const std::string& entry) {
  std::lock_guard lock(mutex_);
  entries_.erase(entry);
  return {};
}

namespace {

// The schema and the "entry" attribute together identify an item, so lookup, store and clear must
// all pass this same schema to meet the same item. The null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.sorvanta.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied before the free, and the caller must not
// touch the pointer afterwards. Null is accepted because a store call can report failure through
// its return value alone.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return "credential store: " + text;
}

class SecretCredentialStore : public CredentialStore {
 public:
  tl::expected<std::optional<std::string>, std::string> get(const std::string& entry) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
    // The error is looked at first, since a null value alone only means that no such entry exists.
    if (error != nullptr) return tl::unexpected(take_error(error));
    if (value == nullptr) return std::optional<std::string>();
    std::optional<std::string> out{std::string(value)};
    secret_password_free(value);  // wipes the copy before freeing it
    return out;
  }

  tl::expected<void, std::string> set(const std::string& entry, const std::string& value) override {
    GError* error = nullptr;
    std::string label = "Sorvanta: " + entry;
    // Storing under an attribute value already present replaces that item, so each entry keeps one
    // value.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                             &error, "entry", entry.c_str(), nullptr);
    if (!ok || error != nullptr) return tl::unexpected(take_error(error));
    return {};
  }

  tl::expected<void, std::string> remove(const std::string& entry) override {
    GError* error = nullptr;
    // The returned boolean is left unread: it is also false when nothing matched, which counts as
    // success here.
    secret_password_clear_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
    if (error != nullptr) return tl::unexpected(take_error(error));
    return {};
  }

  bool lasts() override { return true; }
};

}  // namespace

std::unique_ptr<CredentialStore> open_credential_store() {
  // A lookup of an entry nobody writes tells whether a Secret Service answers at all.
  GError* error = nullptr;
  gchar* probe = secret_password_lookup_sync(schema(), nullptr, &error, "entry", "svt_probe", nullptr);
  if (probe != nullptr) secret_password_free(probe);
  // Finding nothing is the expected answer; only an error means that the service cannot be used.
  if (error == nullptr) return std::make_unique<SecretCredentialStore>();
  g_error_free(error);
  std::fprintf(stderr, "sorvanta: no Secret Service answers; credentials are kept in memory until the program ends\n");
  svt::log::get("platform::credentials")
      ->warn("no Secret Service answers: credentials are kept in memory until the program ends");
  return std::make_unique<MemoryCredentialStore>();
}

CredentialStore& OnDemandCredentialStore::store() {
  // Threads racing to the first use wait here until the store is set; afterwards the pointer never
  // changes, so it is read without a lock.
  std::call_once(once_, [this] { store_ = open_credential_store(); });
  return *store_;
}

tl::expected<std::optional<std::string>, std::string> OnDemandCredentialStore::get(const std::string& entry) {
  return store().get(entry);
}

tl::expected<void, std::string> OnDemandCredentialStore::set(const std::string& entry, const std::string& value) {
  return store().set(entry, value);
}

tl::expected<void, std::string> OnDemandCredentialStore::remove(const std::string& entry) {
  return store().remove(entry);
}

// Asking this opens the store too, and so may block on the probe.
bool OnDemandCredentialStore::lasts() { return store().lasts(); }

}  // namespace svt::platform
