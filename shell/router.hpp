#pragma once
// The command router: matches a called name against the command table, reads the
// declared arguments in order and runs the command, at once on the command thread (sync)
// or as a task on the async runtime (async). Every handled call is answered exactly once;
// an exception escaping a command becomes its error text.
//
// A command is a handler that reads its arguments through `CommandCall` first and then
// does its work:
//
//   table.add_sync("get_app_setting", [](CommandCall& c) -> Answer {
//     auto key = c.text("key");
//     return answer(get_setting(key));
//   });
//
// The first argument that is missing or of the wrong type ends the call with
// "invalid args `{key}` for command `{name}`: {reason}"; nothing after it runs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ipc.hpp"
#include "platform/runtime.hpp"
#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::shell {

using platform::Answer;

// Thrown by the argument readers; the router answers its text.
struct ArgumentError {
  std::string text;
};

class CommandCall {
 public:
  CommandCall(App& app, const std::string& command, const platform::CallPayload& payload)
      : app_(app), command_(command), payload_(payload) {}

  App& app() { return app_; }
  const std::string& command() const { return command_; }

  template <class T>
  T required(const char* key) {
    auto v = lookup(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + key);
    return read<T>(key, *v);
  }

  template <class T>
  std::optional<T> optional(const char* key) {
    auto v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }

  std::string text(const char* key) { return required<std::string>(key); }
  std::optional<std::string> opt_text(const char* key) { return optional<std::string>(key); }
  std::vector<std::string> texts(const char* key) { return required<std::vector<std::string>>(key); }

 private:
  // The argument's value; a key given twice counts with its last value.
  std::optional<JsonRef> lookup(const char* key);
  template <class T>
  T read(const char* key, const JsonRef& v) {
    try {
      return JsonCodec<T>::read(v);
    } catch (const ReadError& e) {
      fail(key, e.what());
    }
  }
  [[noreturn]] void fail(const char* key, const std::string& reason);

  App& app_;
  const std::string& command_;
  const platform::CallPayload& payload_;
};

using Handler = std::function<Answer(CommandCall&)>;
// The same command for a host that streams its array argument (see platform::ArgStream).
using StreamHandler = std::function<Answer(CommandCall&, platform::ArgStream&)>;

enum class CommandKind { Sync, Async };

struct Command {
  std::string name;
  CommandKind kind;
  Handler handler;
  StreamHandler stream;
};

class CommandTable {
 public:
  void add_sync(std::string name, Handler handler);
  void add_async(std::string name, Handler handler);
  // Lets a registered async command take its array argument `key` as a stream, through
  // `handler`, which must answer what the command's own handler would for the same items.
  void add_streamed(const std::string& name, const std::string& key, StreamHandler handler);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void add(std::string name, CommandKind kind, Handler handler);
  std::unordered_map<std::string, Command> commands_;
};

class Router {
 public:
  Router(const CommandTable& table, App& app) : table_(table), app_(app) {}
  // Answers the call (sync) or hands it to a task that will (async) and reports true; an
  // unknown name is given back unanswered (false).
  bool handle(platform::Call& call);

 private:
  const CommandTable& table_;
  App& app_;
};

// Runs one command's handler (its stream handler when a stream is given) and turns what it
// answered or threw into the answer.
Answer run_handler(const Command& command, App& app, const platform::CallPayload& payload,
                   platform::ArgStream* stream = nullptr);

// Answer helpers for work functions that answer values or error texts.
template <class T>
Answer answer(const tl::expected<T, std::string>& result) {
  if (!result) return tl::unexpected(result.error());
  if constexpr (std::is_void_v<T>) return Json(nullptr);
  else return to_json(*result);
}

// A work function's JSON value is moved into the answer, not copied: big lists stay
// single in memory.
inline Answer answer(tl::expected<Json, std::string>&& result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  return std::move(*result);
}

inline Answer answer(const tl::expected<void, std::string>& result) {
  if (!result) return tl::unexpected(result.error());
  return Json(nullptr);
}

// A result that can be large (a list that grows with the library) as ready JSON text, byte
// for byte what `answer` gives: no value tree is built and the hosts send it as it is.
template <class T>
Answer answer_text(const tl::expected<T, std::string>& result) {
  if (!result) return tl::unexpected(result.error());
  return to_json_text(*result);
}

// An async command's blocking work: run on the blocking pool and waited for; work that
// does not complete answers the runtime's failed-wait text.
template <class F>
Answer blocking(F&& work) {
  auto done = platform::runtime::blocking(std::forward<F>(work));
  if (!done) return tl::unexpected(done.error());
  return answer(std::move(*done));
}

// The same, answering ready text.
template <class F>
Answer blocking_text(F&& work) {
  auto done = platform::runtime::blocking(std::forward<F>(work));
  if (!done) return tl::unexpected(done.error());
  return answer_text(*done);
}

}  // namespace svt::shell
