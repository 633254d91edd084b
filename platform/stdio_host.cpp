#include "platform/stdio_host.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/json_reader.hpp"
#include "platform/json_text.hpp"

namespace svt::platform {

namespace {
constexpr const char* kNotACommand = "not a command line: expected {\"id\":..,\"cmd\":\"..\",\"args\":{..}}";
}

void StdioHost::write_line(const Json& line) { write_text(dump_compact(line)); }

void StdioHost::write_text(std::string_view head, std::string_view body, std::string_view tail) {
  std::lock_guard lock(out_mutex_);
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fwrite(tail.data(), 1, tail.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

// The last member of that key (a repeated key counts with its last value).
std::optional<JsonRef> member(const JsonRef& obj, std::string_view key) {
  std::optional<JsonRef> found;
  for (auto m : obj.members())
    if (m.key == key) found = m.value;
  return found;
}

}  // namespace

tl::expected<void, std::string> StdioHost::run(const AppContext&, CallSink calls, std::function<void()> on_ready) {
  on_ready();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = ParsedJson::parse(line);
    if (!parsed) {
      // Text nested too deep is named as such; anything else is not a command line.
      write_line(Json{{"id", nullptr},
                      {"err", parsed.error() == json_depth_error() ? parsed.error() : std::string(kNotACommand)}});
      continue;
    }
    auto doc = std::make_shared<const ParsedJson>(std::move(*parsed));
    JsonRef msg = doc->root();
    std::optional<JsonRef> cmd, id_ref, args;
    if (msg.is_object()) {
      cmd = member(msg, "cmd");
      id_ref = member(msg, "id");
      args = member(msg, "args");
    }
    Json id = id_ref ? id_ref->to_json() : Json(nullptr);
    if (!cmd || !cmd->is_string()) {
      write_line(Json{{"id", id}, {"err", kNotACommand}});
      continue;
    }
    Call call;
    call.name = std::string(cmd->get_string());
    call.payload = args ? CallPayload::parsed(doc, *args) : CallPayload::json(Json::object());
    {
      std::lock_guard lock(pending_mutex_);
      ++pending_;
    }
    std::string id_text = dump_compact(id);
    call.reply = [this, id_text](Answer a) {
      if (a) write_text("{\"id\":" + id_text + ",\"ok\":", is_ready_json(*a) ? ready_text(*a) : dump_compact(*a), "}");
      else write_text("{\"id\":" + id_text + ",\"err\":", dump_compact(Json(a.error())), "}");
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
