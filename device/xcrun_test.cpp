// Our xcrun, found the way the program finds it (staged beside the companion tools, no
// SVT_XCRUN): its answers without a phone, run directly and through the page's commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/container.hpp"
#include "device/device.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

using Args = std::vector<std::string>;

const Args kList = {"devicectl", "list", "devices", "--json-output", "-"};
constexpr const char* kEmptyList = "{\"result\":{\"devices\":[]}}\n";

Args copy_to(const std::string& udid, const std::string& source, const std::string& destination) {
  return {"devicectl", "device", "copy", "to", "--device", udid, "--source", source, "--destination",
          destination, "--domain-type", "appDataContainer", "--domain-identifier", "com.sorvanta.app"};
}

class XcrunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("SVT_XCRUN"); }

  platform::ProcessResult run(const Args& args) {
    platform::ProcessSpec spec;
    spec.program = xcrun_program();
    spec.args = args;
    spec.deadline = std::chrono::seconds(30);
    auto r = platform::run_process(spec);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : platform::ProcessResult{};
  }

  test::TempDir dir;
  test::ScopedEnv short_limits{"SVT_XCRUN_TEST_TIMEOUT_MS", "700"};
};

TEST_F(XcrunTest, IsTheOneStagedBesideTheCompanionTools) {
  EXPECT_EQ(fs::path(xcrun_program()), *platform::resource_dir() / "xcrun");
  test::ScopedEnv chosen("SVT_XCRUN", "/opt/other/xcrun");
  EXPECT_EQ(xcrun_program(), "/opt/other/xcrun");
}

TEST_F(XcrunTest, AnswersEveryRunWithoutAPhone) {
  test::ScopedEnv no_usbmuxd("USBMUXD_SOCKET_ADDRESS", (dir.path() / "no-usbmuxd").string());
  fs::path file = dir.path() / "a.bin";
  test::write_text(file, "x");
  const std::string usage = "uso: xcrun devicectl list devices --json-output - | ";
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string err;  // the whole standard error, or its start for the usage line
  };
  Args other_app = copy_to("UDID-1", file, "Documents/p/a.bin");
  other_app.back() = "com.other.app";
  Args twice = copy_to("UDID-1", file, "Documents/p/a.bin");
  twice[8] = "--device";
  const Case cases[] = {
      {{"simctl", "list", "devices", "booted", "--json"}, 0, "{\"devices\":{}}\n", ""},
      {{"simctl", "get_app_container", "SIM-1", "com.sorvanta.app", "data"}, 1, "",
       "El simulador de iOS solo existe en macOS\n"},
      {kList, 0, kEmptyList, ""},
      {copy_to("UDID-1", file, "Documents/p/a.bin"), 1, "",
       "No se puede hablar con usbmuxd: instala el paquete usbmuxd y conecta el iPhone con el cable\n"},
      {copy_to("UDID-1", (dir.path() / "missing").string(), "Documents/p/a.bin"), 1, "",
       "No se pudo leer " + (dir.path() / "missing").string() + ": No such file or directory\n"},
      {{}, 64, "", usage},
      {{"simctl", "list", "devices", "--json"}, 64, "", usage},
      {{"devicectl", "list", "devices"}, 64, "", usage},
      {Args(copy_to("UDID-1", file, "d").begin(), copy_to("UDID-1", file, "d").end() - 2), 64, "", usage},
      {other_app, 64, "", usage},
      {twice, 64, "", usage},
      {{"devicectl", "device", "install", "app", "--device", "UDID-1", "x.ipa"}, 64, "", usage},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.status == 64) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(XcrunTest, ListsOnlyPhonesThatAnswer) {
  test::FakeUsbmuxd mux;
  test::ScopedEnv at("USBMUXD_SOCKET_ADDRESS", mux.socket_path().string());
  EXPECT_EQ(run(kList).out, kEmptyList);

  // A phone usbmuxd lists but whose lockdownd cannot be reached is left out, and a copy
  // to it says so; a phone usbmuxd does not list is not connected.
  mux.set_devices({test::UsbmuxDevice{}});
  auto listed = run(kList);
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, kEmptyList);
  fs::path file = dir.path() / "a.bin";
  test::write_text(file, "x");
  auto unreachable = run(copy_to(test::UsbmuxDevice{}.serial, file, "Documents/p/a.bin"));
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.err, "No se pudo hablar con el iPhone: se perdió la conexión (usbmuxd)\n");
  auto absent = run(copy_to("OTHER-UDID", file, "Documents/p/a.bin"));
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_EQ(absent.err, "El iPhone OTHER-UDID no está conectado: conéctalo con el cable\n");

  // A usbmuxd that never answers ends the list empty and a copy with its line, in time.
  mux.script_list(test::UsbmuxReplyScript{.stall = true});
  auto stalled = run(kList);
  EXPECT_EQ(stalled.exit_code, 0);
  EXPECT_EQ(stalled.out, kEmptyList);
  auto waited = run(copy_to("UDID-1", file, "Documents/p/a.bin"));
  EXPECT_EQ(waited.exit_code, 1);
  EXPECT_EQ(waited.err, "El iPhone no responde: desbloquéalo, comprueba el cable e inténtalo de nuevo\n");
  EXPECT_FALSE(waited.timed_out);
}

TEST_F(XcrunTest, ThePagesCommandsWithoutAPhoneOrSimulator) {
  test::FakeUsbmuxd mux;
  test::ScopedEnv at("USBMUXD_SOCKET_ADDRESS", mux.socket_path().string());
  test::AppFixture app{{&register_device}};
  EXPECT_EQ(app.invoke("list_ios_devices"), Json::array());

  fs::path package = dir.path() / "p.svtpkg";
  fs::create_directories(package);
  test::write_text(package / "manifest.json", "{}");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"transfer_playlist_to_ios",
       {{"name", "L"}, {"id", "pl_1"}, {"trackIds", Json::array()}, {"deviceId", "SIM-1"}, {"kind", "simulator"}},
       "El simulador de iOS solo existe en macOS"},
      {"transfer_to_ios", {{"packageDir", package.string()}, {"deviceId", "SIM-1"}, {"kind", "simulator"}},
       "App no instalada en el simulador: El simulador de iOS solo existe en macOS"},
      {"transfer_playlist_to_ios",
       {{"name", "L"}, {"id", "pl_1"}, {"trackIds", Json::array()}, {"deviceId", "UDID-1"}, {"kind", "device"}},
       "El iPhone UDID-1 no está conectado: conéctalo con el cable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = app.invoke(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace svt::device
