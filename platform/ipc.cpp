/*
 * Turns a call's arguments or request body into a payload that commands read through one parsed
 * view, and keeps the table of arguments that hosts may stream. Values are written out and parsed
 * again, so in-process calls follow the same reading path as requests. The table is shared by all
 * threads and guarded by its own mutex.
 */
#include "platform/ipc.hpp"

#include <map>
#include <mutex>

#include "platform/json_writer.hpp"

namespace svt::platform {

CallPayload CallPayload::json(const Json& value) {
  std::string text = write_json(value);
  text.reserve(text.size() + ParsedJson::padding());
  auto doc = ParsedJson::parse(text);
  if (!doc) return CallPayload(Body(Refused{doc.error()}));
  auto shared = std::make_shared<const ParsedJson>(std::move(*doc));
  // Taken before the pointer is moved, as the order in which call arguments are evaluated is not
  // fixed.
  JsonRef root = shared->root();
  return parsed(std::move(shared), root);
}

CallPayload CallPayload::from_body(std::string body) {
  auto doc = ParsedJson::parse(body);
  if (!doc) {
    // JSON nested too deep is refused with its reason; any other parse failure means the body is
    // bytes.
    if (doc.error() == json_depth_error()) return CallPayload(Body(Refused{doc.error()}));
    return bytes(std::move(body));
  }
  body = std::string();  // the document holds what it needs
  auto shared = std::make_shared<const ParsedJson>(std::move(*doc));
  JsonRef root = shared->root();
  return parsed(std::move(shared), root);
}

tl::expected<JsonRef, std::string> CallPayload::args() const {
  if (const auto* p = std::get_if<Parsed>(&body_)) return p->args;
  if (const auto* r = std::get_if<Refused>(&body_)) return tl::unexpected(r->reason);
  return tl::unexpected(std::string("the call carries bytes"));
}

// Bytes and refused arguments both become an empty object here; `args()` gives the reason.
Json CallPayload::json_value() const {
  auto a = args();
  return a ? a->to_json() : Json::object();
}

namespace {
struct StreamedArguments {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> keys;
};
StreamedArguments& streamed_arguments() {
  static auto* s = new StreamedArguments();  // never destroyed: hosts may ask at exit
  return *s;
}
}  // namespace

void allow_streamed_argument(const std::string& command, const std::string& key) {
  auto& s = streamed_arguments();
  std::lock_guard lock(s.mutex);
  // A later registration for the same command replaces its key.
  s.keys[command] = key;
}

std::optional<std::string> streamed_argument(std::string_view command) {
  auto& s = streamed_arguments();
  std::lock_guard lock(s.mutex);
  auto it = s.keys.find(command);
  if (it == s.keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace svt::platform
