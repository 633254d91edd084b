/*
 * Keeps the table of named commands and turns a host's call into an answer. `Router::handle` finds
 * the command, refuses a stream it has no handler for, then uses `run_handler` directly for a sync
 * command or inside a spawned task for an async one. A bad argument leaves the handler as a thrown
 * `ArgumentError`, which `run_handler` turns into error text. Registration belongs before the
 * first call, since the table has no lock.
 */
#include "shell/router.hpp"

#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace svt::shell {

std::optional<JsonRef> CommandCall::lookup(const char* key) {
  if (payload_.is_bytes()) {
    fail(key, "command " + command_ + " expected a value for key " + key +
                  " but the IPC call used a bytes payload");
  }
  auto args = payload_.args();
  if (!args) fail(key, args.error());
  // Arguments that are no object count as an absent key, so `required` reports it missing and
  // `optional` gives nullopt.
  if (!args->is_object()) return std::nullopt;
  std::optional<JsonRef> found;
  std::string_view wanted(key);
  // No early exit: {"k":1,"k":2} must give 2.
  for (auto m : args->members())
    if (m.key == wanted) found = m.value;
  return found;
}

void CommandCall::fail(const char* key, const std::string& reason) {
  throw ArgumentError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

void CommandTable::add_sync(std::string name, Handler handler) { add(std::move(name), CommandKind::Sync, std::move(handler)); }
void CommandTable::add_async(std::string name, Handler handler) { add(std::move(name), CommandKind::Async, std::move(handler)); }

void CommandTable::add_streamed(const std::string& name, const std::string& key, StreamHandler handler) {
  auto it = commands_.find(name);
  if (it == commands_.end() || it->second.kind != CommandKind::Async)
    throw std::logic_error("a streamed argument needs an async command: " + name);
  it->second.stream = std::move(handler);
  platform::allow_streamed_argument(name, key);
}

void CommandTable::add(std::string name, CommandKind kind, Handler handler) {
  // `find` rejects the same lengths, so both bounds must change together.
  if (name.size() < 9 || name.size() > 31) throw std::logic_error("command name out of range: " + name);
  if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
  // The key is a separate copy because `name` itself is moved into the `Command`.
  std::string key = name;
  commands_.emplace(std::move(key), Command{std::move(name), kind, std::move(handler), nullptr});
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() < 9 || name.size() > 31) return nullptr;
  auto it = commands_.find(std::string(name));
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

Answer run_handler(const Command& command, App& app, const platform::CallPayload& payload,
                   platform::ArgStream* stream) {
  try {
    CommandCall call(app, command.name, payload);
    if (stream != nullptr) return command.stream(call, *stream);
    return command.handler(call);
  } catch (const ArgumentError& e) {
    // `ArgumentError` is no std::exception; without its own catch its text would be lost in the
    // last one.
    return tl::unexpected(e.text);
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("command {} failed: {}", command.name, e.what()));
  } catch (...) {
    return tl::unexpected(fmt::format("command {} failed", command.name));
  }
}

bool Router::handle(platform::Call& call) {
  const Command* command = table_.find(call.name);
  if (command == nullptr) return false;
  if (call.stream && !command->stream) {
    // The host then runs the request the ordinary way.
    call.reply(tl::unexpected(fmt::format("command {} takes no streamed argument", call.name)));
    return true;
  }
  if (command->kind == CommandKind::Sync) {
    call.reply(run_handler(*command, app_, call.payload));
    return true;
  }
  // From here the task owns the call, payload and stream included, and `call` is moved from.
  // `command` points into the table and `app` is a reference, so both must outlive the task.
  auto task = std::make_shared<platform::Call>(std::move(call));
  App& app = app_;
  platform::runtime::spawn(
      [command, &app, task] { task->reply(run_handler(*command, app, task->payload, task->stream.get())); });
  return true;
}

}  // namespace svt::shell
