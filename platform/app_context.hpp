#pragma once
// The application context: the fixed description of the program that the host needs to
// create its window and serve the page (identity, the windows, the asset scope, the
// permissions). Built once at start-up on a thread of its own.
#include <string>
#include <vector>

namespace svt::platform {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool file_drop = true;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
  // Glob patterns of the files the asset protocol may serve.
  std::vector<std::string> asset_scope;
};

}  // namespace svt::platform
