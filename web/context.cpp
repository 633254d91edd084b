#include "web/context.hpp"

namespace svt::web {

platform::AppContext inner() {
  platform::AppContext c;
  c.product_name = "Sorvanta";
  c.identifier = "com.sorvanta.desktop";
  c.version = "0.1.2";
  c.windows.push_back(platform::WindowConfig{"main", "Sorvanta", 1600, 960, true, true});
  c.asset_scope = {"$AUDIO/**/*", "$DOCUMENT/**/*", "$DOWNLOAD/**/*", "$DESKTOP/**/*",
                   "$HOME/Music/**/*", "$HOME/**/*", "/media/**/*", "/run/media/**/*", "/mnt/**/*"};
  return c;
}

}  // namespace svt::web
