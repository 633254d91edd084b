#pragma once
// Loopback fakes of web services, for tests and benchmarks.
//
// FakeHttpServer: an HTTP/1.1 server on 127.0.0.1 at a free port that records every
// request (method, target, content type, body) and answers each from a script: a status
// and a body, after an optional delay, or a connection closed with no answer at all.
// One request per connection; each connection is served on its own thread, so delayed
// answers do not hold each other up. Destroying the server cuts delays short.
//
// FakeAudioDb: the TheAudioDB JSON API as a FakeHttpServer; every request gets the
// current scripted reply (200 with "{}" until one is set).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace svt::test {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  bool close_without_answer = false;
  std::string content_type = "application/json";
};

class FakeHttpServer {
 public:
  using Script = std::function<FakeReply(const FakeRequest&)>;
  explicit FakeHttpServer(Script script);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<FakeRequest> requests();
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

class FakeAudioDb {
 public:
  FakeAudioDb();
  void set_reply(FakeReply reply);
  std::string base_url() const { return server_.base_url(); }
  // The request targets received, in order ("/api/v1/json/2/search.php?s=AC%2FDC").
  std::vector<std::string> targets();
  void clear() { server_.clear_requests(); }

 private:
  std::mutex mutex_;
  FakeReply reply_;
  FakeHttpServer server_;
};

}  // namespace svt::test
