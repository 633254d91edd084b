#include "platform/stdio_host.hpp"

#include <cstdio>
#include <iostream>

namespace svt::platform {

void StdioHost::write_line(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(out_mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

tl::expected<void, std::string> StdioHost::run(const AppContext&, CallSink calls, std::function<void()> on_ready) {
  on_ready();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      write_line(Json{{"id", msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr)},
                      {"err", "not a command line: expected {\"id\":..,\"cmd\":\"..\",\"args\":{..}}"}});
      continue;
    }
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    Call call;
    call.name = msg["cmd"].get<std::string>();
    call.payload = CallPayload::json(msg.contains("args") ? msg["args"] : Json::object());
    {
      std::lock_guard lock(pending_mutex_);
      ++pending_;
    }
    call.reply = [this, id](Answer a) {
      if (a) write_line(Json{{"id", id}, {"ok", *a}});
      else write_line(Json{{"id", id}, {"err", a.error()}});
      std::lock_guard lock(pending_mutex_);
      if (--pending_ == 0) pending_cv_.notify_all();
    };
    calls(std::move(call));
  }
  std::unique_lock lock(pending_mutex_);
  pending_cv_.wait(lock, [&] { return pending_ == 0; });
  return {};
}

void StdioHost::emit(const std::string& event, const Json& payload) {
  write_line(Json{{"event", event}, {"payload", payload}});
}

tl::expected<void, std::string> StdioHost::eval_script(const std::string& window_label, const std::string&) {
  return tl::unexpected("no window " + window_label);
}

}  // namespace svt::platform
