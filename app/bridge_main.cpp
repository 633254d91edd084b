// sorvanta-bridge: the program with a host for tests, scripted checks and work on the
// interface in a browser, instead of the desktop window. By default it serves the page on
// 127.0.0.1 (SVT_BRIDGE_PORT, else a port the system chooses); SVT_BRIDGE_STDIO=1 speaks
// JSON lines on standard input and output instead. SVT_BRIDGE_IDLE_TIMEOUT_MS and
// SVT_BRIDGE_MAX_CONNECTIONS change the connection limits (30 s and 256 by default).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/assets.hpp"
#include "app/modules.hpp"
#include "platform/bridge_host.hpp"
#include "platform/env.hpp"
#include "platform/stdio_host.hpp"

namespace {

std::optional<unsigned long> env_number(const char* name, unsigned long max) {
  auto text = svt::platform::env_text(name);
  if (!text) return std::nullopt;
  const char* p = text->c_str();
  char* end = nullptr;
  unsigned long v = std::strtoul(p, &end, 10);
  if (*end != '\0' || v > max) return std::nullopt;
  return v;
}

}  // namespace

int main() {
  if (svt::platform::env_value("SVT_BRIDGE_STDIO") == "1") {
    svt::platform::StdioHost host;
    return svt::shell::run(host, svt::app::run_options());
  }
  auto port = static_cast<std::uint16_t>(env_number("SVT_BRIDGE_PORT", 65535).value_or(0));
  svt::platform::BridgeLimits limits;
  if (auto ms = env_number("SVT_BRIDGE_IDLE_TIMEOUT_MS", 24ul * 3600 * 1000); ms && *ms > 0)
    limits.idle_timeout = std::chrono::milliseconds(*ms);
  if (auto n = env_number("SVT_BRIDGE_MAX_CONNECTIONS", 1u << 20); n && *n > 0) limits.max_connections = *n;
  svt::platform::PageFiles page = svt::app::page_files();
  svt::platform::BridgeHost host(std::move(page), port, limits);
  return svt::shell::run(host, svt::app::run_options());
}
