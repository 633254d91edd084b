#pragma once
// A host that speaks JSON lines on standard input and output, for scripted checks and
// black-box tests. In: {"id":1,"cmd":"get_build_info","args":{}} per line. Out:
// {"id":1,"ok":<value>} or {"id":1,"err":"<text>"}, and {"event":"<name>","payload":<value>}
// for every event. The host's run ends at the end of input; SIGTERM and SIGINT end it the
// same way (a line not ended by then is not read). Answers of the calls still under way
// are written as they come, for as long as the shell waits for them.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace svt::platform {
class StreamedArray;
}

namespace svt::platform {

// One input line read as a call: the id to answer with (as written back) and the call's
// name and arguments; or, for a line that is not a command, the whole answer line.
struct CommandLine {
  Json id;
  std::string name;
  CallPayload payload = CallPayload::json(Json::object());
};
tl::expected<CommandLine, Json> read_command_line(const std::string& line);

class StdioHost : public Host {
 public:
  tl::expected<void, std::string> run(const AppContext& context, CallSink calls, std::function<void()> on_ready) override;
  void emit(const std::string& event, const Json& payload) override;
  tl::expected<void, std::string> eval_script(const std::string& window_label, const std::string& script) override;

 private:
  // Reads a line as a call and hands it to `calls`, or answers why it is not one.
  void dispatch_line(const std::string& line, const CallSink& calls);
  // The reply that writes a call's answer under its id.
  std::function<void(Answer)> answer_for(std::string id_text);
  // A large line whose start names a command that takes its array as a stream: the call
  // goes out now, with the stream that the rest of the line feeds.
  std::shared_ptr<StreamedArray> start_streamed(std::string_view head, const CallSink& calls);
  std::function<void(std::shared_ptr<const std::string>)> line_ended_;
  void write_line(const Json& line);
  // {"id":<id_text>,"ok":<value>} or {"id":<id_text>,"err":"<text>"}.
  void write_answer(const std::string& id_text, const Answer& a);
  void write_text(std::string_view head, std::string_view body = {}, std::string_view tail = {});
  std::mutex out_mutex_;
  std::mutex streaming_mutex_;
  // Streamed calls not settled yet: one at a time, so that a flood of large lines costs
  // no more threads or memory than lines read whole would.
  std::size_t streaming_ = 0;
};

}  // namespace svt::platform
