// Our xcrun, found the way the program finds it (staged beside the companion tools, no
// SVT_XCRUN): its answers without a phone, run directly and through the page's commands;
// then the cable way end to end with the fake iPhone on the usbmuxd double, through the
// page's commands: the device list, a sync session, the playlist file, the library
// index, and every failure with its text and nothing half-written on the phone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "device/container.hpp"
#include "device/device.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "tests/support/fake_iphone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

using Args = std::vector<std::string>;

// The exact words the list answer needs: without the last two, the same run ends with status 64
// and the usage line, as the table in AnswersEveryRunWithoutAPhone checks.
const Args kList = {"devicectl", "list", "devices", "--json-output", "-"};
constexpr const char* kEmptyList = "{\"result\":{\"devices\":[]}}\n";

// The tests edit this list by position, so its order matters: index 8 is "--destination" and the
// last entry is the app identifier.
Args copy_to(const std::string& udid, const std::string& source, const std::string& destination) {
  return {"devicectl", "device", "copy", "to", "--device", udid, "--source", source, "--destination",
          destination, "--domain-type", "appDataContainer", "--domain-identifier", "com.sorvanta.app"};
}

// Runs the tool directly, so that a test sees its exit status, standard output and standard error
// separately, which the page's commands do not show.
class XcrunTest : public ::testing::Test {
 protected:
  // A value inherited from the developer's shell would win over the staged tool, and the tests
  // would then check some other program.
  void SetUp() override { ::unsetenv("SVT_XCRUN"); }

  // A run that could not be made is recorded as a failure without ending the test, and the caller
  // gets a default result. Callers can therefore read the fields of the answer without checking it
  // first.
  platform::ProcessResult run(const Args& args) {
    platform::ProcessSpec spec;
    spec.program = xcrun_program();
    spec.args = args;
    // Far above the 700 ms the fixture sets for the tool, so a stall should be ended by the tool
    // itself and this deadline only stops a run that hangs.
    spec.deadline = std::chrono::seconds(30);
    auto r = platform::run_process(spec);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : platform::ProcessResult{};
  }

  test::TempDir dir;
  // Set as a member, so it is in the environment before the test body starts any run and lasts
  // until the test ends.
  test::ScopedEnv short_limits{"SVT_XCRUN_TEST_TIMEOUT_MS", "700"};
};

// With the variable set, its path comes back as it is given, and the staged tool is not
// considered.
TEST_F(XcrunTest, IsTheOneStagedBesideTheCompanionTools) {
  EXPECT_EQ(fs::path(xcrun_program()), *platform::resource_dir() / "xcrun");
  test::ScopedEnv chosen("SVT_XCRUN", "/opt/other/xcrun");
  EXPECT_EQ(xcrun_program(), "/opt/other/xcrun");
}

TEST_F(XcrunTest, AnswersEveryRunWithoutAPhone) {
  // Nothing listens on a path inside a fresh temporary folder, so the answers are the same on a
  // computer that has a real usbmuxd running.
  test::ScopedEnv no_usbmuxd("USBMUXD_SOCKET_ADDRESS", (dir.path() / "no-usbmuxd").string());
  // The source has to exist for the copy to get as far as usbmuxd. With a missing source the error
  // is about the file, even though usbmuxd cannot be reached either.
  fs::path file = dir.path() / "a.bin";
  test::write_text(file, "x");
  const std::string usage = "uso: xcrun devicectl list devices --json-output - | ";
  // Status 0 is an answer, 1 is a run that was understood but failed, and 64 is one whose
  // arguments are not accepted.
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string err;  // the whole standard error, or its start for the usage line
  };
  Args other_app = copy_to("UDID-1", file, "Documents/p/a.bin");
  other_app.back() = "com.other.app";
  // Index 8 held "--destination", so this list names --device twice and has no destination, while
  // its length stays right.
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
      {Args(other_app.begin(), other_app.end() - 2), 64, "", usage},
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
    // The usage text is compared by its start only; the second check makes it a single line,
    // because the first line break has to be the last character. Other errors are compared whole.
    if (c.status == 64) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Goes from no phone to a listed one without pairing, then to one with a pair record but no
