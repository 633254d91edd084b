// The whole program as users and scripts start it: sorvanta-bridge in its JSON-lines mode.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/modules.hpp"
#include "platform/json_reader.hpp"
#include "platform/process.hpp"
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

TEST(Program, EndsCleanlyWhenTheInputClosesAtOnce) {
  // No line at all: the program still lets its set-up step end before it exits.
  for (int i = 0; i < 5; ++i) {
    test::TempDir home;
    test::BridgeProcess bridge(home.path());
    EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
  }
}

TEST(Program, JsonLinesRefuseDeepNestingAndKeepServing) {
  test::TempDir home;
  test::BridgeProcess bridge(home.path());
  // 20,000 nested arrays in the arguments and in the id: each line answered with the
  // bound's text, and the program goes on.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  bridge.send_line(R"({"id":1,"cmd":"get_app_setting","args":)" + deep + "}");
  bridge.send_line(R"({"id":)" + deep + R"(,"cmd":"get_build_info","args":{}})");
  bridge.send_line("not json at all");
  auto info = bridge.invoke("get_build_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  auto refused = bridge.lines_without_id();
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].dump(), Json({{"id", nullptr}, {"err", json_depth_error()}}).dump());
  EXPECT_EQ(refused[1].dump(), Json({{"id", nullptr}, {"err", json_depth_error()}}).dump());
  EXPECT_EQ(refused[2]["err"], "not a command line: expected {\"id\":..,\"cmd\":\"..\",\"args\":{..}}");
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
}

TEST(Program, JsonLinesCarryLargeLinesWhole) {
  // Lines around and far past the size where the reader's buffer grows in large steps:
  // every value stored through one comes back whole.
  test::TempDir home;
  test::BridgeProcess bridge(home.path());
  for (std::size_t size : {std::size_t{(1u << 20) - 40}, std::size_t{(1u << 20) + 1}, std::size_t{3u << 20},
                           std::size_t{(20u << 20) + 7}}) {
    std::string value(size, 'v');
    value.front() = '<';
    value.back() = '>';
    auto set = bridge.invoke("set_app_setting", {{"key", "big"}, {"value", value}});
    ASSERT_TRUE(set.has_value()) << set.error();
    auto got = bridge.invoke("get_app_setting", {{"key", "big"}});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == value) << size;
  }
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
}

TEST(Program, JsonLinesAnswerEveryLineOfAStreamHoweverItArrives) {
  // Several lines in one piece of input, a blank line, lines past the reader's large size
  // next to small ones, and a last line with no newline before the input ends: each line
  // is read whole, once. An unknown command's error carries its name, so a long name
  // shows that its line came through intact.
  const std::string big_a = "a" + std::string(3u << 20, 'x') + "z";
  const std::string big_b = "b" + std::string((1u << 20) + 1, 'y') + "z";
  auto line = [](int id, const std::string& cmd) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":{}})";
  };
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"small lines around large ones",
       line(1, "get_build_info") + "\n\n" + line(2, big_a) + "\n" + line(3, "small_one") + "\n" + line(4, big_b)},
      {"a large line first, small lines after it",
       line(2, big_a) + "\n" + line(3, "small_one") + "\n" + line(1, "get_build_info") + "\n" + line(4, big_b) +
           "\n"},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    platform::ProcessSpec spec{(test::bin_dir() / "sorvanta-bridge").string()};
    spec.input = c.input;
    spec.env = {{"XDG_DATA_HOME", home.path().string()}, {"SVT_BRIDGE_STDIO", "1"}};
    auto run = platform::run_process(spec);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->success()) << c.what << ": " << run->err;
    std::map<long, Json> answers;
    std::size_t lines = 0;
    std::istringstream out(run->out);
    for (std::string text; std::getline(out, text); ++lines) {
      Json a = Json::parse(text);
      answers[a["id"].get<long>()] = a;
    }
    EXPECT_EQ(lines, 4u) << c.what;
    ASSERT_EQ(answers.size(), 4u) << c.what;
    EXPECT_EQ(answers[1]["ok"]["version"], "0.1.2") << c.what;
    EXPECT_TRUE(answers[2]["err"] == "Command " + big_a + " not found") << c.what;
    EXPECT_EQ(answers[3]["err"], "Command small_one not found") << c.what;
    EXPECT_TRUE(answers[4]["err"] == "Command " + big_b + " not found") << c.what;
  }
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
