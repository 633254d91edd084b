// The whole program as users and scripts start it: sorvanta-bridge in its JSON-lines mode.
#include <gtest/gtest.h>

#include "app/modules.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/fixture.hpp"

namespace svt {
namespace {

TEST(Program, AnswersCommandsOverJsonLines) {
  test::TempDir home;
  test::BridgeProcess bridge(home.path());
  auto info = bridge.invoke("get_build_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ((*info)["version"], "0.1.2");
  auto missing = bridge.invoke("list_jobz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Command list_jobz not found");
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
}

TEST(Program, EveryRegisteredCommandHasAValidName) {
  shell::Registry registry;
  shell::register_shell(registry);
  for (auto m : app::all_modules()) m(registry);
  for (const auto& name : registry.commands.names()) {
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 31u) << name;
    EXPECT_NE(name.size(), 28u) << name;
  }
}

}  // namespace
}  // namespace svt
