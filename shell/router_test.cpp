// The router's rules, driven the way the page drives them: a name and JSON in, the JSON
// answer or the error text out. The commands here are test shapes of the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/fixture.hpp"

namespace svt::shell {
namespace {

// Counts handlers that got past their argument reads. The total runs on across tests, so a test
// compares it with a value taken beforehand. Atomic because async handlers raise it from runtime
// tasks.
std::atomic<int> work_runs{0};

// A call whose answer is lost fails its test within this bound instead of holding it.
constexpr auto kAnswerBound = std::chrono::seconds(20);

// Registers one command for each argument shape or failure the tests need. Names must keep to the
// table's 9 to 31 characters and differ from those already registered, or `add` throws.
void register_test_commands(Registry& r) {
  // Two required texts, like set_app_setting.
  r.commands.add_sync("set_two_texts", [](CommandCall& c) -> Answer {
    auto key = c.text("key");
    auto value = c.text("value");
    // Placed after both reads, so a call that fails on `value` leaves the counter alone even
    // though `key` was read.
    ++work_runs;
    return Json::array({key, value});
  });
  // Two integers, like db_list_enriched_tracks.
  r.commands.add_sync("list_with_limit", [](CommandCall& c) -> Answer {
    auto limit = c.required<std::int64_t>("limit");
    auto offset = c.required<std::int64_t>("offset");
    ++work_runs;
    return Json::array({limit, offset});
  });
  // One optional text, like ping_bridge (async).
  r.commands.add_async("ping_optional", [](CommandCall& c) -> Answer {
    auto ip = c.opt_text("phoneIp");
    // Answers a text instead of null, so an absent argument gives a visible value to compare.
    return ip ? Json(*ip) : Json("none");
  });
  // No arguments at all.
  r.commands.add_async("list_nothing", [](CommandCall&) -> Answer { return Json::array(); });
  r.commands.add_async("async_texts", [](CommandCall& c) -> Answer {
    auto path = c.text("path");
    ++work_runs;
    // Sends the text through the blocking pool and back, so one call covers the spawned task, the
    // pool and the wait between them.
    return blocking([path] { return tl::expected<std::string, std::string>(path); });
  });
  // Thrown in the handler itself, so it reaches the std::exception catch in `run_handler`.
  r.commands.add_sync("throws_inside", [](CommandCall&) -> Answer { throw std::runtime_error("boom"); });
  r.commands.add_async("async_throws_blocking", [](CommandCall&) -> Answer {
    // Thrown on the blocking pool instead: it comes back as the error of the failed wait, and the
    // handler returns normally.
    return blocking([]() -> tl::expected<int, std::string> { throw std::runtime_error("worker died"); });
  });
  r.commands.add_sync("sleep_then_tag", [](CommandCall& c) -> Answer {
    // The tag comes back as the answer, which lets a test tell from the answers in which order the
    // calls ran.
    auto tag = c.text("tag");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.required<std::int64_t>("ms")));
    return tag;
  });
}

// One application serves the whole suite, so commands are registered once and state such as
// `work_runs` carries over from test to test.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new test::AppFixture({&register_test_commands}); }
  static void TearDownTestSuite() { delete app; }
  static test::AppFixture* app;
};
test::AppFixture* RouterTest::app = nullptr;

// Gives a comparable text for either outcome. A call that wrongly succeeds shows up as "<ok ...>"
// in the failed comparison, and `error()` is not touched on an answer that holds a value.
std::string err(const platform::Answer& a) { return a ? "<ok " + a->dump() + ">" : a.error(); }

TEST_F(RouterTest, NamesMatchExactlyOrAreNotFound) {
  EXPECT_TRUE(app->invoke("get_build_info").has_value());
  // Covers changed case, a missing or extra letter and stray spaces. "12345678" has 8 characters
  // and the run of "a" has 32, one outside each length bound; "db_get_stats" has a valid length
  // but is not registered here.
  for (std::string name : std::vector<std::string>{"Get_build_info", "get_build_inf", "get_build_info ", " get_build_info",
                           "get_build_infox", "", "12345678", std::string(32, 'a'), "db_get_stats"}) {
    EXPECT_EQ(err(app->invoke(name)), "Command " + name + " not found") << "[" << name << "]";
  }
}