// lockdownd, and last to a usbmuxd that stalls. The order matters because each step builds on the
// state the double already has.
TEST_F(XcrunTest, ListsOnlyPhonesThatAnswer) {
  test::FakeUsbmuxd mux;
  test::ScopedEnv at("USBMUXD_SOCKET_ADDRESS", mux.socket_path().string());
  EXPECT_EQ(run(kList).out, kEmptyList);

  // A phone usbmuxd lists but whose lockdownd cannot be reached is left out, and a copy
  // to it says so (with no pairing, that comes first); a phone usbmuxd does not list is
  // not connected.
  mux.set_devices({test::UsbmuxDevice{}});
  fs::path file = dir.path() / "a.bin";
  test::write_text(file, "x");
  EXPECT_EQ(run(copy_to(test::UsbmuxDevice{}.serial, file, "Documents/p/a.bin")).err,
            "El iPhone no está emparejado con este ordenador: desbloquéalo y acepta «Confiar»\n");
  // A record with just a HostID is enough to get past the pairing check, so the next copy fails at
  // the following step, reaching lockdownd.
  mux.set_pair_record(test::UsbmuxDevice{}.serial,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>HostID</key>"
                      "<string>5C2E8F3A-0000-4000-8000-000000000001</string></dict></plist>");
  // A phone that cannot be reached is not an error for the list: the status stays 0 and the output
  // is the same as with no phone at all.
  auto listed = run(kList);
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, kEmptyList);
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
  // Shows that the tool gave up by itself under its 700 ms limit and was not stopped by the 30
  // second deadline in run().
  EXPECT_FALSE(waited.timed_out);
}

// Checks that the tool's line reaches the page without its line break, and for a package sent to
// the simulator with a text of the command's own before it.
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
    // Has to be fatal: error() may be read only when the result holds no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

std::string free_udp_address() {
  auto socket = platform::bind_udp(*platform::parse_socket_address("127.0.0.1:0"));
  return "127.0.0.1:" + std::to_string(socket->local_address()->port());
}

// The same size and seed give the same bytes on every platform, because the output of mt19937 is
// fixed by the standard. Each byte is the low 8 bits of one number, so zeros and bytes that are
// not valid text turn up as well.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Every file below the folder, by path relative to it.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Without this the iterator would throw on a missing folder. An empty map therefore means either
  // no folder or a folder without files.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders get no entry of their own, so an empty one does not show in a comparison of two
    // maps.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_text(e.path());
  }
  return out;
}

// The name has a letter outside ASCII, so the comparisons with the file on the phone also check
// that it arrives as UTF-8.
Json playlist_args(const std::string& udid, const Json& track_ids) {
  return {{"name", "Mañana"}, {"id", "pl_1"}, {"trackIds", track_ids}, {"deviceId", udid}, {"kind", "device"}};
}

// Members are built in the order they are declared and destroyed in reverse. The usbmuxd double
// comes before the variable that holds its address, and the app comes last, so it is built after
// those variables are set and goes away while the doubles still stand.
class CableWayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SVT_XCRUN");
    dns_sd.set_env();
  }

  test::TempDir tmp;
  test::FakeUsbmuxd mux;
  test::ScopedEnv at{"USBMUXD_SOCKET_ADDRESS", mux.address()};
  // A port chosen for each test, so tests running side by side do not depend on one fixed number.
  test::ScopedEnv beacon{"SVT_BEACON_ADDR", free_udp_address()};
  test::FakeDnsSd dns_sd;
  test::AppFixture app{{&register_device}};
};

