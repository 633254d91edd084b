/*
 * Looks for the bridge server on the local network by three routes, which all end in a TCP
 * connection to the bridge port. On the dns-sd route a detached thread reads the child's output, a
 * parser turns lines into values, and a Channel carries them to the calling thread, which waits
 * against a deadline and then kills the child. Both sides hold the Lookup and the Channel by
 * shared_ptr, so either may finish first. The beacon route stays on the calling thread, while the
 * subnet route spreads its hosts over sixteen threads that share one locked slot and are joined
 * before it is read.
 */
#include "device/discovery.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "device/device.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/text_codec.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::shared_ptr<spdlog::logger> logger() { return log::get("device::discovery"); }

// A value handed from a reader thread to the waiting finder; the reader may outlive the
// finder, which stops listening when its time is up.
template <class T>
class Channel {
 public:
  void send(T value) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(value));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next value, or nothing when the deadline passes or the sender has closed.
  std::optional<T> receive(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a value sent before the wait began. It is also
    // tested once more at the deadline, so a value already queued is still handed out after the
    // time is up.
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    // The queue is looked at before closed_ matters: values sent before close() are all delivered,
    // and only then does the closed channel answer nothing.
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// A dns-sd run whose output a reader thread consumes. The reader reaps the child once its
// output ends; the finder kills it when its wait is over, never after the reaping (the
// pid could be another process's by then).
class Lookup {
 public:
  static std::shared_ptr<Lookup> start(const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.program = dns_sd_program();
    spec.args = args;
    auto child = platform::StreamingChild::start(spec);
    if (!child) return nullptr;
    auto lookup = std::make_shared<Lookup>();
    lookup->child_.emplace(std::move(*child));
    return lookup;
  }

  // Calls on_line for every line that reads as text until the output ends, then reaps.
  template <class F>
  void read_lines(F&& on_line) {
    std::string buf(8192, '\0');
    std::string line;
    for (;;) {
      // Read without the mutex, because the read can block for as long as the child is silent and
      // kill() must be able to get in meanwhile.
      long n = child_->read(buf.data(), buf.size());
      if (n <= 0) break;
      std::size_t start = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (buf[i] != '\n') continue;
        // A line may span reads: with "ab\ncd" in the buffer, "ab" is delivered now and "cd" stays
        // in line until a later read brings its newline.
        line.append(buf, start, i - start);
        deliver(line, on_line);
        line.clear();
        start = i + 1;
      }
      line.append(buf, start, static_cast<std::size_t>(n) - start);
    }
    // Output that ends without a newline still counts as a line.
    if (!line.empty()) deliver(line, on_line);
    // The wait and the flag change under one lock, so kill() finds either a child not yet reaped,
    // whose pid is still its own, or reaped_ already set.
    std::lock_guard lock(mutex_);
    child_->wait();
    reaped_ = true;
  }

  void kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) child_->kill(SIGKILL);
  }

  static std::string dns_sd_program() { return platform::stand_in_program("SVT_DNS_SD", "dns-sd"); }

 private:
  template <class F>
  static void deliver(std::string& line, F& on_line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not valid UTF-8 is dropped whole, so the callbacks can treat what they get as
    // text.
    if (is_valid_utf8(line)) on_line(line);
  }

  std::mutex mutex_;
  std::optional<platform::StreamingChild> child_;
  bool reaped_ = false;
};

// Runs the body on a detached thread. On false the body never runs, so nobody reads the output and
// the caller has to kill the child itself. std::function needs copyable captures, which the shared
// pointers are.
bool start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Reads a decimal number from 0 to 255, with one leading plus and leading zeros allowed: "+1" and
// "01" pass, "" and "+" do not. The range is tested after each digit, so v never exceeds 2559 and
// a long run of digits cannot overflow it.
bool valid_octet(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return false;
  }
  return true;
}

std::optional<std::string> scan_prefix() {
  // The environment's text is used as the prefix just as it stands; the checks further down apply
  // to a detected address only.
  if (auto env = platform::env_text("SVT_SCAN_SUBNET")) return env;
  // Connecting a UDP socket makes the system pick the outgoing interface; nothing is sent.
  auto any = platform::parse_socket_address("0.0.0.0:0");
  auto outside = platform::parse_socket_address("1.1.1.1:80");
  auto socket = platform::bind_udp(*any);
  if (!socket) return std::nullopt;
  // Without a route to the outside address the connect fails, and there is no prefix to scan.
  if (platform::net::connect(socket->fd(), outside->addr(), outside->len) != 0) return std::nullopt;
  auto local = socket->local_address();
  if (!local) return std::nullopt;
  socket->close();
  std::string ip = local->ip_text();
  // An unspecified or loopback address names no local network worth scanning, and the /24
  // arithmetic holds for IPv4 only.
  if (local->family() != AF_INET || ip == "0.0.0.0" || ip.rfind("127.", 0) == 0) return std::nullopt;
  logger()->info("[SVT] Local IP detected: {}", ip);
  auto last_dot = ip.rfind('.');
  return ip.substr(0, last_dot);
}

}  // namespace

