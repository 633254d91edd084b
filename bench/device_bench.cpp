// Sync sessions against the phone and usbmuxd doubles on loopback:
// - begin_sync_session with a phone on the cable and with a Wi-Fi phone that only the
//   subnet scan finds: the time to the answer;
// - 200 packages sent through sync_session_transfer over the usbmuxd double, against 200
//   bare uploads of the same folders through the same usbmuxd double (the same two
//   exchanges, the device list and Connect, then the request), for small packages
//   (512 KiB) and for ones the size of a converted track (4 MiB). Bar: at most 1.2x; the
//   benchmark fails when it is missed or when the phone did not take every package.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "device/upload.hpp"
#include "device/usbmux.hpp"
#include "platform/socket.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace svt;

namespace {

constexpr int kPackages = 200;
constexpr std::size_t kAudioBytes = 512 * 1024;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double total(const std::vector<double>& xs) { return std::accumulate(xs.begin(), xs.end(), 0.0); }

double median(std::vector<double> xs) {
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  return xs[xs.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "device_bench: %s\n", what.c_str());
  std::exit(1);
}

// A port nobody listens on: what the system hands a fresh socket.
std::uint16_t free_port(const std::string& ip) {
  auto udp = platform::bind_udp(*platform::parse_socket_address(ip + ":0"));
  if (!udp) die(udp.error());
  return udp->local_address()->port();
}

// The baseline: the same request through the same usbmuxd, by the cheapest client that
// finds the phone as a transfer must (it may have been plugged in again meanwhile): the
// device list asked on one connection while the second is made, the first device's id,
// one Connect exchange, then the request on that socket.
void bare_upload(const std::string& dir, const std::string& host, const std::string& usbmuxd_socket) {
  auto request = device::build_bridge_request(dir, host);
  if (!request) die(request.error());
  auto listing = platform::connect_unix(usbmuxd_socket);
  if (!listing) die(listing.error());
  if (auto w = listing->write_all(device::usbmux_frame(device::usbmux_list_devices_plist(), 1)); !w) die(w.error());
  auto connection = platform::connect_unix(usbmuxd_socket);
  if (!connection) die(connection.error());
  auto list = device::usbmux_recv_plist(*listing);
  if (!list) die(list.error());
  auto device_id = device::plist_int(*list, "DeviceID");
  if (!device_id) die("usbmuxd listed no device");
  constexpr std::uint16_t kPortBigEndian = (device::kBridgePort >> 8) | ((device::kBridgePort & 0xff) << 8);
  auto connect = device::usbmux_frame(device::usbmux_connect_plist(*device_id, kPortBigEndian), 2);
  if (auto w = connection->write_all(connect); !w) die(w.error());
  auto reply = device::usbmux_recv_plist(*connection);
  if (!reply || device::plist_int(*reply, "Number") != 0) die("usbmuxd refused the bare connect");
  if (auto w = connection->write_all(request->header); !w) die(w.error());
  if (auto w = connection->write_all(request->body); !w) die(w.error());
  platform::BufferedReader reader(*connection);
  auto line = reader.read_line();
  if (!line || line->rfind("HTTP/1.1 200", 0) != 0) die("bare upload refused");
}

}  // namespace

