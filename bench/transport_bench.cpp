// The transports against bare copies of the same package, in one run:
//   upload of a 400 MB package over loopback TCP, and through the usbmuxd double, against
//   a plain loop sending the same request bytes from the same files on a connection of
//   its own (through the same double for the cable), both to the same phone double. The
//   plain loop reads the files as the upload must; it runs twice, once with sendfile and
//   once with read and write through a buffer of the upload's size, and the faster is the
//   baseline: the tunnel's upload sends by sendfile, and the TCP upload by whichever of
//   the two it timed faster. Each is the median of 15 runs taken in turns (one run lasts
//   about 150 ms). The request from memory, which reads no file, is printed beside them.
//   ratio = our throughput / baseline (bar >= 0.8);
//   the subnet scan of 254 loopback hosts with the phone at .254, and with nothing
//   answering, against a bare scan: 16 threads making the same connections in the same
//   order, each within 200 ms, stopping at the first that connects (bar: at most 2x).
// Exits non-zero when a ratio misses its bar or a run fails.
// The process runs in a network of its own (see tests/support/private_network.hpp).
// DEVICE_BENCH_MB sets the package size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <atomic>
#include <random>
#include <thread>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>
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

// The request written by hand from memory: no file is read.
bool from_memory(platform::Socket& s, const device::BridgeRequest& request) {
  if (!s.write_all(request.header) || !s.write_all(request.body)) return false;
  platform::BufferedReader reader(s);
  auto line = reader.read_line();
  return line && line->rfind("HTTP/1.1 200", 0) == 0;
}

// One file's record in the request: its prefix bytes, then the file's bytes.
struct Record {
  std::string_view prefix;
  fs::path file;
  std::uint64_t size = 0;
};

std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The records as the request from memory lays them out.
std::vector<Record> records_of(const device::BridgeRequest& request, const fs::path& package) {
  std::vector<Record> out;
  std::string_view body = request.body;
  for (std::size_t at = 0; at < body.size();) {
    auto name_size = static_cast<std::size_t>(get_le(body, at, 4));
    std::string name(body.substr(at + 4, name_size));
    std::uint64_t size = get_le(body, at + 4 + name_size, 8);
    out.push_back({body.substr(at, 4 + name_size + 8), package / name, size});
    at += 4 + name_size + 8 + static_cast<std::size_t>(size);
  }
  return out;
}

bool write_fd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The plain way from the files: the header and each prefix written, each file's bytes
// sent by sendfile or through one buffer, on a blocking socket, with no time-out.
enum class Plain { sendfile, buffer };

