#pragma once
// The bridge: the program's page served to a browser on 127.0.0.1 over HTTP, with one
// WebSocket of events, for browser tests, scripted checks and work on the interface.
//
// Routes: "/" (the page; "/?token=..." trades the per-launch token for an HttpOnly,
// SameSite=Strict cookie), "POST /ipc/<command>" (200 + the JSON value, 400 + the error
// text as one JSON string), "GET /events" (the WebSocket: {"event":..,"payload":..}),
// "GET /asset/<percent-encoded absolute path>" (the asset protocol, with Range),
// "POST /shell/<function>" (dialogs, credentials, links opened outside), and for tests
// "POST /test/dialog-answer" (the answer of the next open or save dialog, as the page
// would get it), "GET /test/dialogs" (the dialogs asked for so far) and "POST /test/drop"
// ({"paths":[..]}: a drop on the window). Every route but "/?token=" needs the cookie;
// Host must be a loopback name with our port; an Origin, where sent, must be the page's
// own, and a command from any other origin is answered "Command {} not allowed by ACL".
//
// The checks above are made on a request's headers, before its body is read: a refused
// request never costs more memory than its headers. Connections are capped (beyond the cap
// they wait in the listen queue), and one that stays silent, or sends its headers or body
// no faster than one read per idle time-out, is closed.
//
// run() serves on the calling thread until SIGINT or SIGTERM; its first line on standard
// output is "Sorvanta bridge listening at http://127.0.0.1:<port>/?token=<token>".
// emit() and the dialog functions are safe from any thread. Once run() has returned, a
// dialog, waiting or asked later, is answered at once as cancelled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace svt::platform {

struct BridgeLimits {
  std::chrono::milliseconds idle_timeout{30'000};
  std::size_t max_connections = 256;
  // An event socket whose unsent events pass this many bytes, or whose write of one event
  // takes longer than the deadline, is closed (the page opens it again): a page that stops
  // reading must not make the program keep every later event for it.
  std::size_t event_queue_bytes = 8u << 20;
  std::chrono::milliseconds event_write_deadline{10'000};
};

class BridgeHost : public Host {
 public:
  // port 0 lets the system choose.
  BridgeHost(PageFiles page, std::uint16_t port = 0, BridgeLimits limits = {});
  ~BridgeHost() override;

  tl::expected<void, std::string> run(const AppContext& context, CallSink calls, std::function<void()> on_ready) override;
  void emit(const std::string& event, const Json& payload) override;
  tl::expected<void, std::string> eval_script(const std::string& window_label, const std::string& script) override;

  void open_dialog(const OpenDialogOptions& options, OpenDialogDone done) override;
  void save_dialog(const SaveDialogOptions& options, SaveDialogDone done) override;
  void message_dialog(const std::string& text, const MessageOptions& options, std::function<void()> done) override;

  tl::expected<std::optional<std::string>, std::string> credential_get(const std::string& entry) override;
  tl::expected<void, std::string> credential_set(const std::string& entry, const std::string& value) override;
  tl::expected<void, std::string> credential_delete(const std::string& entry) override;
  tl::expected<bool, std::string> credential_store_lasts() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace svt::platform
