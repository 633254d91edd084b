// sorvanta-bridge: the program with a host for tests, scripted checks and work on the
// interface in a browser, instead of the desktop window. By default it serves the page on
// 127.0.0.1 (SVT_BRIDGE_PORT, else a port the system chooses); SVT_BRIDGE_STDIO=1 speaks
// JSON lines on standard input and output instead.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/assets.hpp"
#include "app/modules.hpp"
#include "platform/bridge_host.hpp"
#include "platform/stdio_host.hpp"

int main() {
  const char* stdio = std::getenv("SVT_BRIDGE_STDIO");
  if (stdio != nullptr && std::strcmp(stdio, "1") == 0) {
    svt::platform::StdioHost host;
    return svt::shell::run(host, svt::app::run_options());
  }
  std::uint16_t port = 0;
  if (const char* p = std::getenv("SVT_BRIDGE_PORT"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (*end == '\0' && v <= 65535) port = static_cast<std::uint16_t>(v);
  }
  svt::platform::PageFiles page;
  page.file = [](std::string_view path) { return svt::app::asset(std::string("ui/") + std::string(path)); };
  page.host_script = svt::app::asset("host/sorvanta-host.js").value_or("");
  page.icon_png = svt::app::asset("icons/32x32.png");
  svt::platform::BridgeHost host(std::move(page), port);
  return svt::shell::run(host, svt::app::run_options());
}
