#pragma once
// What a host hands to the program for one call from the page: the command's name, its
// payload and a one-shot reply. Generic: nothing here knows any command.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/json_reader.hpp"

namespace svt::platform {

// A value, or the error text that makes the page's call fail.
using Answer = tl::expected<Json, std::string>;

// The body of a call: JSON arguments (read in place by the fast reader), raw bytes (a body
// that is not JSON), or arguments refused before any command reads them (nested too deep).
class CallPayload {
 public:
  // Arguments given as a value (in-process callers).
  static CallPayload json(const Json& value);
  static CallPayload bytes(std::string raw) { return CallPayload(Body(std::move(raw))); }
  // A request body: JSON text gives JSON arguments, anything else is bytes. The text is
  // read where it lies (no copy) when its buffer has room for the reader's padding.
  static CallPayload from_body(std::string body);
  // Arguments inside a document parsed already (the JSON-lines host's envelope).
  static CallPayload parsed(std::shared_ptr<const ParsedJson> doc, JsonRef args) {
    return CallPayload(Body(Parsed{std::move(doc), args}));
  }

  bool is_bytes() const { return std::holds_alternative<std::string>(body_); }
  // The arguments' view, or why they cannot be read. Not for bytes.
  tl::expected<JsonRef, std::string> args() const;
  // The arguments as a value.
  Json json_value() const;

 private:
  struct Parsed {
    std::shared_ptr<const ParsedJson> doc;
    JsonRef args;
  };
  struct Refused {
    std::string reason;
  };
  using Body = std::variant<Parsed, std::string, Refused>;
  explicit CallPayload(Body b) : body_(std::move(b)) {}
  Body body_;
};

struct Call {
  std::string name;
  CallPayload payload = CallPayload::json(Json::object());
  std::function<void(Answer)> reply;  // called exactly once, from any thread
};

using CallSink = std::function<void(Call)>;

}  // namespace svt::platform
