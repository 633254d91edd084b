// Fuzzes the router through the hosts' readers: an input that begins with "{" is one
// JSON line as the JSON-lines host reads it; any other input is a command name on its first
// line and a request body after it, as the HTTP bridge and the window read a body. Every
// call must be answered exactly once, without a crash, a leak or undefined behaviour,
// whatever the name and the arguments (nested to the reader's bound and beyond).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/stdio_host.hpp"
#include "shell/module.hpp"
#include "shell/router.hpp"

namespace {

using namespace svt;
using namespace svt::shell;

// Commands of every argument shape the program reads: texts, integers, optional texts,
// lists, maps and records read by key or by position.
struct Sample {
  std::string id;
  std::optional<std::string> album;
  std::int64_t count = 0;
  std::optional<std::uint16_t> year;
  std::vector<std::string> genres;
  bool flag = false;
  std::optional<double> score;
  static constexpr const char* record_name = "Sample";
  static constexpr auto fields = std::make_tuple(
      field("id", &Sample::id), field("album", &Sample::album), field("count", &Sample::count),
      field("year", &Sample::year), field("genres", &Sample::genres), field("flag", &Sample::flag),
      field("score", &Sample::score));
};

class NullHost : public platform::Host {
 public:
  tl::expected<void, std::string> run(const platform::AppContext&, platform::CallSink, std::function<void()>) override {
    return {};
  }
  void emit(const std::string&, const Json&) override {}
  tl::expected<void, std::string> eval_script(const std::string&, const std::string&) override {
    return tl::unexpected(std::string("none"));
  }
  tl::expected<std::filesystem::path, std::string> app_data_dir() override {
    return tl::unexpected(std::string("none"));
  }
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    register_shell(*reg);
    CommandTable& t = reg->commands;
    t.add_sync("fuzz_two_texts", [](CommandCall& c) -> Answer {
      auto a = c.text("key");
      auto b = c.text("value");
      return Json::array({a, b});
    });
    t.add_sync("fuzz_integers", [](CommandCall& c) -> Answer {
      return Json::array({c.required<std::int64_t>("limit"), c.required<std::int64_t>("offset")});
    });
    t.add_async("fuzz_optional", [](CommandCall& c) -> Answer {
      auto ip = c.opt_text("phoneIp");
      return ip ? Json(*ip) : Json(nullptr);
    });
    t.add_sync("fuzz_record", [](CommandCall& c) -> Answer { return to_json(c.required<Sample>("request")); });
    t.add_async("fuzz_records", [](CommandCall& c) -> Answer {
      auto xs = c.required<std::vector<Sample>>("tracks");
      return blocking([xs] { return tl::expected<std::vector<Sample>, std::string>(xs); });
    });
    t.add_sync("fuzz_text_map", [](CommandCall& c) -> Answer {
      return to_json(c.required<std::map<std::string, std::string>>("fingerprints"));
    });
    t.add_sync("fuzz_any_value", [](CommandCall& c) -> Answer { return c.required<Json>("value"); });
    t.add_sync("fuzz_records_text", [](CommandCall& c) -> Answer {
      return to_json_text(c.required<std::vector<Sample>>("tracks"));
    });
    return reg;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string name, body;
  std::optional<platform::CallPayload> payload;
  if (!input.empty() && input[0] == '{') {
    auto line = platform::read_command_line(input);
    if (!line) {
      (void)write_json(line.error());
      return 0;
    }
    name = line->name;
    payload = std::move(line->payload);
  } else {
    auto nl = input.find('\n');
    name = input.substr(0, nl);
    body = nl == std::string::npos ? "" : input.substr(nl + 1);
    // The shell's own functions read their bodies as values.
    (void)parse_json(body);
    payload = platform::CallPayload::from_body(body);
  }
  // open_directory would start the desktop's opener: its arguments are still read.
  if (name == "open_directory") name = "open_directory_fuzz";

  static NullHost host;
  static App app(host);
  static Router router(registry().commands, app);

  auto answers = std::make_shared<std::atomic<int>>(0);
  std::promise<void> answered;
  auto done = answered.get_future();
  platform::Call call;
  call.name = name;
  call.payload = std::move(*payload);
  call.reply = [answers, p = std::make_shared<std::promise<void>>(std::move(answered))](platform::Answer a) {
    if (answers->fetch_add(1) == 0) p->set_value();
    // As a host writes it: ready text as it is, any other value compactly.
    (void)(a ? write_json(*a) : a.error());
  };
  if (!router.handle(call)) return 0;  // unhandled: the shell answers "not found"
  done.wait();
  if (answers->load() != 1) std::abort();
  return 0;
}
