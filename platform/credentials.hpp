#pragma once
// The credential store behind the page's credential functions: one text per entry name.
// Both hosts keep entries in the Secret Service (libsecret); where none answers, and in the
// unit tests, entries live in memory until the program ends. Values never reach a log
// line, the database or a file in the clear. Every member is safe from any thread; the
// Secret Service calls block briefly on D-Bus, so call them off the GTK thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace svt::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual tl::expected<std::optional<std::string>, std::string> get(const std::string& entry) = 0;
  virtual tl::expected<void, std::string> set(const std::string& entry, const std::string& value) = 0;
  // Removing an entry that is not there succeeds.
  virtual tl::expected<void, std::string> remove(const std::string& entry) = 0;
  // Whether entries outlast the program (kept by a service), rather than end with it.
  virtual bool lasts() = 0;
};

class MemoryCredentialStore : public CredentialStore {
 public:
  tl::expected<std::optional<std::string>, std::string> get(const std::string& entry) override;
  tl::expected<void, std::string> set(const std::string& entry, const std::string& value) override;
  tl::expected<void, std::string> remove(const std::string& entry) override;
  bool lasts() override { return false; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// The Secret Service store when the service answers; otherwise an in-memory store and one
// warning (which names no entry and no value).
std::unique_ptr<CredentialStore> open_credential_store();

// The store of open_credential_store(), opened at its first use: the probe blocks on D-Bus,
// and a run that never touches a credential never touches the session bus.
class OnDemandCredentialStore : public CredentialStore {
 public:
  tl::expected<std::optional<std::string>, std::string> get(const std::string& entry) override;
  tl::expected<void, std::string> set(const std::string& entry, const std::string& value) override;
  tl::expected<void, std::string> remove(const std::string& entry) override;
  bool lasts() override;

 private:
  CredentialStore& store();
  std::once_flag once_;
  std::unique_ptr<CredentialStore> store_;
};

}  // namespace svt::platform
