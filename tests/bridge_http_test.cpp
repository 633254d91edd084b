// The HTTP bridge on the wire, as a hostile or careless local peer meets it: raw requests
// over loopback to the real sorvanta-bridge, started here with the limits a test needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.hpp"
#include "tests/support/http_bridge.hpp"
#include "tests/support/json_spacing.hpp"
#include "tests/support/loopback_client.hpp"

// Talks raw HTTP to a real bridge over loopback and judges it by the bytes that come back, by
// whether the connection closes and by what the system reports of the process. The string helpers
// take a whole response apart for the tests. Each test declares its temporary folder before its
// bridge, so the bridge is destroyed first and the folder after it. Where a client is given a
// time-out, a bridge that stays silent fails an expectation instead of hanging the run. The
// event-socket test adds a reader thread, which hands its findings to the test through atomics.
extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace svt {
namespace {

using test::HttpBridge;

// Without a line end, find gives npos and the whole string comes back, so the empty response of a
// timed-out read equals no expected status and fails the comparison.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The first blank line ends the headers; later blank lines belong to the body and stay in it. A
// response cut off inside its headers gives "".
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Header names ignore case, so the search runs on lowered copies while the value is cut from the
// original. Lowering keeps the length, so positions agree in both. The line end in front of the
// key ties the match to the start of a line: "Length" does not match inside "Content-Length".
std::string header(const std::string& response, const std::string& name) {
  std::string lower = response, key = "\r\n" + name + ":";
  // The cast through unsigned char is needed because tolower is undefined for negative values,
  // which bytes of UTF-8 text become where char is signed.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  while (start < response.size() && response[start] == ' ') ++start;
  // If no line end follows the value, npos minus start is still larger than what remains, so
  // substr runs to the end of the response.
  return response.substr(start, response.find("\r\n", start) - start);
}

// Escapes every byte outside the unreserved URL characters, the slash included, so that a whole
// file path becomes one segment: "/a b" gives "%2Fa%20b".
std::string encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out += '%';
      // The high four bits pick the first digit and the low four the second: '/' is 0x2F, giving
      // hex[2] and hex[15], "2F". The loop variable must be unsigned, or a byte above 127 would
      // index before the table.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST(BridgeHttp, RefusesOnTheHeadersWithoutWaitingForTheBody) {
  test::TempDir root;
  HttpBridge bridge(root.path());
  // Each declares a body of almost 256 MiB and sends ten bytes of it: the answer must
  // come from the headers alone.
  const std::string huge = "Content-Length: 268435000\r\n\r\n0123456789";
  struct Case {
    std::string name, request, status, body;
  };
  // The first five requests name the same command, so the differing answers come from the headers.
  // The wrong cookie has the length of the real token, so its length alone cannot give it away.
  // The foreign Origin is told apart from the others by a 400 with a JSON text.
  const Case cases[] = {
      {"a foreign Host", "POST /ipc/get_build_info HTTP/1.1\r\nHost: rebound.example:" +
                             std::to_string(bridge.port()) + "\r\nCookie: " + bridge.cookie() + "\r\n" + huge,
       "HTTP/1.1 403 Forbidden", "Forbidden"},
      {"no Host", "POST /ipc/get_build_info HTTP/1.1\r\nCookie: " + bridge.cookie() + "\r\n" + huge,
       "HTTP/1.1 403 Forbidden", "Forbidden"},
      {"no cookie", "POST /ipc/get_build_info HTTP/1.1\r\nHost: " + bridge.host() + "\r\n" + huge,
       "HTTP/1.1 403 Forbidden", "Forbidden"},
      {"a wrong cookie", "POST /ipc/get_build_info HTTP/1.1\r\nHost: " + bridge.host() +
                             "\r\nCookie: svt_session=" + std::string(bridge.token().size(), '0') + "\r\n" + huge,
       "HTTP/1.1 403 Forbidden", "Forbidden"},
      {"a foreign Origin", bridge.request("POST /ipc/get_build_info HTTP/1.1", "Origin: http://evil.example\r\n") + huge,
       "HTTP/1.1 400 Bad Request", "\"Command get_build_info not allowed by ACL\""},
      {"a test route without cookie", "POST /test/drop HTTP/1.1\r\nHost: " + bridge.host() + "\r\n" + huge,
       "HTTP/1.1 403 Forbidden", "Forbidden"},
  };
  for (const auto& c : cases) {
    test::LoopbackClient client(bridge.port(), 10s);
    client.send(c.request);
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), c.status) << c.name;
    EXPECT_EQ(body_of(response), c.body) << c.name;
    // Of the declared body 268434990 bytes never arrive. On a connection kept open, whatever came
    // next would count as body, so the answer has to announce the close.
    EXPECT_EQ(header(response, "Connection"), "close") << c.name;
  }
  // The page's own request still gets its body read and answered.
  test::LoopbackClient client(bridge.port(), 10s);
  // The same command with a short, complete body succeeds, which shows that the refusals above
  // were not due to the route itself.
  client.send(bridge.request("POST /ipc/get_build_info HTTP/1.1", "Content-Length: 2\r\n\r\n{}"));
  std::string response = client.read_response();
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(response).find("\"version\":\"0.1.2\""), std::string::npos) << response;
}

