/*
 * Plays a scriptable HTTP server that takes one request per connection. serve parses the head,
 * picks a scripted rule, reads the body, records the request, and sends the reply of the handler,
 * the rule or answer, in that order of preference. Tests and connections share the rules, library
 * and records under one mutex, and one condition variable wakes waiting tests, delayed replies and
 * the beacon alike. Handlers are called with the mutex released. At the end, stopping_ must be set
 * and signalled before the server is stopped, or stalled connections would wait on.
 */
#include "tests/support/fake_phone.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/dirs.hpp"
#include "platform/json.hpp"
#include "platform/net.hpp"

namespace svt::test {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Turns %XX into one byte and copies anything else as it stands: "a%20b" gives "a b", while a
// cut-off "%2" stays literal. A plus sign is not read as a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Starts from the highest byte and shifts down to the lowest: 05 01 00 00 gives 0x0105, or 261.
// The caller must first check that all the bytes lie within s.
std::uint64_t get_le(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

fs::path fresh_folder(const char* stem) {
  auto base = platform::private_temp_dir();
  if (!base) throw std::runtime_error("fake phone: " + base.error());
  std::string pattern = (*base / (std::string(stem) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake phone: mkdtemp failed");
  return pattern;
}

// A raw reply bypasses everything else, including the status line. Otherwise Content-Length comes
// from the body's real size.
std::string reply_bytes(const PhoneReply& reply) {
  if (reply.raw) return *reply.raw;
  std::string out = reply.status_line + "\r\n";
  if (reply.content_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += reply.body;
  return out;
}

PhoneReply json_reply(const Json& value) {
  PhoneReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = value.dump();
  return r;
}

PhoneReply status_reply(const std::string& status_line, std::string body = "") {
  PhoneReply r;
  r.status_line = status_line;
  r.body = std::move(body);
  return r;
}

// Accepts only a name that stays one component when joined to a folder: "song.mp3" passes, while
// "", ".." and "a/b" do not.
bool safe_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> PhoneRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return std::nullopt;
}

// Each length is checked against the bytes left, so a huge data length cannot wrap a sum. A
// one-byte name with three bytes of data takes 4 + 1 + 8 + 3 = 16 bytes. An empty body gives an
// empty list, a cut-off record nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_package_body(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return std::nullopt;
    auto name_len = get_le(body, at, 4);
    at += 4;
    if (body.size() - at < name_len + 8) return std::nullopt;
    std::string name(body.substr(at, name_len));
    at += name_len;
    auto data_len = get_le(body, at, 8);
    at += 8;
    if (body.size() - at < data_len) return std::nullopt;
    files.emplace_back(std::move(name), std::string(body.substr(at, data_len)));
    at += data_len;
  }
  return files;
}

// protocol_ reads options_, not the moved-from argument, which works because options_ is declared
// earlier in the class. The server is created last, once the container and address are ready,
// since connections may arrive at once.
FakePhone::FakePhone(FakePhoneOptions options) : options_(std::move(options)), protocol_(options_.protocol) {
  if (options_.container) {
    container_ = *options_.container;
    fs::create_directories(container_ / "Documents");
  } else {
    container_ = fresh_folder("svt_phone_");
    owns_container_ = true;
    fs::create_directories(container_ / "Documents");
  }
  auto at = platform::parse_socket_address(options_.ip + ":" + std::to_string(options_.port));
  if (!at) throw std::runtime_error("fake phone: bad address " + options_.ip);
  int listener = ::socket(at->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 || ::bind(listener, at->addr(), at->len) != 0 || ::listen(listener, 256) != 0) {
    // Taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    if (listener >= 0) ::close(listener);
    // A constructor that throws never reaches the destructor, so the fresh folder has to go here.
    if (owns_container_) {
      std::error_code ec;
      fs::remove_all(container_, ec);
    }
    throw std::runtime_error("fake phone on " + at->text() + ": " + why);
  }
  server_ = std::make_unique<ConnectionServer>(listener, [this](int fd, const platform::SocketAddress& peer) {
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    cv_.notify_all();
    serve(fd, peer.text());
  });
}

FakePhone::~FakePhone() {
  stop_beacon();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;  // ends stalls and delays; the server wakes blocked reads
  }
  cv_.notify_all();
  // The folder goes only after the server has stopped, because an import still being handled
  // writes into it.
  server_->stop();
  if (owns_container_) {
    std::error_code ec;
    fs::remove_all(container_, ec);
  }
}

std::string FakePhone::host() const { return options_.ip + ":" + std::to_string(options_.port); }

void FakePhone::set_protocol(int version) {
  std::lock_guard lock(mutex_);
  protocol_ = version;
}

void FakePhone::set_library(std::vector<PhoneTrack> tracks) {
  std::lock_guard lock(mutex_);
  library_ = std::move(tracks);
}

std::vector<PhoneTrack> FakePhone::library() {
  std::lock_guard lock(mutex_);
  return library_;
}

// library() takes the mutex for its copy, so it must not be held here. The file is replaced whole,
// and without a bridge_ip the key is left out.
void FakePhone::write_library_index(std::optional<std::string> bridge_ip) {
  Json ids = Json::array();
  for (const auto& t : library()) ids.push_back(t.id);
  Json index = {{"trackIds", ids}};
  if (bridge_ip) index["bridgeIp"] = *bridge_ip;
  std::ofstream(container_ / "Documents" / "library_index.json", std::ios::binary) << index.dump();
}

// Rules are tried in the order they were added and the first fit wins, so a catch-all from
// script_all hides every rule scripted after it for as long as it lasts.
void FakePhone::script(std::string method, std::string path, PhoneReply reply, std::optional<int> times) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(method), std::move(path), std::move(reply), times});
}

