#include "web/context.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace svt::web {
namespace {

// "1.2.3": the version is held parsed; a text that does not parse ends the build of the
// context (and with it the program, with status 101).
platform::SemVer parse_version(std::string_view text) {
  platform::SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) throw std::invalid_argument("version is not a semantic version");
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') throw std::invalid_argument("version is not a semantic version");
      ++p;
    }
  }
  if (p != end) throw std::invalid_argument("version is not a semantic version");
  return v;
}

void check_loopback_url(std::string_view url) {
  if (url.rfind("http://127.0.0.1:", 0) != 0) throw std::invalid_argument("development address is not loopback");
}

}  // namespace

platform::AppContext inner() {
  platform::AppContext c;
  c.product_name = "Sorvanta";
  c.identifier = "com.sorvanta.desktop";
  c.version = "0.1.2";
  c.semver = parse_version(c.version);
  c.description = "Sorvanta desktop bridge";
  c.authors = "Sorvanta";
  c.package_name = "svt_desktop";
  c.dev_url = "http://127.0.0.1:1420";
  check_loopback_url(c.dev_url);

  platform::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Sorvanta";
  main.width = 1600;
  main.height = 960;
  c.windows.push_back(main);

  // The home folder and every mounted volume; this platform mounts volumes under /media,
  // /run/media and /mnt.
  c.asset_scope = {"$AUDIO/**/*", "$DOCUMENT/**/*", "$DOWNLOAD/**/*", "$DESKTOP/**/*",
                   "$HOME/Music/**/*", "$HOME/**/*", "/media/**/*", "/run/media/**/*", "/mnt/**/*"};

  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_bins = {"binaries/fpcalc", "binaries/ffmpeg", "binaries/ffprobe"};

  // One grant: the window "main", local content only, the default set of each facility
  // and of the dialogs. The application's own commands are outside this table.
  c.capabilities.push_back(platform::Capability{
      "default",
      {"main"},
      true,
      {"app:default", "event:default", "image:default", "menu:default", "path:default", "resources:default",
       "tray:default", "webview:default", "window:default", "dialog:default"}});
  return c;
}

}  // namespace svt::web
