#pragma once
// The host: what stands between the program and the page. The desktop window and the
// loopback bridge implement it, and tests use an in-process one; the rest of the
// program cannot tell them apart.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/app_context.hpp"
#include "platform/dirs.hpp"
#include "platform/ipc.hpp"
#include "platform/json.hpp"

namespace svt::platform {

class Host {
 public:
  virtual ~Host() = default;

  // Runs the shell on the calling thread: creates the window "main" from the context,
  // calls on_ready once (after the window exists, before any page call is delivered to
  // `calls`), and returns when the application ends. The error is the failure text when
  // the shell cannot start or run (no display, a port that cannot be bound).
  virtual tl::expected<void, std::string> run(const AppContext& context, CallSink calls,
                                              std::function<void()> on_ready) = 0;

  // Sends an event to the page. Any thread. An event nobody listens to is lost.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // Runs a script in the web-view window with this label; an error when there is no
  // such window or the script could not run. Any thread.
  virtual tl::expected<void, std::string> eval_script(const std::string& window_label,
                                                      const std::string& script) = 0;

  virtual tl::expected<std::filesystem::path, std::string> app_data_dir() { return platform::app_data_dir(); }
  virtual std::optional<std::filesystem::path> resource_dir() { return platform::resource_dir(); }
  virtual std::optional<std::filesystem::path> executable_dir() { return platform::executable_dir(); }
};

}  // namespace svt::platform