bool from_files(platform::Socket& s, const device::BridgeRequest& request, const std::vector<Record>& records, Plain how,
                std::vector<char>& buffer) {
  if (!write_fd(s.fd(), request.header.data(), request.header.size())) return false;
  for (const auto& r : records) {
    if (!write_fd(s.fd(), r.prefix.data(), r.prefix.size())) return false;
    int file = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    std::uint64_t left = r.size;
    off_t offset = 0;
    while (left > 0) {
      ssize_t n = how == Plain::sendfile
                      ? ::sendfile(s.fd(), file, &offset, static_cast<std::size_t>(left))
                      : ::read(file, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (how == Plain::buffer && !write_fd(s.fd(), buffer.data(), static_cast<std::size_t>(n))) break;
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(file);
    if (left > 0) return false;
  }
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

// One plain connection to a.b.c.host:7832 within 200 ms.
bool bare_connect(std::uint32_t prefix, int host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7832);
  a.sin_addr.s_addr = htonl(prefix | static_cast<std::uint32_t>(host));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    connected = ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// The scan done bare: worker k tries hosts k+1, k+17, ... as ours does.
std::optional<int> bare_scan(std::uint32_t prefix) {
  std::atomic<int> found{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < 16; ++k) {
    workers.emplace_back([&, k] {
      for (int host = k + 1; host <= 254 && found.load() == 0; host += 16) {
        if (bare_connect(prefix, host)) {
          int none = 0;
          found.compare_exchange_strong(none, host);
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  if (found.load() == 0) return std::nullopt;
  return found.load();
}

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

// Median times of ours and each bare way. They take turns, so that a burst of load on the
// machine hits them all; the median, unlike the best, is not one lucky run of one way.
struct Times {
  double ours = 1e9, sendfile = 1e9, buffer = 1e9, memory = 1e9;
  double baseline() const { return std::min(sendfile, buffer); }
};

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const std::size_t n = xs.size();
  return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

template <class Ours, class Connect>
Times take_turns(int runs, Ours&& ours, Connect&& connect, const device::BridgeRequest& request,
                 const std::vector<Record>& records, std::vector<char>& buffer) {
  std::vector<double> by_ours, by_sendfile, by_buffer, by_memory;
  for (int i = 0; i < runs; ++i) {
    by_ours.push_back(best_of(1, ours));
    by_sendfile.push_back(best_of(1, [&] {
      auto s = connect();
      return s && from_files(*s, request, records, Plain::sendfile, buffer);
    }));
    by_buffer.push_back(best_of(1, [&] {
      auto s = connect();
      return s && from_files(*s, request, records, Plain::buffer, buffer);
    }));
    by_memory.push_back(best_of(1, [&] {
      auto s = connect();
      return s && from_memory(*s, request);
    }));
  }
  return {median(by_ours), median(by_sendfile), median(by_buffer), median(by_memory)};
}

void print_upload(const char* how, double total, int runs, const Times& t) {
  std::printf("upload %.0f MB %s (median of %d): ours %.1f MB/s; plain from the files: sendfile %.1f MB/s, buffer %.1f "
              "MB/s; ratio %.3f to the faster (bar >= 0.8); from memory, no file read: %.1f MB/s\n",
              total, how, runs, total / t.ours, total / t.sendfile, total / t.buffer, t.baseline() / t.ours,
              total / t.memory);
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("DEVICE_BENCH_MB");
  const std::size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 400;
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
  // One upload of 400 MB takes about 150 ms on loopback: a single one swings with the
  // machine's load, the median of many does not.
  const int upload_runs = 15;
  const int runs = 5;

  auto wifi_request = device::build_bridge_request(package.string(), "127.0.0.2:7832");
  auto usb_request = device::build_bridge_request(package.string(), "localhost:7832");
  if (!wifi_request || !usb_request) return 1;

  std::vector<char> buffer(device::kUploadBuffer);
  const auto wifi_records = records_of(*wifi_request, package);
  const auto usb_records = records_of(*usb_request, package);
  Times wifi = take_turns(
      upload_runs, [&] { return device::transfer_via_wifi(package.string(), "127.0.0.2").has_value(); },
      [&] { return device::connect_bridge("127.0.0.2", std::chrono::seconds(2)); }, *wifi_request, wifi_records, buffer);
  Times usb = take_turns(
      upload_runs, [&] { return device::transfer_via_usb(package.string()).has_value(); },
      [&] { return bare_tunnel(usbmuxd.socket_path()); }, *usb_request, usb_records, buffer);
  print_upload("over loopback TCP", total, upload_runs, wifi);
  print_upload("through the usbmuxd double", total, upload_runs, usb);

  phone_ptr.reset();  // the scan must meet only the phone at .254
  ::setenv("SVT_SCAN_SUBNET", "127.0.0", 1);
  const std::uint32_t loopback_prefix = 127u << 24;
  double found_time = 1e9, none_time = 1e9, bare_found = 1e9, bare_none = 1e9;
  {
    test::FakePhone last(test::FakePhoneOptions{.ip = "127.0.0.254"});
    for (int i = 0; i < runs; ++i) {
      found_time = std::min(found_time, best_of(1, [] { return device::discover_via_subnet_scan() == "127.0.0.254"; }));
      bare_found = std::min(bare_found, best_of(1, [&] { return bare_scan(loopback_prefix) == 254; }));
    }
  }
  for (int i = 0; i < runs; ++i) {
    none_time = std::min(none_time, best_of(1, [] { return !device::discover_via_subnet_scan().has_value(); }));
    bare_none = std::min(bare_none, best_of(1, [&] { return !bare_scan(loopback_prefix).has_value(); }));
  }
  std::printf("subnet scan of 254 loopback hosts (best of %d): phone at .254 found in %.1f ms, bare %.1f ms, ratio "
              "%.2f; nothing answering %.1f ms, bare %.1f ms, ratio %.2f (bar <= 2 each)\n",
              runs, found_time * 1000, bare_found * 1000, found_time / bare_found, none_time * 1000, bare_none * 1000,
              none_time / bare_none);
  std::error_code ec;
  fs::remove_all(*work, ec);
  int status = 0;
  if (wifi.baseline() / wifi.ours < 0.8 || usb.baseline() / usb.ours < 0.8) status = 1;
  if (found_time / bare_found > 2 || none_time / bare_none > 2) status = 1;
  return status;
}
