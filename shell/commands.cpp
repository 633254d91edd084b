// The shell's own commands.
#include "shell/build_info.hpp"
#include "shell/module.hpp"
#include "shell/open_directory.hpp"
#include "shell/stream_server.hpp"

namespace svt::shell {

void register_shell(Registry& registry) {
  CommandTable& t = registry.commands;
  t.add_sync("get_build_info", [](CommandCall&) -> Answer { return to_json(get_build_info()); });
  t.add_sync("get_stream_server_port", [](CommandCall&) -> Answer { return to_json(stream_server_port()); });
  // Only the function's address is stored here; registering does not start the server.
  registry.setup.start_stream_server = &start_stream_server;
  // The path is taken from the call first and captured by value, so the job given to blocking
  // holds no reference to c.
  t.add_async("open_directory", [](CommandCall& c) -> Answer {
    auto path = c.text("path");
    return blocking([path] { return open_directory(path); });
  });
}

}  // namespace svt::shell
