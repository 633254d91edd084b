#include "shell/module.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace svt::shell {
namespace {

std::mutex settings_mutex;
// Installed once per start and never freed: callers keep the reference they were given.
const SettingsAccess* installed = nullptr;
std::vector<std::unique_ptr<SettingsAccess>>& all_installed() {
  static auto* all = new std::vector<std::unique_ptr<SettingsAccess>>();
  return *all;
}

// Without a store there is no database: every read and write answers its text.
const SettingsAccess& no_store() {
  static const SettingsAccess none{
      [](const std::string&) -> tl::expected<std::optional<std::string>, std::string> {
        return tl::unexpected(std::string("Base de datos no inicializada"));
      },
      [](const std::string&, const std::string&) -> tl::expected<void, std::string> {
        return tl::unexpected(std::string("Base de datos no inicializada"));
      }};
  return none;
}

}  // namespace

const SettingsAccess& settings() {
  std::lock_guard lock(settings_mutex);
  if (installed && installed->get && installed->set) return *installed;
  return no_store();
}

void install_settings(SettingsAccess access) {
  std::lock_guard lock(settings_mutex);
  all_installed().push_back(std::make_unique<SettingsAccess>(std::move(access)));
  installed = all_installed().back().get();
}

}  // namespace svt::shell
