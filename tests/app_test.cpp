// The whole program as users and scripts start it: sorvanta-bridge in its JSON-lines mode.
#include <gtest/gtest.h>


#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <set>
#include <thread>
#include <tuple>

#include "app/modules.hpp"
#include "platform/env.hpp"
#include "platform/json_reader.hpp"
#include "platform/process.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/http_bridge.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/media_fixtures.hpp"

#ifndef SVT_FAKE_FD_TOOL_BIN
#error "SVT_FAKE_FD_TOOL_BIN must name the built stand-in"
#endif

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

// The processes whose parent is `parent`, with their command names; a zombie has ended.
std::map<pid_t, std::string> live_children(pid_t parent) {
  std::map<pid_t, std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(it->path() / "status");
    std::string line, comm, state;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("State:", 0) == 0) state = line.substr(line.find_first_not_of(" \t", 6), 1);
      if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
    }
    if (ppid == parent && state != "Z") out[std::stoi(name)] = comm;
  }
  return out;
}

bool alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

std::string running_line(const std::filesystem::path& data_home) {
  return "Sorvanta is already running with the application data in " + (data_home / "com.sorvanta.desktop").string() +
         "\n";
}

TEST(Program, ASecondProgramOnTheSameFolderTouchesNothing) {
  test::TempDir home;
  test::BridgeProcess first(home.path());
  auto queued = first.invoke("enqueue_job", {{"request", {{"jobType", "convert"}}}});
  ASSERT_TRUE(queued) << queued.error();
  const std::string id = (*queued)["id"];
  ASSERT_TRUE(first.invoke("update_job", {{"request", {{"id", id}, {"state", "running"}}}}));

  test::BridgeProcess second(home.path());
  EXPECT_EQ(second.close_and_wait(), 1);
  EXPECT_EQ(second.stderr_text(), running_line(home.path()));
  // The first program's running job was not put back in the queue.
  auto listed = first.invoke("list_jobs");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0]["state"], "running");
  EXPECT_EQ(first.close_and_wait(), 0);

  // Once the first has ended the folder is free again.
  test::BridgeProcess third(home.path());
  EXPECT_TRUE(third.invoke("get_build_info"));
  EXPECT_EQ(third.close_and_wait(), 0) << third.stderr_text();
}

