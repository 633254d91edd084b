// The transports against bare socket copies of the same bytes, in one run:
//   upload of a 200 MB package over loopback TCP, and through the usbmuxd double, against
//   writing the same request bytes from memory on a plain connection (through the same
//   double for the cable), both to the same phone double; ratio = our throughput / bare
//   (bar >= 0.8);
//   the subnet scan of 254 loopback hosts with the phone at .254, and with nothing
//   answering (the bound is 16 workers x 200 ms, about 3.2 s).
// Exits non-zero when a ratio is under 0.8, the empty scan outlasts its bound, or a run fails.
// The process runs in a network of its own (see tests/support/private_network.hpp).
// DEVICE_BENCH_MB sets the package size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include "device/discovery.hpp"
#include "device/upload.hpp"
#include "device/usbmux.hpp"
#include "platform/dirs.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_usbmuxd.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace svt;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The request written by hand from memory: the baseline's whole work.
bool bare_copy(platform::Socket& s, const device::BridgeRequest& request) {
  if (!s.write_all(request.header) || !s.write_all(request.body)) return false;
  platform::BufferedReader reader(s);
  auto line = reader.read_line();
  return line && line->rfind("HTTP/1.1 200", 0) == 0;
}

std::optional<platform::Socket> bare_tunnel(const fs::path& socket) {
  auto s = platform::connect_unix(socket.string());
  if (!s) return std::nullopt;
  if (!s->write_all(device::usbmux_frame(device::usbmux_connect_plist(1, 38942), 2))) return std::nullopt;
  auto reply = device::usbmux_recv_plist(*s);
  if (!reply || device::plist_int(*reply, "Number") != 0u) return std::nullopt;
  return std::move(*s);
}

// Ours and the baseline take turns, so that a burst of load on the machine hits both.
template <class F, class G>
std::pair<double, double> best_of_pairs(int runs, F&& ours, G&& bare);

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!f()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    best = std::min(best, seconds_since(start));
  }
  return best;
}

template <class F, class G>
std::pair<double, double> best_of_pairs(int runs, F&& ours, G&& bare) {
  double a = 1e9, b = 1e9;
  for (int i = 0; i < runs; ++i) {
    a = std::min(a, best_of(1, ours));
    b = std::min(b, best_of(1, bare));
  }
  return {a, b};
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("DEVICE_BENCH_MB");
  const std::size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 200;
  auto work = platform::temp_path("svt_device_bench");
  if (!work) return 1;
  fs::path package = *work / "pkg_bench.svtpkg";
  fs::create_directories(package);
  std::mt19937_64 random(7);
  const std::size_t files = 10, each = mb * 1000 * 1000 / files;
  for (std::size_t i = 0; i < files; ++i) {
    std::string data(each, '\0');
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      std::uint64_t v = random();
      std::memcpy(data.data() + k, &v, 8);
    }
    std::ofstream(package / ("track_" + std::to_string(i) + ".m4a"), std::ios::binary) << data;
  }

  auto phone_ptr = std::make_unique<test::FakePhone>(
      test::FakePhoneOptions{.ip = "127.0.0.2", .keep_bodies = false, .write_imports = false});
  test::FakePhone& phone = *phone_ptr;
  test::FakeUsbmuxd usbmuxd;
  usbmuxd.set_env();
  usbmuxd.set_devices({test::UsbmuxDevice{}});
  usbmuxd.route(1, 7832, *platform::parse_socket_address(phone.host()));
  const double total = static_cast<double>(files * each) / 1e6;
  const int runs = 5;

  auto wifi_request = device::build_bridge_request(package.string(), "127.0.0.2:7832");
  auto usb_request = device::build_bridge_request(package.string(), "localhost:7832");
  if (!wifi_request || !usb_request) return 1;

  auto [ours_wifi, bare_wifi] = best_of_pairs(
      runs, [&] { return device::transfer_via_wifi(package.string(), "127.0.0.2").has_value(); },
      [&] {
        auto s = device::connect_bridge("127.0.0.2", std::chrono::seconds(2));
        return s && bare_copy(*s, *wifi_request);
      });
  auto [ours_usb, bare_usb] = best_of_pairs(
      runs, [&] { return device::transfer_via_usb(package.string()).has_value(); },
      [&] {
        auto s = bare_tunnel(usbmuxd.socket_path());
        return s && bare_copy(*s, *usb_request);
      });
  std::printf("upload %.0f MB over loopback TCP (best of %d): ours %.1f MB/s, bare socket copy %.1f MB/s, ratio %.3f "
              "(bar >= 0.8)\n",
              total, runs, total / ours_wifi, total / bare_wifi, bare_wifi / ours_wifi);
  std::printf("upload %.0f MB through the usbmuxd double (best of %d): ours %.1f MB/s, bare socket copy %.1f MB/s, "
              "ratio %.3f (bar >= 0.8)\n",
              total, runs, total / ours_usb, total / bare_usb, bare_usb / ours_usb);

  phone_ptr.reset();  // the scan must meet only the phone at .254
  ::setenv("SVT_SCAN_SUBNET", "127.0.0", 1);
  double found_time, none_time;
  {
    test::FakePhone last(test::FakePhoneOptions{.ip = "127.0.0.254"});
    std::optional<std::string> found;
    found_time = best_of(runs, [&] {
      found = device::discover_via_subnet_scan();
      return found == "127.0.0.254";
    });
  }
  none_time = best_of(runs, [&] { return !device::discover_via_subnet_scan().has_value(); });
  std::printf("subnet scan of 254 loopback hosts (best of %d): phone at .254 found in %.1f ms, nothing answering %.1f "
              "ms (bound about 3200 ms)\n",
              runs, found_time * 1000, none_time * 1000);
  std::error_code ec;
  fs::remove_all(*work, ec);
  int status = 0;
  if (bare_wifi / ours_wifi < 0.8 || bare_usb / ours_usb < 0.8) status = 1;
  if (none_time * 1000 > 3200) status = 1;
  return status;
}