// The unpaired phone is missing from the page's list but present in the tool's output, so it is
// the program and not the tool that leaves it out.
TEST_F(CableWayTest, TheDeviceListShowsPairedPhonesByName) {
  test::FakeIphone phone(mux);
  test::FakeIphone pad(mux, {.udid = "00008103-PAD", .name = "iPad de Ana", .device_class = "iPad", .device_id = 2});
  test::FakeIphone stranger(mux, {.udid = "00008110-STRANGER", .name = "Ajeno", .device_id = 3, .paired = false});
  auto r = app.invoke("list_ios_devices");
  ASSERT_TRUE(r) << r.error();
  // The text is compared whole, so the order of the phones and of the keys inside each one is
  // checked too.
  EXPECT_EQ(r->dump(),
            R"j([{"id":"00008110-000A1B2C3D4E5F60","name":"iPhone de Prueba","kind":"device","platform":"iOS"},)j"
            R"j({"id":"00008103-PAD","name":"iPad de Ana","kind":"device","platform":"iOS"}])j");

  // What the program read it from: the unpaired phone is there, marked so.
  auto run = run_xcrun({"devicectl", "list", "devices", "--json-output", "-"});
  ASSERT_TRUE(run && run->success());
  auto devices = Json::parse(run->out)["result"]["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[2].dump(),
            R"({"connectionProperties":{"pairingState":"unpaired"},"deviceProperties":{"name":"Ajeno"},)"
            R"("hardwareProperties":{"deviceType":"iPhone","udid":"00008110-STRANGER"}})");
}