// One call to a command, as the page posts it: the status line and the answer's body.
std::string post_call(const HttpBridge& bridge, const std::string& name, const std::string& body) {
  test::LoopbackClient client(bridge.port(), 60s);
  client.send(bridge.request("POST /ipc/" + name + " HTTP/1.1",
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n") +
              body);
  std::string response = client.read_response();
  // Status and body are joined by one space, so a single string comparison covers both: storing
  // 2600 tracks gives "HTTP/1.1 200 OK 2600".
  return status_line(response) + " " + body_of(response);
}

TEST(BridgeHttp, ALibraryPostedAtOnceIsStoredAsTheOrdinaryReadingWouldStoreIt) {
  // Large bodies, written batch by batch as they are read, in a sequence of calls given to
  // two fresh programs: once as they are and once with a member of no meaning first (a form
  // that is never streamed). Every answer and every listing after them is the same: an
  // error leaves nothing written, and a body that is sound in another form is written once.
  // Bodies laid out with white space between their tokens are stored as the compact one.
  const std::string tricky[] = {"q\"uo\"te", "back\\slash\\", "],{\"tracks\":[", "}}]},", "日本語 ✓ 🎵", ""};
  Json tracks = Json::array();
  // The fingerprints alone make the body larger than 5,200,000 bytes. The albums cycle through six
  // texts with quotes, backslashes and pieces that look like the JSON around the list, so a reader
  // that looked for brackets without following strings would split items in the wrong place.
  for (int i = 0; i < 2600; ++i) {
    const std::string n = std::to_string(i);
    tracks.push_back({{"trackUuid", "uuid-" + n}, {"contentId", "content-" + n}, {"title", "Title " + n},
                      {"artist", "Artist " + std::to_string(i % 40)}, {"album", tricky[i % std::size(tricky)]},
                      {"genres", {"Rock"}}, {"fingerprint", std::string(2000, 'f') + n},
                      {"metadataState", "local_ok"}, {"sourcePath", "/music/" + n + ".flac"},
                      {"fileName", n + ".flac"}, {"extension", "flac"}, {"fileSizeBytes", 1000 + i},
                      {"sourceRootPath", "/music"}});
  }
  const std::string body = Json{{"tracks", tracks}}.dump();
  // The list is the only member and dump() writes no spaces, so the last two characters are "]}".
  // Each case below can then append an ending of its own.
  const std::string open = body.substr(0, body.size() - 2);  // without the list's end
  Json bad = tracks;
  // Item 2400 comes after more than 4.8 million bytes of good items, late enough that earlier ones
  // may already have been written and have to be undone.
  bad[2400]["year"] = "nineteen";
  Json moved = tracks;
  // The track ids stay the same and only the titles change, so the listing tells whether this body
  // or the former one was stored last.
  for (auto& t : moved) t["title"] = "moved " + t["title"].get<std::string>();
  struct Case {
    const char* what;
    std::string body;
  };
  // The order matters, because each case runs on the catalog left by the ones before it. The moved
  // titles change what the spaced case finds, and the indented case changes them again before the
  // tabbed one, so a body that was accepted but not stored would show in the listing.
  const Case cases[] = {
      {"a whole library", body},
      {"an item the records cannot read, late in the list", Json{{"tracks", bad}}.dump()},
      {"another argument after the list", open + R"(],"more":1})"},
      {"the list given twice", open + R"(],"tracks":[]})"},
      {"a comma after the last item", open + ",]}"},
      {"the body ends before the list does", open},
      {"text after the body", Json{{"tracks", moved}}.dump() + " "},
      {"a space after each comma and colon", test::spaced_json(body, {" ", " ", "", ""})},
      {"indented lines", "\n" + test::spaced_json(Json{{"tracks", moved}}.dump(), {"\n  ", " ", "\n  ", ""}) + "\n"},
      {"tabs and returns around every token",
       "\t" + test::spaced_json(body, {"\t", "\t\r\n", "\r\n\t", " \t"}) + "\r\n"},
  };
  std::vector<std::string> answers[2];
  for (int plain : {0, 1}) {
    test::TempDir root;
    HttpBridge bridge(root.path());
    // The root is registered before any track that names it. The comparison takes 15 characters,
    // the length of "HTTP/1.1 200 OK", because post_call appends the answer's body.
    ASSERT_EQ(post_call(bridge, "catalog_upsert_source_root", R"({"path":"/music"})").substr(0, 15), "HTTP/1.1 200 OK");
    for (const auto& c : cases) {
      // The plain run turns {"tracks":... into {"unused":0,"tracks":... and drops whatever stood
      // before the brace. The brace is searched for, not taken as the first character, because the
      // laid-out bodies start with white space.
      const std::string sent =
          plain ? R"({"unused":0,)" + c.body.substr(c.body.find('{') + 1) : c.body;
      answers[plain].push_back(post_call(bridge, "catalog_upsert_tracks", sent));
      answers[plain].push_back(post_call(bridge, "catalog_list_tracks", "{}"));
    }
  }
  ASSERT_EQ(answers[0].size(), answers[1].size());
  // These two checks tie the comparison to a real success: without them, two bridges that failed
  // in the same way would agree on every answer.
  EXPECT_EQ(answers[0][0], "HTTP/1.1 200 OK 2600");
  EXPECT_GT(answers[0][1].size(), 4u << 20);
  // Each case left two entries, its answer at 2i and the listing at 2i + 1, so i / 2 finds the
  // case. EXPECT_TRUE on the equality keeps a failure from printing megabytes, and 200 characters
  // of each side are shown instead.
  for (std::size_t i = 0; i < answers[0].size(); ++i)
    EXPECT_TRUE(answers[0][i] == answers[1][i])
        << cases[i / 2].what << (i % 2 ? " (the listing after it)" : "") << ": " << answers[0][i].substr(0, 200)
        << " / " << answers[1][i].substr(0, 200);
  // A body laid out with white space leaves the catalog as its compact form does.
  const auto listing_after = [&](std::string_view what) {
    // The listing of case 7, for example, is entry 15. The names asked for below must be spelled
    // exactly as in the table.
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].what == what) return answers[0][2 * i + 1];
    return std::string();
  };
  // Each pair holds the same library in two layouts: the indented body carries the moved titles,
  // so it is compared with the other body that does.
  for (const auto& [laid_out, compact] : {std::pair{"a space after each comma and colon", "a whole library"},
                                          std::pair{"indented lines", "text after the body"},
                                          std::pair{"tabs and returns around every token", "a whole library"}})
    EXPECT_TRUE(listing_after(laid_out) == listing_after(compact)) << laid_out;
}