void FakePhone::script_all(PhoneReply reply) { script("", "", std::move(reply)); }

void FakePhone::on_request(std::function<std::optional<PhoneReply>(const PhoneRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakePhone::on_head(std::function<void(const PhoneRequest&)> handler) {
  std::lock_guard lock(mutex_);
  head_handler_ = std::move(handler);
}

void FakePhone::clear_scripts() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  handler_ = nullptr;
}

std::vector<PhoneRequest> FakePhone::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakePhone::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakePhone::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakePhone::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

std::vector<PhonePackage> FakePhone::packages() {
  std::lock_guard lock(mutex_);
  return packages_;
}

void FakePhone::clear_records() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  packages_.clear();
  connections_ = 0;
}

// Returns true when the full time has passed and false when the phone is stopping. Notifications
// meant for other waiters only recheck stopping_ and go back to waiting.
bool FakePhone::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakePhone::serve(int fd, std::string peer) {
  // The head: up to the empty line.
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[1 << 16];
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() > (1 << 20)) {
      return;  // a probe, or a client gone before its request ended
    }
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all of data each time, so an end mark split between two reads is still found.
    head_end = data.find("\r\n\r\n");
  }
  PhoneRequest request;
  request.peer = std::move(peer);
  request.head = data.substr(0, head_end + 4);
  std::string rest = data.substr(head_end + 4);
  {
    std::string_view head(request.head);
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    request.method = std::string(line.substr(0, sp1));
    // The target lies between the first and the last space: in "GET /library HTTP/1.1" they are at
    // 3 and 12, which leaves the 8 characters of "/library". Without two spaces, target and
    // version stay empty.
    if (sp1 != std::string_view::npos && sp2 != std::string_view::npos && sp2 > sp1) {
      request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      request.version = std::string(line.substr(sp2 + 1));
    }
    std::size_t at = eol + 2;
    while (at < head.size()) {
      auto end = head.find("\r\n", at);
      std::string_view h = head.substr(at, end - at);
      at = end + 2;
      if (h.empty()) break;
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }
  }

  std::function<void(const PhoneRequest&)> head_handler;
  {
    std::lock_guard lock(mutex_);
    head_handler = head_handler_;
  }
  if (head_handler) head_handler(request);

  std::optional<PhoneReply> scripted;
  {
    std::lock_guard lock(mutex_);
    // The target must match in full, query string included. The reply is copied before a used-up
    // rule is erased, and a use is counted even if the handler later answers instead: with times
    // 2, the second match removes the rule.
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if ((!it->method.empty() && it->method != request.method) || (!it->path.empty() && it->path != request.target)) {
        continue;
      }
      scripted = it->reply;
      if (it->times && --*it->times <= 0) rules_.erase(it);
      break;
    }
  }

  if (scripted && scripted->abort) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    // Linger on with a zero time-out makes closing the socket send a reset instead of an orderly
    // end.
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    return;
  }
  if (scripted && scripted->stop_reading) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
    return;
  }

  std::uint64_t length = 0;
  if (auto cl = request.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  bool read_body = !(scripted && scripted->skip_request_body);
  if (read_body) {
    // Bytes beyond the announced length are left out. If 10 bytes are announced and 4 came with
    // the head, got starts at 4 and the loop asks for at most 6 more.
    std::uint64_t got = std::min<std::uint64_t>(rest.size(), length);
    if (options_.keep_bodies) request.body = rest.substr(0, got);
    while (got < length) {
      ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length - got)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (options_.keep_bodies) request.body.append(buf, static_cast<std::size_t>(n));
      got += static_cast<std::uint64_t>(n);
    }
    request.body_size = got;
  }
  std::optional<PhoneReply> from_handler;
  {
    std::function<std::optional<PhoneReply>(const PhoneRequest&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is chosen or sent, so a test can see a request whose answer is
      // still delayed or stalled.
      requests_.push_back(request);
      handler = handler_;
    }
    cv_.notify_all();
    if (handler) from_handler = handler(request);
  }
  PhoneReply reply = from_handler ? *from_handler : scripted ? *scripted : answer(request);

  if (reply.delay.count() > 0 && !sleep_unless_stopping(reply.delay)) return;
  if (reply.stall) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
    return;
  }
  if (!reply.close_without_answer) {
    std::string bytes = reply_bytes(reply);
    // Cut after Content-Length was computed, so the client sees fewer bytes than announced. The
    // minimum keeps resize from padding a short reply with zero bytes.
    if (reply.close_after) bytes.resize(std::min(bytes.size(), *reply.close_after));
    send_all(fd, bytes);
  }
  // Half-close, then take what the client still sends, so that unread bytes cannot turn
  // the close into a reset that drops the answer on the client's side.
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts up to two seconds and starts anew after every read, so a silent client
    // cannot hold the connection for long.
    int r = ::poll(&p, 1, 2000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
}

