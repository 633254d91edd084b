#pragma once
// What a host hands to the program for one call from the page: the command's name, its
// payload and a one-shot reply. Generic: nothing here knows any command.
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace svt::platform {

// A value, or the error text that makes the page's call fail.
using Answer = tl::expected<Json, std::string>;

// The body of a call: JSON arguments, or raw bytes (a body that is not JSON).
class CallPayload {
 public:
  static CallPayload json(Json value) { return CallPayload(std::move(value)); }
  static CallPayload bytes(std::string raw) { return CallPayload(std::move(raw)); }
  // Parses a request body: JSON text gives JSON arguments, anything else is bytes.
  static CallPayload from_body(const std::string& body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return bytes(body);
    return json(std::move(parsed));
  }

  bool is_bytes() const { return std::holds_alternative<std::string>(body_); }
  const Json& json_value() const { return std::get<Json>(body_); }

 private:
  explicit CallPayload(Json v) : body_(std::move(v)) {}
  explicit CallPayload(std::string raw) : body_(std::move(raw)) {}
  std::variant<Json, std::string> body_;
};

struct Call {
  std::string name;
  CallPayload payload = CallPayload::json(Json::object());
  std::function<void(Answer)> reply;  // called exactly once, from any thread
};

using CallSink = std::function<void(Call)>;

}  // namespace svt::platform