// A process's peak resident memory so far, in bytes.
std::size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM: 20480 kB". Six characters are skipped, stoull passes over the
    // blanks and stops at the unit, and the factor turns kB into bytes: 20971520. The kernel never
    // lowers this mark by itself, so a short peak between two readings still counts.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  // Reached when the process is gone and its status cannot be opened, or when the status has no
  // such line.
  return 0;
}

std::string events_upgrade(const HttpBridge& bridge) {
  return bridge.request("GET /events HTTP/1.1",
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
}

// A page that reads its event socket: counts the text frames until one holds `last`.
class ReadingPage {
 public:
  // The upgrade request is sent before the thread starts, so from then on the thread only
  // receives. Starting it last also means that every member it uses is already set.
  ReadingPage(const HttpBridge& bridge, std::string last) : last_(std::move(last)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bridge.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    std::string up = events_upgrade(bridge);
    (void)!::send(fd_, up.data(), up.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { read_all(); });
  }
  // The shutdown wakes a recv that is still waiting, which lets the join return. The descriptor is
  // closed only after that, so its number cannot be reused while the thread still reads from it.
  ~ReadingPage() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool wait_for_last(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (saw_last_) return true;
      std::this_thread::sleep_for(20ms);
    }
    // Looks once more after the limit, for a frame that arrived during the last sleep.
    return saw_last_;
  }
  std::size_t frames() const { return frames_; }
  bool upgraded() const { return upgraded_; }

 private:
  // One recv may bring part of a frame or several at once, so bytes gather in buf and only whole
  // frames are taken off its front. The thread ends when the peer closes, on an error, or after 60
  // seconds without data.
  void read_all() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(r));
      if (!upgraded_) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        upgraded_ = buf.rfind("HTTP/1.1 101", 0) == 0;
        // Only the headers are cut off: bytes behind the blank line are already the first frames.
        buf.erase(0, end + 4);
      }
      // Server frames are unmasked: opcode, length (7 bits, 16 or 64), payload.
      for (;;) {
        if (buf.size() < 2) break;
        // The low seven bits hold the length up to 125. The values 126 and 127 say that the real
        // length follows in two or eight bytes, highest byte first.
        std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7F, head = 2;
        if (len == 126) {
          if (buf.size() < 4) break;
          len = (static_cast<std::size_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
          head = 4;
        } else if (len == 127) {
          if (buf.size() < 10) break;
          len = 0;
          // The events of the stalled-socket test take this form: a message of 131072 bytes does
          // not fit in 16 bits. That number alone would arrive as 00 00 00 00 00 02 00 00.
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]);
          head = 10;
        }
        // Nothing has been erased yet, so the same header is parsed again once more bytes are in.
        if (buf.size() < head + len) break;
        // Opcode 1 is a text frame. Others, such as pings, are not counted, but they are erased
        // below all the same to keep the parser in step.
        if ((buf[0] & 0x0F) == 1) {
          ++frames_;
          if (std::string_view(buf).substr(head, len).find(last_) != std::string_view::npos) saw_last_ = true;
        }
        buf.erase(0, head + len);
      }
    }
  }
  std::string last_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> saw_last_{false}, upgraded_{false};
};