TEST(Program, TwoProgramsStartedAtOnceOnOneFolder) {
  for (int round = 0; round < 4; ++round) {
    test::TempDir home;  // a first start each time: both would set the database up
    test::BridgeProcess a(home.path()), b(home.path());
    test::BridgeProcess* loser = nullptr;
    for (int i = 0; i < 400 && loser == nullptr; ++i) {
      if (!a.stderr_text().empty()) loser = &a;
      else if (!b.stderr_text().empty()) loser = &b;
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(loser, nullptr) << "neither program stopped";
    test::BridgeProcess& winner = loser == &a ? b : a;
    EXPECT_EQ(loser->close_and_wait(), 1);
    EXPECT_EQ(loser->stderr_text(), running_line(home.path()));
    auto listed = winner.invoke("list_jobs");
    EXPECT_TRUE(listed) << listed.error();  // the database is there
    EXPECT_EQ(winner.close_and_wait(), 0) << winner.stderr_text();
  }
}

// ---- a folder the program cannot keep its data in ------------------------------------------

// A data home that any user can reach (the private work folder is its owner's alone).
class OpenDir {
 public:
  OpenDir() {
    std::string name = (std::filesystem::temp_directory_path() / "svt_folder_XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~OpenDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bridge in a mount namespace of its own, after `script` has prepared its data home
// there ($XDG_DATA_HOME); nothing of it is seen outside.
std::vector<std::string> in_own_mounts(const std::string& script) {
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script + " && exec \"$0\""};
}

// Why this machine cannot give the test a mount namespace with a tmpfs in it, or nothing.
std::optional<std::string> no_own_mounts() {
  OpenDir probe;
  platform::ProcessSpec spec{"/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                                  "mount -t tmpfs tmpfs \"$0\"", probe.path().string()}};
  spec.deadline = std::chrono::seconds(10);
  auto run = platform::run_process(spec);
  if (!run) return run.error();
  if (!run->success()) return "unshare -m: " + run->err;
  return std::nullopt;
}

struct Prepared {
  std::vector<std::string> launcher;
  std::shared_ptr<void> keep;  // what must live while the bridge starts (a first program)
  std::optional<std::string> skip;
};

struct RefusedFolder {
  const char* name;
  std::function<Prepared(const std::filesystem::path& home)> prepare;
  // The system's text for the cause; empty: the folder is held, and the line says so.
  std::string cause;
  // The folder held no database before, and the test can see it after.
  bool none_made;
};

void PrintTo(const RefusedFolder& c, std::ostream* os) { *os << c.name; }

class FolderRefused : public ::testing::TestWithParam<RefusedFolder> {};

TEST_P(FolderRefused, SaysWhichFolderAndWhyOnOneLineAndEndsWithStatus1) {
  const RefusedFolder& c = GetParam();
  OpenDir home;
  const auto data = home.path() / "com.sorvanta.desktop";
  Prepared prepared = c.prepare(home.path());
  if (prepared.skip) GTEST_SKIP() << *prepared.skip;
  test::BridgeProcess bridge(home.path(), {}, prepared.launcher);
  EXPECT_EQ(bridge.close_and_wait(), 1);
  EXPECT_EQ(bridge.stderr_text(), c.cause.empty() ? running_line(home.path())
                                                  : "Sorvanta cannot use the application data in " + data.string() +
                                                        ": " + c.cause + "\n");
  if (c.none_made) {
    EXPECT_FALSE(std::filesystem::exists(data / "sorvanta_metadata.db"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Program, FolderRefused,
    ::testing::Values(
        RefusedFolder{"held by a running program",
                      [](const std::filesystem::path& home) {
                        auto first = std::make_shared<test::BridgeProcess>(home);
                        EXPECT_TRUE(first->invoke("get_build_info"));
                        return Prepared{{}, first, std::nullopt};
                      },
                      "", false},
        RefusedFolder{"a folder in the lock's place",
                      [](const std::filesystem::path& home) {
                        std::filesystem::create_directories(home / "com.sorvanta.desktop" / "sorvanta.lock");
                        return Prepared{};
                      },
                      "Is a directory (os error 21)", true},
        RefusedFolder{"a lock that another user left, mode 0600",
                      [](const std::filesystem::path& home) {
                        const auto data = home / "com.sorvanta.desktop";
                        std::filesystem::create_directories(data);
                        std::filesystem::permissions(data, std::filesystem::perms(0777));
                        std::ofstream(data / "sorvanta.lock").flush();
                        Prepared p;
                        if (::geteuid() == 0) {
                          // Mode bits bind everyone but root: the program runs as another user.
                          std::filesystem::permissions(data / "sorvanta.lock", std::filesystem::perms(0600));
                          p.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
                        } else {
                          std::filesystem::permissions(data / "sorvanta.lock", std::filesystem::perms::none);
                        }
                        return p;
                      },
                      "Permission denied (os error 13)", true},
        RefusedFolder{"a read-only file system",
                      [](const std::filesystem::path&) {
                        return Prepared{in_own_mounts("mount -t tmpfs tmpfs \"$XDG_DATA_HOME\" && "
                                                      "mkdir \"$XDG_DATA_HOME/com.sorvanta.desktop\" && "
                                                      "mount -o remount,ro \"$XDG_DATA_HOME\""),
                                        nullptr, no_own_mounts()};
                      },
                      "Read-only file system (os error 30)", false},
        RefusedFolder{"a full file system",
                      [](const std::filesystem::path&) {
                        return Prepared{in_own_mounts("mount -t tmpfs -o size=1m tmpfs \"$XDG_DATA_HOME\" && "
                                                      "mkdir \"$XDG_DATA_HOME/com.sorvanta.desktop\" && "
                                                      "{ dd if=/dev/zero of=\"$XDG_DATA_HOME/filler\" bs=4096 "
                                                      "2>/dev/null; true; }"),
                                        nullptr, no_own_mounts()};
                      },
                      "No space left on device (os error 28)", false}),
    [](const ::testing::TestParamInfo<RefusedFolder>& info) {
      std::string name;
      for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(Program, ChildrenEndWhenTheProgramIsKilled) {
  test::TempDir home;
  // Twenty minutes of silence: each conversion runs for a while, from a small file.
  const auto source = home.path() / "long.flac";
  auto made = platform::run_process({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t",
                                                "1200", "-c:a", "flac", source.string()}});
  ASSERT_TRUE(made && made->success());
  test::BridgeProcess bridge(home.path());
  for (const char* preset : {"aac-lc-256", "aac-lc-128"}) {
    bridge.send("convert_audio_file", {{"request", {{"sourcePath", source.string()}, {"presetId", preset}}}});
  }
  std::map<pid_t, std::string> encoders;
  for (int i = 0; i < 600 && encoders.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    encoders.clear();
    for (const auto& [pid, comm] : live_children(bridge.pid()))
      if (comm == "ffmpeg") encoders[pid] = comm;
  }
  ASSERT_GE(encoders.size(), 2u) << bridge.stderr_text();
  bridge.kill_hard();
  for (int i = 0; i < 80 && std::ranges::any_of(encoders, [](const auto& e) { return alive(e.first); }); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (const auto& [pid, comm] : encoders) EXPECT_FALSE(alive(pid)) << comm << " " << pid << " outlived the program";
}

// The descriptors a running process holds, each with what it points at.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    out[std::stoi(it->path().filename().string())] = link_ec ? "?" : target.string();
  }
  return out;
}

std::string listing(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, target] : fds) out += " " + std::to_string(fd) + "=" + target;
  return out;
}

// A call as the page posts it, on a connection of its own; the answer is read later.
struct PostedCall {
  std::unique_ptr<test::LoopbackClient> connection;
  std::string name;
};

PostedCall post(const test::HttpBridge& bridge, const std::string& name, const Json& args) {
  PostedCall call{std::make_unique<test::LoopbackClient>(bridge.port(), std::chrono::seconds(60)), name};
  const std::string body = args.dump();
  call.connection->send(bridge.request("POST /ipc/" + name + " HTTP/1.1", "Content-Type: application/json\r\n"
                                                                             "Content-Length: " +
                                                                                std::to_string(body.size()) + "\r\n\r\n") +
                        body);
  return call;
}

std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(Program, EveryChildHoldsOnlyItsStandardStreamsWhileTheBridgeHoldsConnections) {
  // Each kind of child the program starts, started while the HTTP bridge holds its
  // listener, a connection that was used and waits for its next request, the page's
  // event socket and the connection of the very call that starts the child. Stand-ins
  // write down what they were started with; the long-lived ones (our tag reader, the
  // companion ffmpeg converting, our dns-sd) are looked at while they run.
  test::TempDir files;
  const auto track = files.path() / "pista.mp3";
  const auto long_source = files.path() / "long.flac";
  for (auto [path, input, seconds] : {std::tuple{track, "anoisesrc=d=2:c=pink:a=0.2", "2"},
                                      std::tuple{long_source, "anullsrc=r=44100:cl=stereo", "1200"}}) {
    auto made = platform::run_process({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", input, "-t", seconds, path.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  }
  // One stand-in, linked under each tool's name.
  const auto fakes = files.path() / "fakes";
  for (const auto& dir : {fakes, fakes / "path", fakes / "resources"}) std::filesystem::create_directories(dir);
  for (const auto& name : {"ffmpeg", "ffprobe", "fpcalc", "xcrun", "avahi-browse", "path/curl", "path/xdg-open",
                           "resources/afconvert"})
    std::filesystem::create_symlink(SVT_FAKE_FD_TOOL_BIN, fakes / name);
  const std::string path_with_fakes = (fakes / "path").string() + ":" + platform::env_value("PATH").value_or("/usr/bin:/bin");
  const auto our_dns_sd = test::bin_dir() / ".." / "lib" / "sorvanta" / "dns-sd";
  const Json custom_paths = {{"request", {{"ffmpegPath", (fakes / "ffmpeg").string()},
                                          {"ffprobePath", (fakes / "ffprobe").string()}}}};
  using Env = std::vector<std::pair<std::string, std::string>>;
  using Calls = std::vector<std::pair<std::string, Json>>;
  // A stand-in is looked at as it starts, before it opens anything: it holds exactly its
  // standard streams. A real child is looked at while it runs, when it may hold files and
  // pipes of its own (its input, a library being loaded, /dev/null for a child of its
  // own): from 3 up it holds no socket, and no pipe or other object without a path that
  // the program holds too (a file by its path cannot be told from one it opened itself).
  struct Seen {
    std::string tool;
    bool running;  // looked at among the running program's children (else its own record)
  };
  struct Case {
    const char* kind;
    Env env;
    Calls before;                    // answered before the child's call is posted
    std::pair<std::string, Json> call;  // starts the child
    std::vector<Seen> seen;
    Calls after;  // once the child has been looked at
  };
  const Case cases[] = {
      {"our tag reader", {}, {}, {"import_audio_files", {{"paths", {track.string()}}}}, {{"tag-reader", true}}, {}},
      {"ffprobe at a custom path", {}, {{"set_ffmpeg_custom_path", custom_paths}},
       {"import_audio_files", {{"paths", {track.string()}}}}, {{"ffprobe", false}}, {}},
      {"ffmpeg at a custom path", {}, {{"set_ffmpeg_custom_path", custom_paths}}, {"get_ffmpeg_status", Json::object()},
       {{"ffmpeg", false}}, {}},
      {"the companion ffmpeg converting", {}, {},
       {"convert_audio_file", {{"request", {{"sourcePath", long_source.string()}, {"presetId", "aac-lc-128"}}}}},
       {{"ffmpeg", true}}, {{"cancel_conversion", Json::object()}}},
      {"fpcalc", {}, {}, {"generate_fingerprint", {{"sourcePath", track.string()}}}, {{"fpcalc", false}}, {}},
      {"xcrun", {{"SVT_XCRUN", (fakes / "xcrun").string()}}, {}, {"list_ios_devices", Json::object()},
       {{"xcrun", false}}, {}},
      {"our dns-sd, and the Avahi tool it starts",
       {{"SVT_DNS_SD", our_dns_sd.string()}, {"SVT_AVAHI_BROWSE", (fakes / "avahi-browse").string()}}, {},
       {"discover_bridge_ip", Json::object()}, {{"dns-sd", true}, {"avahi-browse", false}}, {}},
      {"curl", {{"PATH", path_with_fakes}, {"SVT_AUDIODB_BASE_URL", "http://127.0.0.1:9"}}, {},
       {"audiodb_search_artist", {{"name", "Nadie"}}}, {{"curl", false}}, {}},
      {"afconvert", {{"SVT_RESOURCE_DIR", (fakes / "resources").string()}}, {}, {"get_converter_presets", Json::object()},
       {{"afconvert", false}}, {}},
      {"xdg-open", {{"PATH", path_with_fakes}}, {}, {"open_directory", {{"path", files.path().string()}}},
       {{"xdg-open", false}}, {}},
  };
  const std::set<int> standard = {0, 1, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    test::TempDir root;
    const auto log = root.path() / "started.jsonl";
    Env env = c.env;
    env.emplace_back("SVT_FAKE_FD_LOG", log.string());
    // fpcalc is taken from the application's tools folder once it is there.
    const auto tools = root.path() / "data" / "com.sorvanta.desktop" / "tools";
    std::filesystem::create_directories(tools);
    std::filesystem::create_symlink(fakes / "fpcalc", tools / "fpcalc");
    test::HttpBridge bridge(root.path(), env);

    test::LoopbackClient used(bridge.port(), std::chrono::seconds(30));
    used.send(bridge.request("POST /ipc/get_build_info HTTP/1.1", "Content-Length: 2\r\n\r\n{}"));
    ASSERT_EQ(status_of(used.read_response()), "HTTP/1.1 200 OK");
    test::LoopbackClient events(bridge.port(), std::chrono::seconds(30));
    events.send(bridge.request("GET /events HTTP/1.1",
                               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_EQ(status_of(events.read_response(true)), "HTTP/1.1 101 Switching Protocols");
    for (const auto& [name, args] : c.before) {
      auto done = post(bridge, name, args);
      ASSERT_EQ(status_of(done.connection->read_response()), "HTTP/1.1 200 OK") << name;
    }

    std::vector<PostedCall> calls;
    calls.push_back(post(bridge, c.call.first, c.call.second));
    for (const auto& seen : c.seen) {
      std::optional<std::map<int, std::string>> fds;
      std::string record;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           !fds && std::chrono::steady_clock::now() < until;) {
        if (seen.running) {
          for (const auto& [pid, comm] : live_children(bridge.pid())) {
            if (comm != seen.tool) continue;
            auto held = descriptors_of(pid);
            if (held.count(0)) fds = held;  // empty: it ended meanwhile
          }
        } else {
          std::ifstream in(log);
          for (std::string line; !fds && std::getline(in, line);) {
            Json r = Json::parse(line, nullptr, false);
            if (r.is_discarded() || r.value("tool", "") != seen.tool) continue;
            record = line;
            fds.emplace();
            for (const auto& [fd, target] : r["fds"].items()) (*fds)[std::stoi(fd)] = target.get<std::string>();
          }
        }
        if (!fds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(fds.has_value()) << seen.tool << " never started";
      std::set<int> numbers;
      for (const auto& [fd, target] : *fds) numbers.insert(fd);
      if (!seen.running) {
        EXPECT_EQ(numbers, standard) << seen.tool << " holds" << listing(*fds);
        continue;
      }
      EXPECT_TRUE(std::includes(numbers.begin(), numbers.end(), standard.begin(), standard.end()))
          << seen.tool << " holds" << listing(*fds);
      std::set<std::string> program_holds;
      for (const auto& [fd, target] : descriptors_of(bridge.pid())) program_holds.insert(target);
      std::map<int, std::string> inherited;
      for (const auto& [fd, target] : *fds) {
        const bool pathless = !target.empty() && target.front() != '/';
        if (fd > 2 && (target.rfind("socket:", 0) == 0 || (pathless && program_holds.count(target))))
          inherited[fd] = target;
      }
      EXPECT_EQ(listing(inherited), "") << seen.tool << " holds" << listing(*fds);
    }
    for (const auto& [name, args] : c.after) calls.push_back(post(bridge, name, args));
    // Every call still gets its answer: none waits on what a child holds.
    for (auto& call : calls) EXPECT_NE(status_of(call.connection->read_response()), "") << call.name;
  }
}

// How each host is ended: the HTTP bridge or the JSON-lines one, by a signal or (JSON
// lines) by the end of its input. The window's endings are in tests/e2e/window.test.ts.
struct Ending {
  const char* name;
  bool http;
  int signal;  // 0: the input ends
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class EndingWithCallsUnderWay : public ::testing::TestWithParam<Ending> {};

// The end of the program is one rule for every host, also while calls outlast the wait
// for them: a fingerprint on the command thread and an import on threads of their own,
// each waiting on an fpcalc that never ends. The program ends within the one wait (not
// after the tool's own limit of two minutes) with status 0; a copy of the database file
// alone holds every answered write, its log folded; the private temporary folder is gone
// and the stand-ins ended with the program.
TEST_P(EndingWithCallsUnderWay, EndsWithinTheWaitFoldedAndWithoutItsTemporaryFolder) {
  const Ending& ending = GetParam();
  test::TempDir root;
  const auto data = root.path() / "data" / "com.sorvanta.desktop";
  const auto tmp = root.path() / "tmp";
  std::filesystem::create_directories(data / "tools");
  std::filesystem::create_directories(tmp);
  const auto song = root.path() / "song.mp3";
  test::AudioSpec with_cover;
  with_cover.seconds = 2;
  with_cover.cover = true;
  test::make_audio(song, with_cover);
  // The cached fpcalc answers its version at once and a fingerprint never.
  test::write_script(data / "tools" / "fpcalc",
                     "case \"$*\" in *-json*) exec sleep 3600 ;; esac\necho 'fpcalc version 1.5.1'");
  const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", tmp.string()}};
  auto our_folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      if (e.path().filename().string().rfind("svt-", 0) == 0) out.push_back(e.path().string());
    return out;
  };

  std::optional<test::BridgeProcess> lines;
  std::optional<test::HttpBridge> http;
  std::vector<PostedCall> posted;
  pid_t pid;
  if (ending.http) {
    http.emplace(root.path(), env);
    pid = http->pid();
  } else {
    lines.emplace(root.path() / "data", env);
    pid = lines->pid();
  }
  auto call = [&](const std::string& name, const Json& args) -> std::string {
    if (lines) {
      auto a = lines->invoke(name, args);
      return a ? "ok" : a.error();
    }
    auto done = post(*http, name, args);
    return status_of(done.connection->read_response());
  };
  auto send = [&](const std::string& name, const Json& args) {
    if (lines) lines->send(name, args);
    else posted.push_back(post(*http, name, args));
  };
  const std::string answered = ending.http ? "HTTP/1.1 200 OK" : "ok";
  ASSERT_EQ(call("set_app_setting", {{"key", "last"}, {"value", "kept"}}), answered);
  ASSERT_EQ(call("enqueue_job", {{"request", {{"jobType", "scan"}}}}), answered);
  // The cover's extraction works in the private temporary folder.
  ASSERT_EQ(call("extract_cover_art", {{"request", {{"sourcePath", song.string()}}}}), answered);
  ASSERT_EQ(our_folders().size(), 1u);

  // The import first: the command thread hands it to threads of its own, then blocks.
  send("batch_import_with_fingerprint", {{"paths", {song.string()}}});
  send("generate_fingerprint", {{"sourcePath", song.string()}});
  std::vector<pid_t> stand_ins;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       stand_ins.size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stand_ins.clear();
    for (const auto& [child, comm] : live_children(pid))
      if (comm == "sleep") stand_ins.push_back(child);
  }
  ASSERT_EQ(stand_ins.size(), 2u) << "both calls wait on fpcalc";

  const auto asked = std::chrono::steady_clock::now();
  const int status = http ? http->signal_and_wait(ending.signal)
                     : ending.signal != 0 ? lines->signal_and_wait(ending.signal)
                                          : lines->close_and_wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(status, 0) << (lines ? lines->stderr_text() : "");
  EXPECT_LT(took, std::chrono::seconds(45)) << "ended after the tool's own limit, not the wait";

  for (int i = 0; i < 100 && std::ranges::any_of(stand_ins, alive); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (pid_t child : stand_ins) EXPECT_FALSE(alive(child)) << child << " outlived the program";
  EXPECT_EQ(our_folders(), std::vector<std::string>{});
  const auto wal = data / "sorvanta_metadata.db-wal";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal, ec) : 0u, 0u) << "the log is folded";
  test::TempDir copy;
  std::filesystem::copy_file(data / "sorvanta_metadata.db", copy.path() / "alone.db");
  auto read = platform::run_process({"sqlite3", {(copy.path() / "alone.db").string(),
                                                 "SELECT value FROM app_settings WHERE key = 'last';"
                                                 "SELECT COUNT(*) FROM jobs;"}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->out, "kept\n1\n") << read->err;
}

INSTANTIATE_TEST_SUITE_P(Program, EndingWithCallsUnderWay,
                         ::testing::Values(Ending{"JsonLinesSigterm", false, SIGTERM},
                                           Ending{"JsonLinesSigint", false, SIGINT},
                                           Ending{"JsonLinesInputEnds", false, 0},
                                           Ending{"HttpSigterm", true, SIGTERM},
                                           Ending{"HttpSigint", true, SIGINT}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// The resident memory of a running process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// An MP3 of `audio` (frames only) behind an ID3v2.3 tag of our own with this title: no
// argument to ffmpeg can be that long.
void write_mp3_with_title(const std::filesystem::path& path, const std::string& audio, const std::string& title) {
  const std::size_t frame = title.size() + 1;  // the text's encoding byte first (ISO-8859-1)
  const std::size_t tag = 10 + frame;
  std::string out = "ID3";
  out += {'\x03', '\x00', '\x00'};
  for (int shift : {21, 14, 7, 0}) out += static_cast<char>((tag >> shift) & 0x7f);
  out += "TIT2";
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((frame >> shift) & 0xff);
  out += {'\x00', '\x00', '\x00'};
  out += title;
  out += audio;
  std::ofstream(path, std::ios::binary) << out;
}

TEST(Program, MemoryComesBackAfterAnImportOfHugeTags) {
#if defined(__SANITIZE_ADDRESS__) || defined(SVT_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  // 64 files with a title of 4 MiB each: the answer of a quarter of a gigabyte goes out on
  // the wire, and once it has, the bridge holds about what it held before.
  test::TempDir root;
  const auto music = root.path() / "music";
  std::filesystem::create_directories(music);
  const auto plain = root.path() / "plain.mp3";
  auto made = platform::run_process({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=1:c=pink:r=22050",
                                                "-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0",
                                                "-write_id3v1", "0", plain.string()}});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  const std::string audio = test::read_text(plain);
  constexpr int kFiles = 64;
  constexpr std::size_t kTitle = 4u << 20;
  for (int i = 0; i < kFiles; ++i)
    write_mp3_with_title(music / ("t" + std::to_string(i) + ".mp3"), audio, std::string(kTitle, static_cast<char>('a' + i % 26)));

  test::HttpBridge bridge(root.path());
  auto import = [&](const std::filesystem::path& folder) {
    auto done = post(bridge, "import_audio_folder", {{"folderPath", folder.string()}});
    done.connection->set_timeout(std::chrono::seconds(120));
    return done.connection->read_response();
  };
  // A small import first: what the program holds once it has done one.
  const auto small = root.path() / "small";
  std::filesystem::create_directories(small);
  std::filesystem::copy_file(plain, small / "one.mp3");
  ASSERT_EQ(status_of(import(small)), "HTTP/1.1 200 OK");
  const std::size_t before = resident_bytes(bridge.pid());
  const std::string answer = import(music);
  ASSERT_EQ(status_of(answer), "HTTP/1.1 200 OK") << answer.substr(0, 300);
  ASSERT_GT(answer.size(), kFiles * kTitle) << "every title is in the answer";
  std::size_t after = resident_bytes(bridge.pid());
  for (int i = 0; i < 100 && after > before + (32u << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = resident_bytes(bridge.pid());
  }
  EXPECT_LE(after, before + (32u << 20)) << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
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
