#pragma once
// The application handle that commands receive: the host (events, windows, the standard
// directories) and the shared state registered at start-up. Safe from any thread.
#include <any>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>

#include <tl/expected.hpp>

#include "platform/host.hpp"
#include "platform/json.hpp"

namespace svt::shell {

class App {
 public:
  explicit App(platform::Host& host) : host_(host) {}

  platform::Host& host() { return host_; }
  void emit(const std::string& event, const Json& payload) { host_.emit(event, payload); }
  tl::expected<std::filesystem::path, std::string> app_data_dir() { return host_.app_data_dir(); }
  std::optional<std::filesystem::path> resource_dir() { return host_.resource_dir(); }
  std::optional<std::filesystem::path> executable_dir() { return host_.executable_dir(); }

  // Registers one shared value of its type (start-up only).
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }

  template <class T>
  T& state() {
    std::lock_guard lock(mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) throw std::logic_error("shared state not registered");
    return *std::any_cast<std::shared_ptr<T>&>(it->second);
  }

 private:
  platform::Host& host_;
  std::mutex mutex_;
  std::map<std::type_index, std::any> state_;
};

}  // namespace svt::shell
