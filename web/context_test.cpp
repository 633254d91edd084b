/*
 * Pins the values that inner() builds, then feeds its asset scope patterns to a real AssetScope
 * and probes them with sample paths on both sides of the boundary.
 */
#include "web/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/asset_scope.hpp"

namespace {

TEST(AppContext, DescribesTheOneMainWindowAndTheIdentity) {
  auto c = svt::web::inner();
  EXPECT_EQ(c.product_name, "Sorvanta");
  EXPECT_EQ(c.identifier, "com.sorvanta.desktop");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(c.semver.major, 0u);
  EXPECT_EQ(c.semver.minor, 1u);
  EXPECT_EQ(c.semver.patch, 2u);
  EXPECT_EQ(c.description, "Sorvanta desktop bridge");
  EXPECT_EQ(c.package_name, "svt_desktop");
  // ASSERT rather than EXPECT: an empty list must stop the test before windows[0] is read.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Sorvanta");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1600);
  EXPECT_EQ(w.height, 960);
  // inner() sets none of these flags, so this holds the defaults of WindowConfig.
  EXPECT_TRUE(w.resizable && w.file_drop && w.maximizable && w.minimizable && w.closable && w.decorations);
  ASSERT_EQ(c.capabilities.size(), 1u);
  EXPECT_EQ(c.capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.capabilities[0].local_only);
  EXPECT_EQ(c.external_bins, (std::vector<std::string>{"binaries/fpcalc", "binaries/ffmpeg", "binaries/ffprobe"}));
}

TEST(AppContext, TheScopeIsTheHomeFolderAndTheMountedVolumes) {
  setenv("HOME", "/home/svt-user", 1);
  svt::platform::AssetScope scope(svt::web::inner().asset_scope);
  for (const char* inside : {"/home/svt-user/Music/a.mp3", "/home/svt-user/x/y/z.flac", "/media/usb/a.mp3",
                             "/run/media/svt-user/DISCO/b.m4a", "/mnt/nas/c.ogg"})
    EXPECT_TRUE(scope.allows(inside)) << inside;
  for (const char* outside : {"/tmp/a.mp3", "/usr/share/sounds/x.ogg", "/home/other/a.mp3", "/home/svt-user", "/media"})
    EXPECT_FALSE(scope.allows(outside)) << outside;
}

}  // namespace
