// sorvanta: the desktop program, the window "main" with the page. It reads no arguments.
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/assets.hpp"
#include "app/modules.hpp"
#include "platform/env.hpp"
#include "platform/gtk_host.hpp"

int main() {
  svt::platform::PageFiles page = svt::app::page_files();

  // Development builds load the page from the dev server of the interface instead.
#ifdef SVT_DEV_SERVER
  const bool dev_server = true;
#else
  const bool dev_server = false;
#endif

  // Tests of the real window ask for a probe (see GtkHost); users never set this.
  std::optional<svt::platform::WindowProbe> probe;
  if (auto dir = svt::platform::env_text("SVT_WINDOW_PROBE"); dir && dir->front() == '/') {
    probe = svt::platform::WindowProbe{*dir, std::nullopt, std::nullopt, std::nullopt};
    if (auto asset = svt::platform::env_text("SVT_WINDOW_PROBE_ASSET")) probe->asset_path = *asset;
    auto read_script = [](const char* variable) -> std::optional<std::string> {
      auto path = svt::platform::env_text(variable);
      if (!path || path->front() != '/') return std::nullopt;
      std::ifstream in(*path);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    probe->script = read_script("SVT_WINDOW_PROBE_SCRIPT");
    probe->early_script = read_script("SVT_WINDOW_PROBE_EARLY_SCRIPT");
  }

  svt::platform::GtkHost host(std::move(page), dev_server, probe);
  return svt::shell::run(host, svt::app::run_options());
}