TEST_F(CableWayTest, ASyncSessionFallsBackToTheCable) {
  test::FakeIphone phone(mux);
  const std::string udid = phone.options().udid;
  fs::create_directories(phone.container() / "Documents");
  // Written straight into the phone's container before the session starts; the snapshot below has
  // to give back these two ids.
  test::write_text(phone.container() / "Documents" / "library_index.json", R"({"trackIds":["t1","t2"]})");
  fs::path package = tmp.path() / "pkg_track_1.svtpkg";
  fs::create_directories(package / "art");
  test::write_text(package / "manifest.json", R"({"tracks":1})");
  test::write_text(package / "track.m4a", random_bytes(300000, 1));
  // A file in a subfolder, so the comparison after the transfer fails if folders inside a package
  // are skipped or flattened.
  test::write_text(package / "art" / "cover.jpg", random_bytes(70000, 2));

  auto begun = app.invoke("begin_sync_session", {{"request", {{"deviceId", udid}}}});
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_EQ((*begun)["candidates"].size(), 2u);
  EXPECT_EQ((*begun)["candidates"][0]["label"], "Cable (devicectl)");
  EXPECT_EQ((*begun)["selectedTransport"]["kind"], "devicectl");
  // The snapshot and both transfers use this one session, including the transfer that is cut
  // short.
  Json id = (*begun)["id"];

  auto snap = app.invoke("sync_session_snapshot", {{"sessionId", id}});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->dump(), R"({"trackIds":["t1","t2"],"transport":"devicectl","protocolVersion":1})");

  auto sent = app.invoke("sync_session_transfer", {{"sessionId", id}, {"packageDir", package.string()}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "Documents/pkg_track_1.svtpkg");
  EXPECT_EQ(files_below(phone.container() / "Documents" / "pkg_track_1.svtpkg"), files_below(package));

  // A phone that goes away in the middle of a package keeps the files that arrived
  // whole, and nothing else under a name of the package.
  fs::path second = tmp.path() / "pkg_track_2.svtpkg";
  fs::create_directories(second);
  test::write_text(second / "a.bin", random_bytes(1000, 3));
  test::write_text(second / "b.bin", random_bytes(5000, 4));
  // The limit lies between the two files: a.bin has 1000 bytes and fits below 3000, while b.bin
  // has 5000 and cannot finish.
  phone.set_faults({.vanish_after_bytes = 3000});
  auto cut = app.invoke("sync_session_transfer", {{"sessionId", id}, {"packageDir", second.string()}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Cable (devicectl): devicectl copy falló para b.bin: Se perdió la conexión con el iPhone "
                         "mientras se copiaba Documents/pkg_track_2.svtpkg/b.bin");
  auto arrived = files_below(phone.container() / "Documents" / "pkg_track_2.svtpkg");
  EXPECT_EQ(arrived.at("a.bin"), test::read_text(second / "a.bin"));
  EXPECT_EQ(arrived.count("b.bin"), 0u);
  phone.set_faults({});
  // Takes over the container of the first phone and has the same default identifier, so the index
  // written at the start is still there to be read.
  test::FakeIphone replugged(mux, {.container = phone.container()});

  // The library index read outside a session too, without a phone address.
  auto index = app.invoke("query_ios_library", {{"deviceId", udid}, {"kind", "device"}});
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ((*index)["trackIds"], Json({"t1", "t2"}));
}

// The cable way hands every entry of a package to our xcrun, whatever it is: one that
// holds no file (a named pipe without a writer, a device through a link) ends the copy at
// once with its line, and a folder is copied as a folder.
TEST_F(CableWayTest, APackageEntryThatIsNotAFileEndsTheCopyAtOnce) {
  test::FakeIphone phone(mux);
  const std::string udid = phone.options().udid;
  fs::path package = tmp.path() / "pkg_odd.svtpkg";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Holds either the folder reached on the phone or the error text, so one comparison covers the
    // refused entries and the one that is copied.
    tl::expected<std::string, std::string> want;
  };
  const std::string refused = "devicectl copy falló para b.m4a: No se pudo leer " + (package / "b.m4a").string() +
                              ": no es un archivo";
  const Case cases[] = {
      {"named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, tl::unexpected(refused)},
      {"device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, tl::unexpected(refused)},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, "Documents/pkg_odd.svtpkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case makes its own b.m4a, and mkfifo, for one, fails if the name is already taken. For
    // the link, just the link is removed, not the device it points to.
    fs::remove_all(package);
    fs::create_directories(package);
    c.make(package / "b.m4a");
    EXPECT_EQ(transfer_via_devicectl(package.string(), udid), c.want);
  }
  // The folder is empty and files_below would not show it, so it is looked for directly.
  EXPECT_TRUE(fs::is_directory(phone.container() / "Documents" / "pkg_odd.svtpkg" / "b.m4a"));
}

TEST_F(CableWayTest, ThePlaylistFileReachesTheAppsDocuments) {
  for (bool documents_only : {false, true}) {
    SCOPED_TRACE(documents_only ? "documents only" : "container");
    // A double for each round, because both phones have the same default identifier. The inner
    // variable hides the fixture's address until the round ends.
    test::FakeUsbmuxd own_mux;
    test::ScopedEnv own_at("USBMUXD_SOCKET_ADDRESS", own_mux.address());
    test::FakeIphone phone(own_mux, {.documents_only = documents_only});
    auto first = app.invoke("transfer_playlist_to_ios", playlist_args(phone.options().udid, {"a", "b"}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, Json(nullptr));
    // The second transfer uses the same playlist id with other tracks: the file must end with "c"
    // alone, so the entry is replaced and not added to or merged.
    auto second = app.invoke("transfer_playlist_to_ios", playlist_args(phone.options().udid, {"c"}));
    ASSERT_TRUE(second) << second.error();
    // Compares the whole container, so a temporary file left anywhere in it would fail the test as
    // well.
    EXPECT_EQ(files_below(phone.container()),
              (std::map<std::string, std::string>{
                  {"Documents/playlists.json", R"([{"id":"pl_1","name":"Mañana","trackIDs":["c"]}])"}}));
  }
}

// Each failure answers its one line, and the phone keeps the playlist file it had.
TEST_F(CableWayTest, EveryFailureSaysWhatFailedAndLeavesNothingHalfWritten) {
  const std::string before = R"([{"id":"old","name":"Antes","trackIDs":[]}])";
  // Makes the playlist file long enough to be cut: the 200 ids alone take 1690 characters, well
  // over the 600 bytes after which one of the phones goes away.
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back("track_" + std::to_string(i));
  struct Case {
    const char* name;
    test::FakeIphoneOptions options;
    test::FakeIphoneFaults faults;
    std::string error;
  };
  const std::string not_paired = "El iPhone no está emparejado con este ordenador: desbloquéalo y acepta «Confiar»";
  // A phone without pairing and one that refuses the session give the same text, since the user
  // has to do the same thing in both cases. The two AFC errors keep their number after the
  // explanation.
  const Case cases[] = {
      {"unpaired", {.paired = false}, {}, not_paired},
      {"session refused", {}, {.refuse_start_session = true}, not_paired},
      {"no app", {.app_installed = false}, {}, "Sorvanta no está instalada en el iPhone"},
      {"lockdownd closes", {}, {.close_lockdown = true}, "No se pudo hablar con el iPhone: se perdió la conexión"},
      {"no space", {}, {.afc_error = 18},
       "No se pudo escribir Documents/playlists.json en el iPhone: no queda espacio en el iPhone (AFC 18)"},
      {"permission", {}, {.afc_error = 10},
       "No se pudo escribir Documents/playlists.json en el iPhone: permiso denegado (AFC 10)"},
      {"vanishes mid-copy", {}, {.vanish_after_bytes = 600},
       "Se perdió la conexión con el iPhone mientras se copiaba Documents/playlists.json"},
      {"stalled AFC", {}, {.stall_afc = true},
       "El iPhone dejó de responder mientras se copiaba Documents/playlists.json"},
  };
  // Set before the loop for all the cases, though it is the stalled one that has to wait for the
  // limit to pass.
  test::ScopedEnv short_limits("SVT_XCRUN_TEST_TIMEOUT_MS", "1500");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeUsbmuxd own_mux;
    test::ScopedEnv own_at("USBMUXD_SOCKET_ADDRESS", own_mux.address());
    // The options are copied so that each case gets a container of its own, in a folder named
    // after the case, and files left by one cannot be taken for another's.
    test::FakeIphoneOptions options = c.options;
    options.container = tmp.path() / c.name;
    fs::create_directories(*options.container / "Documents");
    test::write_text(*options.container / "Documents" / "playlists.json", before);
    // Held by pointer so that the phone can be taken away and put back in the middle of a case
    // while its container stays on disk.
    auto phone = std::make_unique<test::FakeIphone>(own_mux, options);
    phone->set_faults(c.faults);
    auto r = app.invoke("transfer_playlist_to_ios", playlist_args(options.udid, many));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto left = files_below(*options.container);
    // at() throws if the file is gone, so losing the old playlist fails the test just as changing
    // it does.
    EXPECT_EQ(left.at("Documents/playlists.json"), before);
    left.erase("Documents/playlists.json");
    // Only a phone that went away keeps the hidden temporary file; the next copy to it
    // clears that.
    if (c.faults.vanish_after_bytes) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left.begin()->first.rfind("Documents/.playlists.json.sorvanta-", 0), 0u) << left.begin()->first;
      // The new phone starts without faults on the same container, so the leftover is still there
      // when the second copy begins. One file at the end means the old temporary was cleared and
      // the new one left nothing behind.
      phone.reset();
      phone = std::make_unique<test::FakeIphone>(own_mux, options);
      auto again = app.invoke("transfer_playlist_to_ios", playlist_args(options.udid, many));
      ASSERT_TRUE(again) << again.error();
      left = files_below(*options.container);
      EXPECT_EQ(left.size(), 1u);
      EXPECT_EQ(left.count("Documents/playlists.json"), 1u);
    } else {
      EXPECT_TRUE(left.empty()) << left.begin()->first;
    }
  }
}