int main() {
  test::TempDir tmp;
  test::ScopedEnv beacon("SVT_BEACON_ADDR", "127.0.0.1:" + std::to_string(free_port("127.0.0.1")));
  test::FakeXcrun xcrun;
  xcrun.set_env();
  test::FakeDnsSd dns_sd;
  dns_sd.set_env();
  test::AppFixture app{{&device::register_device}};

  // A Wi-Fi phone that only the scan finds (no cable: usbmuxd is not there).
  {
    test::ScopedEnv no_usbmuxd("USBMUXD_SOCKET_ADDRESS", (tmp.path() / "none").string());
    test::FakePhone wifi({.ip = "127.0.0.4", .keep_bodies = false, .write_imports = false});
    auto t0 = Clock::now();
    auto s = app.invoke("begin_sync_session", {{"request", {{"deviceId", "UDID-1"}}}});
    double ms = ms_since(t0);
    if (!s) die(s.error());
    std::printf("begin_sync_session, Wi-Fi phone found by the subnet scan: %.0f ms (first way: %s)\n", ms,
                (*s)["candidates"][0]["label"].get<std::string>().c_str());
  }

  std::string ip = "127.0.0.2";
  test::FakePhone phone({.ip = ip, .port = free_port(ip), .keep_bodies = false, .write_imports = false});
  test::FakeUsbmuxd usbmuxd;
  usbmuxd.set_devices({test::UsbmuxDevice{}});
  usbmuxd.route(1, 7832, *platform::parse_socket_address(phone.host()));
  usbmuxd.set_env();

  auto t0 = Clock::now();
  auto session = app.invoke("begin_sync_session", {{"request", {{"deviceId", "UDID-1"}}}});
  double begin_ms = ms_since(t0);
  if (!session) die(session.error());
  std::printf("begin_sync_session, phone on the cable: %.0f ms (first way: %s)\n", begin_ms,
              (*session)["candidates"][0]["label"].get<std::string>().c_str());

  // Each size: 200 transfers over `folders` package folders (taken in turn), ours and the
  // bare uploads alternating which goes first in each round, so neither has the warmer
  // caches. Small packages show the fixed cost of each transfer (the router, usbmuxd's two
  // exchanges, the relay); the larger ones are a converted track of about two minutes.
  int status = 0;
  auto compare = [&](std::size_t audio_bytes, int folders) {
    phone.clear_records();
    std::vector<std::string> dirs;
    std::string audio(audio_bytes, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < folders; ++i) {
      fs::path dir = tmp.path() / (std::to_string(audio_bytes) + "_" + std::to_string(i)) /
                     ("pkg_track_" + std::to_string(i) + ".svtpkg");
      fs::create_directories(dir);
      test::write_text(dir / "song.m4a", audio);
      test::write_text(dir / "manifest.json", "{\"schemaVersion\": 1}");
      dirs.push_back(dir.string());
    }
    std::vector<double> ours, bare;
    for (int round = 0; round < 2; ++round) {
      auto run_ours = [&] {
        for (int i = round; i < kPackages; i += 2) {
          auto t = Clock::now();
          auto sent = app.invoke("sync_session_transfer",
                                 {{"sessionId", (*session)["id"]}, {"packageDir", dirs[i % folders]}});
          if (!sent) die(sent.error());
          ours.push_back(ms_since(t));
        }
      };
      auto run_bare = [&] {
        for (int i = round; i < kPackages; i += 2) {
          auto t = Clock::now();
          bare_upload(dirs[i % folders], phone.host(), usbmuxd.socket_path().string());
          bare.push_back(ms_since(t));
        }
      };
      if (round == 0) {
        run_ours();
        run_bare();
      } else {
        run_bare();
        run_ours();
      }
    }
    double ours_ms = total(ours), bare_ms = total(bare);
    // Both sides sent every package whole: the phone took 2 x 200 uploads of the full size.
    std::size_t taken = 0;
    for (const auto& r : phone.requests())
      if (r.target.rfind("/import", 0) == 0 && r.body_size > audio_bytes) ++taken;
    std::printf("%d packages of %zu KiB: sync_session_transfer over usbmuxd %.0f ms, bare uploads %.0f ms, ratio %.2f "
                "(bar <= 1.20); one transfer's median %.2f ms against %.2f ms\n",
                kPackages, audio_bytes / 1024, ours_ms, bare_ms, ours_ms / bare_ms, median(ours), median(bare));
    if (taken != 2 * kPackages) {
      std::printf("  the phone took %zu whole packages, not %d\n", taken, 2 * kPackages);
      status = 1;
    }
    if (ours_ms / bare_ms > 1.20) status = 1;
    std::error_code ec;
    for (const auto& d : dirs) fs::remove_all(fs::path(d).parent_path(), ec);
  };
  compare(kAudioBytes, kPackages);
  compare(4 << 20, 20);
  return status;
}