TEST(BridgeHttp, AnEventSocketThatStopsReadingIsClosedAndHoldsNoMemory) {
  test::TempDir root;
  HttpBridge bridge(root.path());
  test::LoopbackClient stalled(bridge.port(), 30s);
  stalled.send(events_upgrade(bridge));
  // The answer proves that this socket is subscribed before the first event. Nothing more is read
  // from it until the updates are over, so its events pile up on the bridge's side.
  ASSERT_EQ(status_line(stalled.read_response(true)), "HTTP/1.1 101 Switching Protocols");
  const std::string last = "the-last-event";
  ReadingPage page(bridge, last);

  test::LoopbackClient caller(bridge.port(), 60s);
  auto call = [&](const std::string& command, const Json& args) {
    std::string body = args.dump();
    caller.send(bridge.request("POST /ipc/" + command + " HTTP/1.1",
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n") +
                body);
    return caller.read_response();
  };
  std::string queued = call("enqueue_job", {{"request", {{"jobType", "convert"}}}});
  ASSERT_EQ(status_line(queued), "HTTP/1.1 200 OK") << queued;
  const std::string id = Json::parse(body_of(queued))["id"];
  // Taken once both event sockets and the caller are at work, so that start-up memory is not
  // blamed on the events.
  const std::size_t start = peak_memory(bridge.pid());

  // 100 MiB of events: each update announces the job with its 128 KiB message.
  const std::string message(128 * 1024, 'm');
  constexpr int kUpdates = 800;
  for (int i = 0; i < kUpdates; ++i) {
    // Only update 799 carries the marker, so seeing it means that the page has read through to the
    // end of the series.
    std::string text = i + 1 == kUpdates ? last + message : message;
    auto answer = call("update_job", {{"request", {{"id", id}, {"message", text}}}});
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "update " << i;
  }
  // The page that reads got every event; the one that did not is closed.
  EXPECT_TRUE(page.wait_for_last(60s));
  EXPECT_TRUE(page.upgraded());
  EXPECT_GE(page.frames(), static_cast<std::size_t>(kUpdates));
  bool timed_out = true;
  // Asking for SIZE_MAX bytes makes the read go on until the connection ends or time runs out.
  // What the kernel still held for this socket is drained first, and then the close must show.
  stalled.read(SIZE_MAX, &timed_out);
  EXPECT_FALSE(timed_out) << "the stalled event socket was never closed";
#ifdef SVT_SANITIZED
  GTEST_SKIP() << "the memory bound: the sanitizers keep freed memory in quarantine, so the bridge's peak "
                  "says nothing of what it holds in this build";
#endif
  const std::size_t peak = peak_memory(bridge.pid());
  // Holding all 100 MiB for the stalled socket would pass this margin of 32 MiB about three times
  // over.
  EXPECT_LT(peak, start + (32u << 20)) << "peak " << (peak >> 20) << " MiB, start " << (start >> 20) << " MiB";
}

TEST(BridgeHttp, KeepsAcceptingAfterRunningOutOfDescriptors) {
#ifdef SVT_SANITIZED
  GTEST_SKIP() << "the undefined-behaviour sanitizer opens a pipe to check a virtual call, so a process out of "
                  "descriptors gets false reports from it";
#endif
  test::TempDir root;
  const rlim_t limit = 64;
  HttpBridge bridge(root.path(), {}, limit);
  ASSERT_LT(bridge.open_descriptors(), limit - 8) << "the limit leaves no room to accept";
  // More silent peers than the bridge has descriptors: it accepts until it runs out.
  std::vector<std::unique_ptr<test::LoopbackClient>> flood;
  // 80 connections against a limit of 64. The kernel completes a connection before the bridge
  // accepts it, so the peers beyond the limit connect too and wait in the listen queue.
  for (rlim_t i = 0; i < limit + 16; ++i) flood.push_back(std::make_unique<test::LoopbackClient>(bridge.port()));
  // Full is when the count stops growing near the limit with peers still queued: the
  // process may hold one or two descriptors of its own only now and then.
  std::size_t open = bridge.open_descriptors();
  auto steady_since = std::chrono::steady_clock::now();
  for (auto until = steady_since + 20s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    std::size_t now_open = bridge.open_descriptors();
    // Each change of the count restarts the clock, so the loop ends early only after half a second
    // at 62 descriptors or more.
    if (now_open != open) {
      open = now_open;
      steady_since = std::chrono::steady_clock::now();
    } else if (open + 2 >= limit && std::chrono::steady_clock::now() - steady_since > 500ms) {
      break;  // several failed accepts by now
    }
  }
  ASSERT_GE(open + 2, limit) << "the bridge never ran out of descriptors";
  // Closing every silent peer lets the bridge release its descriptors. A bridge that had given up
  // accepting would leave the next client without an answer.
  flood.clear();

  test::LoopbackClient client(bridge.port(), 20s);
  client.send("GET /?token=" + bridge.token() + " HTTP/1.1\r\nHost: " + bridge.host() + "\r\n\r\n");
  EXPECT_EQ(status_line(client.read_response()), "HTTP/1.1 303 See Other");
}

TEST(BridgeHttp, PeersBeyondTheCapWaitForAFreeConnection) {
  test::TempDir root;
  HttpBridge bridge(root.path(), {{"SVT_BRIDGE_MAX_CONNECTIONS", "2"}});
  const std::string trade = "GET /?token=" + bridge.token() + " HTTP/1.1\r\nHost: " + bridge.host() + "\r\n\r\n";
  // Two kept-alive connections, each shown accepted by an answer.
  std::vector<std::unique_ptr<test::LoopbackClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<test::LoopbackClient>(bridge.port(), 10s));
    held.back()->send(trade);
    // The answer matters here: a completed connect could still be waiting in the kernel's queue,
    // but an answered connection takes up one of the two places.
    ASSERT_EQ(status_line(held.back()->read_response()), "HTTP/1.1 303 See Other");
  }
  test::LoopbackClient third(bridge.port(), 500ms);
  third.send(trade);
  EXPECT_EQ(third.read_response(), "") << "a third connection was served beyond the cap of two";
  // Frees one of the two places. The third client does not send again: its request has waited on
  // its connection since before, so an answer now shows that the waiting peer was picked up.
  held.front().reset();
  third.set_timeout(10s);
  EXPECT_EQ(status_line(third.read_response()), "HTTP/1.1 303 See Other");
}