tl::expected<platform::SocketAddress, std::string> bridge_address(std::string_view address) {
  return platform::parse_socket_address(std::string(address) + ":" + std::to_string(kBridgePort));
}

tl::expected<ReadWrite, std::string> connect_bridge(std::string_view address, milliseconds timeout) {
  auto to = bridge_address(address);
  if (!to) return tl::unexpected(to.error());
  return platform::connect_tcp(*to, timeout);
}

bool probe_bridge(std::string_view address, milliseconds timeout) {
  auto connection = connect_bridge(address, timeout);
  return connection.has_value();
}

// Keeps state between lines, since host and TXT address come on different ones, in either order. A
// later match replaces the earlier value, and once both are known every further call returns true,
// so a caller that wants the pair once must remember that it has it.
bool ServiceLineReader::take(std::string_view line) {
  constexpr std::string_view kReached = "can be reached at ";
  if (line.find("can be reached at") != std::string_view::npos) {
    auto at = line.find(kReached);
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + kReached.size());
      // The cuts go from the outside in: "phone.local.:7832 (interface 4)" loses everything from
      // the colon, then outer white space, then the closing dots, leaving "phone.local". A
      // remainder that is empty leaves host_ as it was.
      rest = rest.substr(0, rest.find(kReached));
      rest = rest.substr(0, rest.find(':'));
      rest = trim_unicode_view(rest);
      while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
      if (!rest.empty()) host_ = std::string(rest);
    }
  }
  if (platform::ascii_lower(line).find("txtrecord") != std::string::npos) {
    auto at = line.find("ip=");
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + 3);
      rest = rest.substr(0, rest.find("ip="));
      auto ws = split_unicode_whitespace(rest);
      std::string_view word = ws.empty() ? std::string_view() : ws.front();
      while (!word.empty() && word.back() == ',') word.remove_suffix(1);
      if (!word.empty()) txt_ip_ = std::string(word);
    }
  }
  return host_ && txt_ip_;
}

std::optional<BonjourService> ServiceLineReader::result() const {
  if (!host_) return std::nullopt;
  return BonjourService{*host_, txt_ip_};
}

