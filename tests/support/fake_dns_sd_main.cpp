// Stand-in for Bonjour's dns-sd: prints the scripted lines of a lookup and then exits or
// keeps running until killed (see fake_tools.hpp).
#include <signal.h>

#include <iostream>

#include "tests/support/fake_tool_main.hpp"

using namespace svt::test::tool;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Json state = load_state();
  if (auto rule = begin_run(state, args)) return play(*rule);
  const Json lookups = state.value("lookups", Json::array());
  const Json* script = nullptr;
  for (const auto& s : lookups) {
    if (s.at("args").get<std::vector<std::string>>() == args) script = &s;
  }
  bool keep_running = true;
  if (script) {
    for (const auto& line : script->at("lines")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(line.value("delay_ms", 0)));
      std::cout << line.value("text", "") << "\n" << std::flush;
    }
    keep_running = script->value("keep_running", true);
  } else if (!args.empty() && args[0] == "-L" && args.size() >= 4) {
    std::cout << "Lookup " << args[1] << "." << args[2] << "." << args[3] << "\n" << std::flush;
  }
  if (!keep_running) return end_run(0);
  // The real lookups never end by themselves; a minute is the longest any caller waits.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return end_run(0);
}