TEST(BridgeHttp, ClosesSilentAndHalfSentRequests) {
  test::TempDir root;
  HttpBridge bridge(root.path(), {{"SVT_BRIDGE_IDLE_TIMEOUT_MS", "300"}});
  struct Case {
    std::string name;
    std::string start;  // sent at once
    std::string trickle;  // then sent again every 100 ms, faster than the time-out
  };
  const Case cases[] = {
      {"silent", "", ""},
      {"a request line only", "GET / HTTP/1.1\r\n", ""},
      {"headers trickled in", "GET / HTTP/1.1\r\nHost: " + bridge.host() + "\r\n", "X-Slow: a\r\n"},
      {"half a body", bridge.request("POST /ipc/get_build_info HTTP/1.1", "Content-Length: 100\r\n\r\n{\"a\":"), ""},
      {"idle after an answer", "GET /?token=" + bridge.token() + " HTTP/1.1\r\nHost: " + bridge.host() + "\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    test::LoopbackClient client(bridge.port(), 10s);
    client.send(c.start);
    // The answer is read first, so that the wait below measures an idle connection that has
    // already been served.
    if (c.name == "idle after an answer") {
      ASSERT_EQ(status_line(client.read_response()), "HTTP/1.1 303 See Other");
    }
    bool closed = false;
    // A round takes about 100 ms, so the trickling client sends roughly three times within the
    // limit of 300 ms. A timer restarted by every arriving byte would never run out.
    for (auto until = std::chrono::steady_clock::now() + 10s; !closed && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      if (!c.trickle.empty()) client.send(c.trickle);
      bool timed_out = false;
      client.set_timeout(1ms);
      std::string rest = client.read(SIZE_MAX, &timed_out);
      // A read that ends without timing out has met the end of the connection. The time-out of 1
      // ms keeps an open connection from slowing the trickle.
      closed = !timed_out;
    }
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(BridgeHttp, HeadAnswersTheHeadersOnly) {
  test::TempDir root;
  HttpBridge bridge(root.path());
  const fs::path track = root.path() / "home" / "Music" / "pista.mp3";
  // The temporary stream is closed at the end of this statement, so all eight bytes are in the
  // file before it is requested.
  std::ofstream(track) << "abcdefgh";
  const std::string asset = "/asset/" + encode(track.string());
  struct Case {
    std::string target, headers, status, length;
    std::optional<std::string> body = std::nullopt;
  };
  // Ranges count from zero and include both ends: 1-3 of "abcdefgh" is "bcd", three bytes. The
  // page gives no length or body, as its content is not fixed here; its two answers are only
  // compared with each other.
  const Case cases[] = {
      {asset, "", "HTTP/1.1 200 OK", "8", "abcdefgh"},
      {asset, "Range: bytes=1-3\r\n", "HTTP/1.1 206 Partial Content", "3", "bcd"},
      {"/index.html", "", "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    // HEAD, then GET on the same kept-alive connection: the GET's answer must come next.
    test::LoopbackClient client(bridge.port(), 10s);
    client.send(bridge.request("HEAD " + c.target + " HTTP/1.1", c.headers + "\r\n"));
    std::string head = client.read_response(true);
    EXPECT_EQ(status_line(head), c.status) << c.target;
    if (!c.length.empty()) {
      EXPECT_EQ(header(head, "Content-Length"), c.length) << c.target;
    }
    client.send(bridge.request("GET " + c.target + " HTTP/1.1", c.headers + "\r\n"));
    std::string get = client.read_response();
    EXPECT_EQ(status_line(get), c.status) << c.target << ": the HEAD's body came first";
    EXPECT_EQ(header(get, "Content-Length"), header(head, "Content-Length")) << c.target;
    if (c.body) EXPECT_EQ(body_of(get), *c.body) << c.target;
  }
}

TEST(BridgeHttp, ServesTheFavicon) {
  test::TempDir root;
  HttpBridge bridge(root.path());
  test::LoopbackClient client(bridge.port(), 10s);
  client.send(bridge.request("GET /favicon.ico HTTP/1.1", "\r\n"));
  std::string response = client.read_response();
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(response, "Content-Type"), "image/x-icon");
  // An icon file: the reserved word, then type 1 (icon) and at least one image.
  std::string body = body_of(response);
  // Guards the reads of bytes 4 and 5 below.
  ASSERT_GT(body.size(), 6u);
  // The length is given explicitly, because a plain literal would end at its first zero byte.
  // Numbers in an icon file are little-endian, so type 1 is the byte 1 followed by 0.
  EXPECT_EQ(body.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_GT(static_cast<unsigned char>(body[4]) + 256 * static_cast<unsigned char>(body[5]), 0);
}

}  // namespace
}  // namespace svt