// The first bad argument in the handler's reading order decides the error. With {"key": 5} both
// arguments are wrong, yet only `key` is reported. A null `key` is present, so it fails on its
// type and not as missing.
TEST_F(RouterTest, ArgumentsAreReadInDeclaredOrder) {
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {Json::object(), "invalid args `key` for command `set_two_texts`: command set_two_texts missing required key key"},
      {{{"key", "a"}}, "invalid args `value` for command `set_two_texts`: command set_two_texts missing required key value"},
      {{{"value", "b"}}, "invalid args `key` for command `set_two_texts`: command set_two_texts missing required key key"},
      {{{"key", nullptr}, {"value", "b"}}, "invalid args `key` for command `set_two_texts`: invalid type: null, expected a string"},
      {{{"key", 5}}, "invalid args `key` for command `set_two_texts`: invalid type: integer `5`, expected a string"},
      {{{"Key", "a"}, {"value", "b"}}, "invalid args `key` for command `set_two_texts`: command set_two_texts missing required key key"},
      // Non-object arguments: every key counts as absent.
      {Json::array({"a", "b"}), "invalid args `key` for command `set_two_texts`: command set_two_texts missing required key key"},
      {Json("text"), "invalid args `key` for command `set_two_texts`: command set_two_texts missing required key key"},
  };
  int before = work_runs;
  for (const auto& c : cases) EXPECT_EQ(err(app->invoke("set_two_texts", c.args)), c.expected) << c.args.dump();
  // Equal counts show that each failing call stopped before its handler reached the increment.
  EXPECT_EQ(work_runs, before) << "no argument error may run the work";
  // A key the handler never asks for is ignored and does not fail the call.
  auto ok = app->invoke("set_two_texts", {{"key", "a"}, {"value", "b"}, {"unrelated", 1}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Json::array({"a", "b"}));
}