PhoneReply FakePhone::answer(const PhoneRequest& request) {
  const std::string& path = request.target;
  if (request.method == "GET" && path == "/v2/capabilities") {
    std::lock_guard lock(mutex_);
    if (protocol_ >= 2) return json_reply(Json{{"protocolVersion", 2}});
    return status_reply("HTTP/1.1 404 Not Found", "Not Found");
  }
  if (request.method == "GET" && path == "/library") {
    Json tracks = Json::array();
    // library() locks by itself; taking the non-recursive mutex around it would deadlock.
    for (const auto& t : library()) tracks.push_back(Json{{"id", t.id}, {"title", t.title}, {"artist", t.artist}});
    return json_reply(tracks);
  }
  if (request.method == "DELETE" && path.rfind("/track/", 0) == 0) {
    std::string id = percent_decode(std::string_view(path).substr(7));
    std::lock_guard lock(mutex_);
    auto before = library_.size();
    std::erase_if(library_, [&](const PhoneTrack& t) { return t.id == id; });
    if (library_.size() == before) return status_reply("HTTP/1.1 404 Not Found", "Not Found");
    PhoneReply r = json_reply(Json{{"deleted", id}});
    return r;
  }
  if (request.method == "POST" && path == "/import") {
    auto name = request.header("X-Package-Name");
    auto count = request.header("X-File-Count");
    if (!name || !count || !safe_component(*name)) return status_reply("HTTP/1.1 400 Bad Request", "bad package name");
    PhonePackage package{*name, {}};
    // With keep_bodies off there is nothing to parse, so the package is recorded by name alone,
    // its count unchecked.
    if (options_.keep_bodies) {
      auto files = parse_package_body(request.body);
      // Compared as text, so "2" fits two files but "02" does not.
      if (!files || std::to_string(files->size()) != *count) {
        return status_reply("HTTP/1.1 400 Bad Request", "bad package body");
      }
      package.files = std::move(*files);
      if (options_.write_imports) {
        fs::path staging = container_ / "Staging" / *name;
        fs::create_directories(staging);
        for (const auto& [file, content] : package.files) {
          if (safe_component(file)) std::ofstream(staging / file, std::ios::binary) << content;
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Stored after the files are written, so a test that finds the package here can already read
      // them.
      packages_.push_back(std::move(package));
    }
    return json_reply(Json{{"ok", true}});
  }
  return status_reply("HTTP/1.1 404 Not Found", "Not Found");
}

void FakePhone::start_beacon(const platform::SocketAddress& to, std::string text, std::chrono::milliseconds interval,
                             std::optional<std::string> from_ip) {
  // Assigning to a thread that is still joinable would end the program, so an earlier beacon is
  // stopped first.
  stop_beacon();
  auto from = platform::parse_socket_address(from_ip.value_or(options_.ip) + ":0");
  if (!from) throw std::runtime_error("fake phone: bad beacon source");
  auto socket = platform::bind_udp(*from);
  if (!socket) throw std::runtime_error("fake phone beacon: " + socket.error());
  {
    std::lock_guard lock(mutex_);
    beacon_running_ = true;
  }
  // The thread owns the socket and its own copies of the text and address, so nothing of the
  // caller's has to outlive this call. The first datagram goes out at once and the wait comes
  // after it.
  beacon_ = std::thread([this, to, text = std::move(text), interval, s = std::move(*socket)]() mutable {
    for (;;) {
      platform::net::sendto(s.fd(), text.data(), text.size(), 0, to.addr(), to.len);
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, interval, [&] { return !beacon_running_ || stopping_; })) return;
    }
  });
}

// The mutex is released before the join because the beacon thread needs it to see the flag. Does
// nothing if no beacon runs.
void FakePhone::stop_beacon() {
  {
    std::lock_guard lock(mutex_);
    beacon_running_ = false;
  }
  cv_.notify_all();
  if (beacon_.joinable()) beacon_.join();
}

SilentPort::SilentPort(const std::string& ip, std::uint16_t port) {
  auto at = platform::parse_socket_address(ip + ":" + std::to_string(port));
  if (!at) throw std::runtime_error("silent port: bad address " + ip);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener_ < 0 || ::bind(listener_, at->addr(), at->len) != 0 || ::listen(listener_, 0) != 0) {
    throw std::runtime_error("silent port on " + at->text() + ": " + std::strerror(errno));
  }
  // One connection fills a queue of length 0; later handshakes are dropped unanswered.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this connection though accept is never called, so it stays in the queue
  // for as long as the object lives.
  if (::connect(filler_, at->addr(), at->len) != 0) {
    throw std::runtime_error(std::string("silent port: ") + std::strerror(errno));
  }
}

SilentPort::~SilentPort() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace svt::test
