// The path texts and name rules shared by the import, the conversion and the device code.
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace svt::text {
namespace {

TEST(PathText, ComponentsStemsAndExtensions) {
  struct Case {
    const char* path;
    std::optional<std::string> last;
    std::optional<std::string> extension;  // of the last component
    std::string stem;
  };
  const Case cases[] = {
      {"/x/a.tar.GZ", "a.tar.GZ", "GZ", "a.tar"},
      {"/x/.hidden", ".hidden", std::nullopt, ".hidden"},
      {"/x/song.", "song.", "", "song"},
      {"/x/b/.", "b", std::nullopt, "b"},
      {"/x/b//", "b", std::nullopt, "b"},
      {"/x/..", std::nullopt, std::nullopt, ""},
      {"/", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto last = last_component(c.path);
    EXPECT_EQ(last, c.last);
    if (!last) continue;
    EXPECT_EQ(component_extension(*last), c.extension);
    EXPECT_EQ(component_stem(*last), c.stem);
  }
}

TEST(PathText, ParentsAndLossyText) {
  EXPECT_EQ(parent_text("/Music/Inbox/a.mp3"), "/Music/Inbox");
  EXPECT_EQ(parent_text("/a.mp3"), "/");
  EXPECT_EQ(parent_text("a.mp3"), "");
  EXPECT_EQ(parent_text("/"), std::nullopt);
  // Each maximal invalid sequence becomes one replacement character.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 x\t\xC2\xA0"), "x");
}

}  // namespace
}  // namespace svt::text