// Both ends of the signed 64-bit range are accepted. One above the top, 9223372036854775808, is
// still an integer and fails as an invalid value, while 10.0 fails on its type although it has no
// fraction.
TEST_F(RouterTest, IntegersAreStrict) {
  const std::string prefix = "invalid args `limit` for command `list_with_limit`: ";
  struct Case {
    std::string limit_json;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"10", ""},
      {"-3", ""},
      {"9223372036854775807", ""},
      {"-9223372036854775808", ""},
      {"10.5", "invalid type: floating point `10.5`, expected i64"},
      {"10.0", "invalid type: floating point `10.0`, expected i64"},
      {"\"10\"", "invalid type: string \"10\", expected i64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"1e30", "invalid type: floating point `1e+30`, expected i64"},
      {"true", "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    // Built from JSON text so that the spelling of the number reaches the reader: 10 and 10.0 must
    // arrive as different kinds.
    Json args = Json::parse("{\"limit\":" + c.limit_json + ",\"offset\":0}");
    auto a = app->invoke("list_with_limit", args);
    if (c.reason.empty()) {
      ASSERT_TRUE(a.has_value()) << c.limit_json << ": " << a.error();
      // The handler answers [limit, offset], so index 0 is the limit as it came through.
      EXPECT_EQ((*a)[0], Json::parse(c.limit_json));
    } else {
      EXPECT_EQ(err(a), prefix + c.reason) << c.limit_json;
    }
  }
  // With a valid `limit` the reading goes on, and the error names the second argument.
  EXPECT_EQ(err(app->invoke("list_with_limit", {{"limit", 10}})),
            "invalid args `offset` for command `list_with_limit`: command list_with_limit missing required key offset");
}

// Null counts as absent only for an optional argument; a value of the wrong type still fails and
// does not fall back to "none".
TEST_F(RouterTest, OptionalArgumentAbsentAndNullAreTheSame) {
  EXPECT_EQ(*app->invoke("ping_optional", Json::object()), "none");
  EXPECT_EQ(*app->invoke("ping_optional", {{"phoneIp", nullptr}}), "none");
  EXPECT_EQ(*app->invoke("ping_optional", {{"phoneIp", "127.0.0.9"}}), "127.0.0.9");
  EXPECT_EQ(err(app->invoke("ping_optional", {{"phoneIp", 7}})),
            "invalid args `phoneIp` for command `ping_optional`: invalid type: integer `7`, expected a string");
}

// `lookup` checks for a bytes payload before it searches for the key, so even an optional argument
// fails here and does not count as absent.
TEST_F(RouterTest, BytesPayloadFailsTheFirstJsonArgument) {
  EXPECT_EQ(err(app->invoke_bytes("set_two_texts", "\x01\x02 not json")),
            "invalid args `key` for command `set_two_texts`: command set_two_texts expected a value for key key "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(err(app->invoke_bytes("ping_optional", "raw")),
            "invalid args `phoneIp` for command `ping_optional`: command ping_optional expected a value for key "
            "phoneIp but the IPC call used a bytes payload");
  // A command that reads no JSON argument does not care.
  EXPECT_TRUE(app->invoke_bytes("list_nothing", "raw").has_value());
  EXPECT_TRUE(app->invoke_bytes("get_build_info", "raw").has_value());
  // The name is matched before the payload is looked at, so an unknown command gives the usual
  // text.
  EXPECT_EQ(err(app->invoke_bytes("no_such_command", "raw")), "Command no_such_command not found");
}

// An async handler reads its arguments inside the spawned task. The error must therefore travel
// back through the task's reply, with the same wording as for a sync command.
TEST_F(RouterTest, AsyncArgumentErrorsAnswerFromTheTask) {
  int before = work_runs;
  EXPECT_EQ(err(app->invoke("async_texts", {{"path", Json::array()}})),
            "invalid args `path` for command `async_texts`: invalid type: sequence, expected a string");
  EXPECT_EQ(work_runs, before);
  EXPECT_EQ(*app->invoke("async_texts", {{"path", "/x"}}), "/x");
}

TEST_F(RouterTest, EscapingFailuresBecomeOneErrorText) {
  // Shared: the reply thread may still be inside set_value when the test goes on.
  auto answers = std::make_shared<std::atomic<int>>(0);
  // Held by a shared pointer, so an answer that arrives after a timed-out wait has ended the test
  // still finds a live promise.
  auto got = std::make_shared<std::promise<platform::Answer>>();
  auto fut = got->get_future();
  app->invoke_async("throws_inside", Json::object(), [answers, got](platform::Answer a) {
    // Only the first answer fulfils the promise, because a second `set_value` would throw. Further
    // answers just raise the counter, which is checked at the end.
    if ((*answers)++ == 0) got->set_value(a);
  });
  ASSERT_EQ(fut.wait_for(kAnswerBound), std::future_status::ready) << "no answer";
  auto a = fut.get();
  EXPECT_EQ(err(a), "command throws_inside failed: boom");
  auto b = app->invoke("async_throws_blocking");
  ASSERT_FALSE(b.has_value());
  // Looks only for the thrown message, since the words around it belong to the runtime's
  // failed-wait text.
  EXPECT_NE(b.error().find("worker died"), std::string::npos);
  // The router still serves after both.
  EXPECT_TRUE(app->invoke("get_build_info").has_value());
  // Checked last, so a second answer has had the time of the calls in between to arrive.
  EXPECT_EQ(*answers, 1);
}

// The first call sleeps longest, 80 ms against 0 and 20. Run side by side, the calls would tend to
// finish as second, third, first; the expected order holds only if each one ends before the next
// begins.
TEST_F(RouterTest, SyncCommandsRunOneAtATimeInDeliveryOrder) {
  struct State {
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> done;
  };
  auto st = std::make_shared<State>();
  auto finished = st->done.get_future();
  const char* tags[] = {"first", "second", "third"};
  const int sleeps[] = {80, 0, 20};
  for (int i = 0; i < 3; ++i) {
    app->invoke_async("sleep_then_tag", {{"tag", tags[i]}, {"ms", sleeps[i]}}, [st](platform::Answer a) {
      std::lock_guard lock(st->m);
      st->order.push_back(a ? a->get<std::string>() : a.error());
      // The third answer releases the waiting test. An error also counts as an answer, and its
      // text then shows up in the compared order.
      if (st->order.size() == 3) st->done.set_value();
    });
  }
  ASSERT_EQ(finished.wait_for(kAnswerBound), std::future_status::ready) << "not every call was answered";
  // The last callback sets the promise while it holds the mutex, so taking the lock here waits
  // until it has let go.
  std::lock_guard lock(st->m);
  EXPECT_EQ(st->order, (std::vector<std::string>{"first", "second", "third"}));
}

// Each call sends its own index as the path and must get it back: call 7 has to answer "7". This
// catches swapped answers as well as lost and repeated ones.
TEST_F(RouterTest, ManyAsyncCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 300;
  struct State {
    std::mutex m;
    std::vector<int> per_call = std::vector<int>(kCalls, 0);
    std::vector<std::string> wrong;
    int answered = 0;
    std::promise<void> all;
  };
  auto st = std::make_shared<State>();
  auto all = st->all.get_future();
  for (int i = 0; i < kCalls; ++i) {
    app->invoke_async("async_texts", {{"path", std::to_string(i)}}, [st, i](platform::Answer a) {
      std::lock_guard lock(st->m);
      // Counted by call and not just in total, because one repeated and one lost answer would
      // still add up to 300.
      st->per_call[i]++;
      if (!a || *a != std::to_string(i)) st->wrong.push_back(std::to_string(i));
      // Equality, not "at least", keeps a late extra answer from setting the promise a second
      // time.
      if (++st->answered == kCalls) st->all.set_value();
    });
  }
  ASSERT_EQ(all.wait_for(kAnswerBound), std::future_status::ready) << "not every call was answered";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would land now
  std::lock_guard lock(st->m);
  EXPECT_TRUE(st->wrong.empty());
  for (int n : st->per_call) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace svt::shell
