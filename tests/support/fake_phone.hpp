#pragma once
// A loopback double of the Sorvanta app on a phone, for tests and benchmarks.
//
// FakePhone plays the app's HTTP server on <ip>:<port> (127.0.0.N:7832 by default; each
// test process has its own loopback, see private_network.hpp): one request per
// connection, every request recorded (request line, headers, body), and the endpoints
// "/v2/capabilities" (protocol 2 only; a protocol-1 phone answers 404), "/library",
// "DELETE /track/{id}" and "POST /import" (the package body is parsed on its own and the
// package kept, its files also written under <container>/Staging/<name>/). Any answer can
// be scripted instead: a status line, headers, a body with or without Content-Length,
// raw bytes, a delay, a stall, an early close, or not reading the request at all.
// It also owns a folder standing for its app data container ("Documents/..."), shared with
// FakeXcrun's device of the same phone, and sends the phone beacon over UDP on request.
//
// Thread-safe; destroying it closes the listener and every connection, cutting stalls and
// delays short.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.hpp"
#include "tests/support/connection_server.hpp"

namespace svt::test {

struct PhoneTrack {
  std::string id;
  std::string title;
  std::string artist;
};

struct PhoneRequest {
  std::string method;
  std::string target;
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string head;                                          // request line and headers, raw
  std::string body;         // as sent (empty when the phone keeps no bodies)
  std::uint64_t body_size = 0;  // body bytes received
  std::string peer;         // "127.0.0.1:port"

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct PhoneReply {
  std::string status_line = "HTTP/1.1 200 OK";
  std::vector<std::pair<std::string, std::string>> headers;  // after Content-Length
  std::string body;
  bool content_length = true;          // announce the body's exact size
  std::optional<std::string> raw;      // written as it stands instead of the above
  std::chrono::milliseconds delay{0};  // before answering
  bool stall = false;                  // never answer (read nothing more, keep the connection)
  bool close_without_answer = false;   // close right after reading the request
  std::optional<std::size_t> close_after;  // close after this many bytes of the reply
  bool skip_request_body = false;      // answer after the head, without reading the body
  bool stop_reading = false;           // read the head, then nothing (the client's writes back up)
  bool abort = false;                  // close at once after the head, unread bytes and all (a reset)
};

// One package taken by "/import".
struct PhonePackage {
  std::string name;                                        // X-Package-Name
  std::vector<std::pair<std::string, std::string>> files;  // name, content, in body order
};

struct FakePhoneOptions {
  std::string ip = "127.0.0.2";
  std::uint16_t port = 7832;
  int protocol = 2;                            // 1: "/v2/capabilities" answers 404
  std::optional<std::filesystem::path> container{};  // default: a fresh temporary folder
  bool keep_bodies = true;                     // false: record sizes only (benchmarks)
  bool write_imports = true;                   // write taken packages under <container>/Staging
};

class FakePhone {
 public:
  explicit FakePhone(FakePhoneOptions options = {});
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  const std::string& ip() const { return options_.ip; }
  std::uint16_t port() const { return options_.port; }
  // "<ip>:<port>" as the desktop sends it in Host.
  std::string host() const;
  const std::filesystem::path& container() const { return container_; }

  void set_protocol(int version);
  void set_library(std::vector<PhoneTrack> tracks);
  std::vector<PhoneTrack> library();
  // Writes <container>/Documents/library_index.json from the library's ids.
  void write_library_index(std::optional<std::string> bridge_ip = std::nullopt);

  // Scripted answers. A rule for a method and a path wins over the built-in endpoints;
  // `times` limits how often it applies (then the next rule or the endpoint answers).
  // A handler set with on_request answers first whenever it gives a reply.
  void script(std::string method, std::string path, PhoneReply reply, std::optional<int> times = std::nullopt);
  void script_all(PhoneReply reply);  // every request, whatever its path
  void on_request(std::function<std::optional<PhoneReply>(const PhoneRequest&)> handler);
  // Runs on the connection's thread once a request's head has arrived, before any more of
  // it is read: what the client does meanwhile is what it does with a phone that is slow
  // to read (its writes back up). Kept until cleared with nullptr.
  void on_head(std::function<void(const PhoneRequest&)> handler);
  void clear_scripts();

  std::vector<PhoneRequest> requests();
  // Waits until at least n requests have been recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);
  // Connections accepted, requests or not (a finder's probe sends nothing).
  std::size_t connections();
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<PhonePackage> packages();
  void clear_records();

  // Sends "SORVANTA:ip=<announced>" (or any text) to `to`, from <ip>:any (or `from_ip`),
  // every interval until stopped or the phone is destroyed.
  void start_beacon(const platform::SocketAddress& to, std::string text, std::chrono::milliseconds interval,
                    std::optional<std::string> from_ip = std::nullopt);
  void stop_beacon();

 private:
  void serve(int fd, std::string peer);
  PhoneReply answer(const PhoneRequest& request);
  bool sleep_unless_stopping(std::chrono::milliseconds d);

  struct Rule {
    std::string method;  // empty: any
    std::string path;    // empty: any
    PhoneReply reply;
    std::optional<int> times;
  };

  FakePhoneOptions options_;
  std::filesystem::path container_;
  bool owns_container_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int protocol_;
  std::vector<PhoneTrack> library_;
  std::vector<Rule> rules_;
  std::function<std::optional<PhoneReply>(const PhoneRequest&)> handler_;
  std::function<void(const PhoneRequest&)> head_handler_;
  std::vector<PhoneRequest> requests_;
  std::vector<PhonePackage> packages_;
  std::size_t connections_ = 0;
  std::thread beacon_;
  bool beacon_running_ = false;
  std::unique_ptr<ConnectionServer> server_;  // last: its handlers use everything above
};

// Reads an upload body of records (u32 LE name length, name, u64 LE data length, data);
// nothing when the records do not add up.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_package_body(std::string_view body);

}  // namespace svt::test

namespace svt::test {

// An address whose port takes no new connection and refuses none either: a listener with
// a full queue, so a connect attempt hangs until the caller's time-out (a phone that has
// gone to sleep). Loopback only.
class SilentPort {
 public:
  explicit SilentPort(const std::string& ip, std::uint16_t port = 7832);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

 private:
  int listener_ = -1;
  int filler_ = -1;
};

}  // namespace svt::test