// A phone whose answers declare lengths they cannot have, on every kind of frame: the run
// ends with its one line and status 1 (never a signal, never waiting for the bytes
// declared), and nothing of the copy is left on the phone.
TEST_F(CableWayTest, ABrokenFrameFromThePhoneEndsTheRunWithOneLine) {
  test::ScopedEnv short_limits("SVT_XCRUN_TEST_TIMEOUT_MS", "3000");
  fs::path file = tmp.path() / "a.bin";
  test::write_text(file, random_bytes(1000, 5));
  // The text names the folder Documents/p and not a.bin: the broken answer already ends the copy
  // at the folder.
  const std::string garbled_afc = "El iPhone respondió algo que no se entiende mientras se copiaba Documents/p";
  const std::string garbled_lockdownd = "No se pudo hablar con el iPhone: respondió algo que no se entiende";
  // The lengths below are counted from this one, and its 64-bit type keeps the sums from wrapping.
  constexpr std::uint64_t kHeader = 40;
  struct Case {
    const char* name;
    test::FakeIphoneFaults faults;
    std::string error;
  };
  // Each pair gives the whole length first and the header length second. The first case declares
  // 48 and 8, a header shorter than 40; the second 48 and 4096, a header longer than the whole.
  // The 4 GiB case declares 4294967336, which cut to 32 bits would be 40 and look like a plain
  // header, so it also shows that the length is read in full.
  const Case cases[] = {
      {"AFC header length below the header", {.afc_lengths = test::FakeAfcLengths{kHeader + 8, 8}}, garbled_afc},
      {"AFC header length above the whole", {.afc_lengths = test::FakeAfcLengths{kHeader + 8, 4096}}, garbled_afc},
      {"AFC whole length above 64 MiB", {.afc_lengths = test::FakeAfcLengths{kHeader + (64u << 20) + 1, kHeader + 8}},
       garbled_afc},
      {"AFC whole length of 4 GiB", {.afc_lengths = test::FakeAfcLengths{kHeader + (4ull << 30), kHeader + 8}}, garbled_afc},
      {"lockdownd answer of 4 GiB", {.declared_length = test::FakeDeclaredLength{"QueryType", 0xFFFFFFFFu}},
       garbled_lockdownd},
      {"lockdownd answer of 2 MiB inside the session",
       {.declared_length = test::FakeDeclaredLength{"StartService", 2u << 20}}, garbled_lockdownd},
      {"house_arrest answer of 4 GiB", {.declared_length = test::FakeDeclaredLength{"house_arrest", 0xFFFFFFFFu}},
       "El iPhone respondió algo que no se entiende al abrir los archivos de Sorvanta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeUsbmuxd own_mux;
    test::ScopedEnv own_at("USBMUXD_SOCKET_ADDRESS", own_mux.address());
    test::FakeIphone phone(own_mux);
    phone.set_faults(c.faults);
    // Runs the tool rather than a command of the page, because the exit status and a possible
    // signal are part of what is checked.
    auto r = run_xcrun(copy_to(phone.options().udid, file.string(), "Documents/p/a.bin"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exited) << "signal " << r->term_signal;
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, c.error + "\n");
    // Folders do not count here: what must be missing is any file, whole or temporary.
    EXPECT_EQ(files_below(phone.container()), (std::map<std::string, std::string>{}));
  }
}

// A phone that usbmuxd reaches over the network is listed beside the one on the cable
// and reached at its own address, not through usbmuxd; a phone on both is listed once
// and reached over the cable.
TEST_F(CableWayTest, APhoneOnTheNetworkIsListedAndReachedAtItsAddress) {
  test::FakeIphone cabled(mux);
  test::FakeIphone wireless(mux, {.udid = "00008120-WIFI", .name = "iPhone en Wi-Fi", .device_id = 2, .network = true});
  ASSERT_EQ(wireless.network_ip().rfind("127.", 0), 0u) << wireless.network_ip();
  // The cabled phone is on the network too, at an address where nothing answers.
  test::UsbmuxDevice also_wireless{.id = 3, .connection = "Network", .serial = cabled.options().udid};
  also_wireless.network_address = *platform::parse_socket_address("127.0.0.1:9");
  mux.add_device(also_wireless);

  auto listed = app.invoke("list_ios_devices");
  ASSERT_TRUE(listed) << listed.error();
  // Three entries in usbmuxd give two phones here, because the two with the same serial are
  // joined.
  EXPECT_EQ(listed->dump(),
            R"j([{"id":"00008110-000A1B2C3D4E5F60","name":"iPhone de Prueba","kind":"device","platform":"iOS"},)j"
            R"j({"id":"00008120-WIFI","name":"iPhone en Wi-Fi","kind":"device","platform":"iOS"}])j");

  for (test::FakeIphone* phone : {&wireless, &cabled}) {
    SCOPED_TRACE(phone->options().name);
    // Drops what the list and the previous transfer recorded, so the connections counted below
    // belong to this transfer alone.
    mux.clear_records();
    auto sent = app.invoke("transfer_playlist_to_ios", playlist_args(phone->options().udid, {"a"}));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(files_below(phone->container()),
              (std::map<std::string, std::string>{
                  {"Documents/playlists.json", R"([{"id":"pl_1","name":"Mañana","trackIDs":["a"]}])"}}));
    std::vector<std::uint64_t> connected;
    for (const auto& m : mux.messages()) {
      // The object check comes first because value() throws on a message that is anything else.
      if (m.plist.is_object() && m.plist.value("MessageType", "") == "Connect") connected.push_back(m.plist.value("DeviceID", 0));
    }
    // The cabled phone: its lockdownd, then its house_arrest.
    const std::uint64_t id = cabled.options().device_id;
    // The wireless phone must cause no Connect at all. The cabled one needs two, both with the id
    // of its cable entry and not the id 3 of its network entry.
    const auto expected = phone == &wireless ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{id, id};
    EXPECT_EQ(connected, expected);
  }

  // Under SVT_LOOPBACK_ONLY an address outside loopback is refused before any connect
  // (0.0.0.0 would reach this machine anyway).
  test::ScopedEnv loopback_only("SVT_LOOPBACK_ONLY", "1");
  test::UsbmuxDevice elsewhere{.id = 4, .connection = "Network", .serial = "00008120-ELSEWHERE"};
  elsewhere.network_address = *platform::parse_socket_address("0.0.0.0:62078");
  mux.add_device(elsewhere);
  // Without a pair record the transfer would stop earlier with the text about pairing and never
  // get to the address check.
  mux.set_pair_record(elsewhere.serial, cabled.pair_record());
  auto refused = app.invoke("transfer_playlist_to_ios", playlist_args(elsewhere.serial, {"a"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "No se pudo hablar con el iPhone: SVT_LOOPBACK_ONLY: refused to reach 0.0.0.0 (not a loopback address)");
}

// The library index read from the phone: its failures answer their text, and no work
// file of the read stays on this computer.
TEST_F(CableWayTest, ReadingTheLibraryIndexFailsWithItsTextAndLeavesNoWorkFile) {
  // Keeps the stalled case short; the case without an index fails as soon as the phone says that
  // the file does not exist.
  test::ScopedEnv short_limits("SVT_XCRUN_TEST_TIMEOUT_MS", "1500");
  struct Case {
    const char* name;
    bool with_index;
    test::FakeIphoneFaults faults;
    std::string error;
  };
  const Case cases[] = {
      {"no index", false, {}, "Documents/library_index.json no existe en el iPhone"},
      {"stalled AFC", true, {.stall_afc = true},
       "El iPhone dejó de responder mientras se copiaba Documents/library_index.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeUsbmuxd own_mux;
    test::ScopedEnv own_at("USBMUXD_SOCKET_ADDRESS", own_mux.address());
    test::FakeIphone phone(own_mux);
    fs::create_directories(phone.container() / "Documents");
    // The stalled case has an index on the phone, so its error can come only from the stall and
    // not from a missing file.
    if (c.with_index) test::write_text(phone.container() / "Documents" / "library_index.json", R"({"trackIds":[]})");
    phone.set_faults(c.faults);
    auto r = app.invoke("query_ios_library", {{"deviceId", phone.options().udid}, {"kind", "device"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Looks just for names that start with svt_read_, since other files may rightly be in that
    // folder.
    for (const auto& e : fs::directory_iterator(*platform::private_temp_dir()))
      EXPECT_NE(e.path().filename().string().rfind("svt_read_", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace svt::device
