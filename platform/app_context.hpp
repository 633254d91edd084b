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
  std::string url = "index.html";  // of the embedded assets
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
};

// What the page of a window may call of the shell's own functions.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window labels (patterns)
  bool local_only = true;                // the page's own content, no remote address
  std::vector<std::string> permissions;  // the default sets granted
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
  // Glob patterns of the files the asset protocol may serve.
  std::vector<std::string> asset_scope;

  SemVer semver;
  std::string description;
  std::string authors;
  std::string package_name;
  std::string dev_url;  // development builds load the page from here
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bins;  // shipped beside the program
  std::vector<Capability> capabilities;
};

}  // namespace svt::platform