std::vector<std::string> address_words(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view w : split_unicode_whitespace(line)) {
    int parts = 0;
    bool ok = true;
    std::size_t start = 0;
    for (;;) {
      auto dot = w.find('.', start);
      ++parts;
      // An empty piece fails as an octet, so "1..2.3" is refused here, while "1.2.3.4.5" passes
      // piece by piece and is refused by the count of parts.
      if (!valid_octet(w.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
        ok = false;
        break;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // The prefix needs no closing dot: a longer second octet such as 2540 has already failed the
    // range test. Order and duplicates are kept, and the finder relies on the duplicates.
    if (ok && parts == 4 && w.rfind("169.254", 0) != 0) out.emplace_back(w);
  }
  return out;
}

std::optional<std::string> discover_via_bonjour() {
  auto log = logger();
  log->info("[SVT] Buscando Sorvanta via Bonjour (_sorvanta._tcp)…");

  auto service = Lookup::start({"-L", "Sorvanta", "_sorvanta._tcp", "local."});
  if (!service) return std::nullopt;
  auto found = std::make_shared<Channel<BonjourService>>();
  bool started = start_thread([service, found] {
    ServiceLineReader reader;
    bool sent = false;
    service->read_lines([&](const std::string& line) {
      // After the pair is sent the reader goes on consuming lines, because read_lines reaps the
      // child only when the output ends.
      if (!sent && reader.take(line)) {
        found->send(*reader.result());
        sent = true;
      }
    });
    // With the output over, no TXT address can follow, so a host alone is good enough now.
    if (!sent) {
      if (auto last = reader.result()) found->send(*last);
    }
    // Wakes the finder at once when nothing was found, instead of leaving it to sit out its
    // deadline.
    found->close();
  });
  if (!started) {
    service->kill();
    return std::nullopt;
  }
  auto message = found->receive(Clock::now() + milliseconds(3000));
  service->kill();
  if (!message) return std::nullopt;
  log->info("[SVT] Bonjour: hostname={} txt_ip={}", message->host, message->txt_ip.value_or(""));

  // A TXT value that does not read as an address skips both the probe and the message about it,
  // and the host name is tried next.
  if (message->txt_ip && bridge_address(*message->txt_ip)) {
    if (probe_bridge(*message->txt_ip, milliseconds(600))) {
      log->info("[SVT] Bonjour: Sorvanta reachable via TXT record en {}", *message->txt_ip);
      return message->txt_ip;
    }
    log->info("[SVT] Bonjour: TXT ip={} no responde, probando resolución de hostname…", *message->txt_ip);
  }

  // take() strips the closing dots from the host; one is put back here to make the name fully
  // qualified.
  auto resolve = Lookup::start({"-G", "v4", message->host + "."});
  if (!resolve) return std::nullopt;
  auto addresses = std::make_shared<Channel<std::string>>();
  started = start_thread([resolve, addresses] {
    resolve->read_lines([&](const std::string& line) {
      for (auto& address : address_words(line)) addresses->send(std::move(address));
    });
    addresses->close();
  });
  if (!started) {
    resolve->kill();
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  // One deadline for the whole loop: two seconds for all addresses together, not for each.
  auto deadline = Clock::now() + milliseconds(2000);
  while (auto next = addresses->receive(deadline)) {
    if (std::find(candidates.begin(), candidates.end(), *next) != candidates.end()) break;
    candidates.push_back(std::move(*next));
  }
  resolve->kill();

  if (candidates.empty()) {
    log->info("[SVT] Bonjour: no se pudo resolver {}", message->host);
    return std::nullopt;
  }
  log->info("[SVT] Bonjour: candidatos para {}: [{}]", message->host, fmt::join(candidates, ", "));
  for (const auto& address : candidates) {
    if (!bridge_address(address)) continue;
    if (probe_bridge(address, milliseconds(600))) {
      log->info("[SVT] Bonjour: Sorvanta reachable en {}", address);
      return address;
    }
    log->info("[SVT] Bonjour: {} no responde en :{}, siguiente…", address, kBridgePort);
  }
  log->info("[SVT] Bonjour: ningún candidato responde en :{}", kBridgePort);
  return std::nullopt;
}

std::optional<std::string> discover_via_udp_broadcast() {
  auto log = logger();
  log->info("[SVT] Escuchando UDP broadcast en :7833 (1,2 s)…");
  std::string at = "0.0.0.0:7833";
  if (auto env = platform::env_text("SVT_BEACON_ADDR")) at = *env;
  auto address = platform::parse_socket_address(at);
  if (!address) return std::nullopt;
  auto socket = platform::bind_udp(*address);
  if (!socket) return std::nullopt;
  socket->set_read_timeout(milliseconds(1200));
  auto datagram = platform::receive_datagram(*socket, 128);
  if (!datagram) return std::nullopt;
  const std::string& text = datagram->bytes;
  // The prefix is 12 bytes long; the size test makes the substr(12) below valid, and an address
  // left empty is for the parser to refuse.
  if (text.size() < 12 || !is_valid_utf8(text) || text.compare(0, 12, "SORVANTA:ip=") != 0) return std::nullopt;
  std::string announced(trim_unicode_view(std::string_view(text).substr(12)));
  auto target = bridge_address(announced);
  if (!target) return std::nullopt;
  // Only a phone may announce itself: a datagram naming any other host than its sender
  // would send the user's packages wherever its sender likes.
  std::string sender = datagram->from.ip_text();
  // The parsed target is compared, not the announced text, so both sides are written by the same
  // ip_text().
  if (target->ip_text() != sender) {
    log->warn("[SVT] UDP broadcast de {} ignorado: anuncia otra dirección", sender);
    return std::nullopt;
  }
  log->info("[SVT] UDP broadcast recibido: ip={}", announced);
  if (platform::connect_tcp(*target, milliseconds(600))) return announced;
  log->info("[SVT] IP de broadcast {} no responde en :{}", announced, kBridgePort);
  return std::nullopt;
}

std::optional<std::string> discover_via_subnet_scan() {
  auto log = logger();
  auto prefix = scan_prefix();
  if (!prefix) return std::nullopt;
  log->info("[SVT] Subnet scan en {}.0/24 buscando :{}…", *prefix, kBridgePort);

  struct Slot {
    std::mutex mutex;
    std::optional<std::string> found;
  };
  auto slot = std::make_shared<Slot>();
  // Worker k takes every sixteenth host from k + 1: worker 0 tries 1, 17, up to 241, and worker 13
  // ends on 254. Together they cover 1 to 254 once each, at most 16 probes a worker, or about 3.2
  // s when no host answers.
  auto worker = [slot](std::string prefix, int k) {
    for (int host = k + 1; host <= 254; host += 16) {
      {
        // The lock is held for the look at the slot only; held over the probe it would make the
        // workers take turns.
        std::lock_guard lock(slot->mutex);
        if (slot->found) return;
      }
      std::string address = prefix + "." + std::to_string(host);
      if (probe_bridge(address, milliseconds(200))) {
        std::lock_guard lock(slot->mutex);
        // The first worker to store wins, so with several servers the answer depends on timing,
        // not on the lowest number.
        if (!slot->found) slot->found = address;
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  std::vector<int> not_started;
  for (int k = 0; k < 16; ++k) {
    try {
      workers.emplace_back(worker, *prefix, k);
    } catch (const std::system_error&) {
      not_started.push_back(k);
    }
  }
  // A worker the system would not start does its share here, so no host is left out.
  for (int k : not_started) worker(*prefix, k);
  // A find does not interrupt the other workers: each finishes the probe it is in, up to 200 ms,
  // and stops at its next look at the slot.
  for (auto& t : workers) t.join();

  std::lock_guard lock(slot->mutex);
  if (!slot->found) return std::nullopt;
  log->info("[SVT] Subnet scan: Sorvanta encontrado en {}", *slot->found);
  return slot->found;
}

std::optional<std::string> discover_bridge_ip() {
  if (auto found = discover_via_bonjour()) return found;
  return discover_via_subnet_scan();
}

}  // namespace svt::device
