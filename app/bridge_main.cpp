// sorvanta-bridge: the program with a host for tests and scripted checks instead of the
// desktop window. SVT_BRIDGE_STDIO=1 speaks JSON lines on standard input and output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/modules.hpp"
#include "platform/stdio_host.hpp"

int main() {
  const char* stdio = std::getenv("SVT_BRIDGE_STDIO");
  if (stdio != nullptr && std::strcmp(stdio, "1") == 0) {
    svt::platform::StdioHost host;
    return svt::shell::run(host, svt::app::run_options());
  }
  std::fprintf(stderr, "sorvanta-bridge: set SVT_BRIDGE_STDIO=1 for the JSON-lines host\n");
  return 2;
}
