#pragma once
// What a host hands to the program for one call from the page: the command's name, its
// payload and a one-shot reply. Generic: nothing here knows any command.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One array argument of a call whose request is still arriving (a whole library in one
// line): its items come in order, a batch of whole items at a time, each batch a parsed
// array of its own. What a command does with the batches stands only when, after the last,
// `sound()` says the whole request was read as sent; otherwise, and whenever the command
// answers an error, the host undoes nothing itself: it runs the request again the ordinary
// way once it is whole, and that run answers. So a command that takes batches writes them
// in a transaction that it commits only when the request was sound.
class ArgStream {
 public:
  virtual ~ArgStream() = default;
  // The next batch, or none once the array has ended or cannot be read on. Waits until one
  // is ready, or at most `patience`: a batch that does not come in time gives the stream up
  // (a slow sender must not keep a command's transaction open). A batch is valid until the
  // next call.
  virtual const ParsedJson* next(std::chrono::milliseconds patience = std::chrono::milliseconds::max()) = 0;
  // After `next` gave none: whether the whole request was read and the batches are its items.
  virtual bool sound() const = 0;
};

struct Call {
  std::string name;
  CallPayload payload = CallPayload::json(Json::object());
  std::function<void(Answer)> reply;  // called exactly once, from any thread
  // Set when the call's streamed argument (see below) comes as a stream; the payload is then
  // empty.
  std::shared_ptr<ArgStream> stream;
};

// The commands that can take an array argument as a stream, with that argument's key: a
// host may stream that argument of a very large request to them, and to nothing else.
void allow_streamed_argument(const std::string& command, const std::string& key);
std::optional<std::string> streamed_argument(std::string_view command);

using CallSink = std::function<void(Call)>;

}  // namespace svt::platform
