// The playback stream server on the wire: raw requests over real loopback sockets, the
// real ffmpeg on files generated here.
#include "shell/stream_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "shell/custom_paths.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/loopback_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The leading line break ends the status line, so head_bytes only has to put that line in front.
// The tests compare whole heads byte for byte, so the order and spelling of these headers count,
// and 200, 404 and 500 are all expected to carry the same ones.
const std::string kHeaders = "\r\nContent-Type: audio/wav\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";

std::string head_bytes(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + kHeaders;
}

// Runs the ffmpeg found on PATH, with a lavfi source in place of an input file. "-ac 1" makes the
// file mono, so stereo in a reply can only come from conversion. A failed ASSERT_TRUE returns from
// this helper alone; the caller goes on.
void make_audio(const fs::path& out, const std::string& source) {
  svt::platform::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source, "-ac", "1", out.string()};
  auto r = svt::platform::run_process(spec);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
}

using Client = svt::test::LoopbackClient;

struct Reply {
  std::string head;  // status line and headers, with the empty line
  std::string body;
};

// The empty line stays with the head, so a head can be compared with head_bytes as it is. A reply
// cut off before that line becomes all head, and the comparison then shows what did arrive.
Reply split(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

// Reads a little-endian number of up to four bytes, starting from the last byte, which weighs
// most. The bytes 44 AC 00 00 give 0x0000AC44 = 44100. The caller checks that at + bytes lies
// within the text.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct WavFormat {
  std::uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  bool has_data = false;
};

// Walks the chunks from byte 12, past "RIFF", the size field and "WAVE". A body that is not WAV
// gives the zero defaults and has_data false, so the caller's checks fail instead of reading past
// the end.
WavFormat wav_format(const std::string& body) {
  WavFormat f;
  if (body.size() < 12 || body.compare(0, 4, "RIFF") != 0 || body.compare(8, 4, "WAVE") != 0) return f;
  std::size_t at = 12;
  while (at + 8 <= body.size()) {
    std::string id = body.substr(at, 4);
    std::uint32_t size = le(body, at + 4, 4);
    // The payload starts at at + 8: format at +8, channels at +10, rate at +12, bits per sample at
    // +22. The last field ends at +24, hence the bound.
    if (id == "fmt " && at + 24 <= body.size()) {
      f.format = le(body, at + 8, 2);
      f.channels = le(body, at + 10, 2);
      f.rate = le(body, at + 12, 4);
      f.bits = le(body, at + 22, 2);
    }
    // At least one byte must follow the eight-byte chunk header, so a header without sound does
    // not count. The walk stops here and leaves the size field of the data chunk unused.
    if (id == "data") {
      f.has_data = body.size() > at + 8;
      break;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return f;
}

// Escapes each byte outside the unreserved set, "/" included, which becomes %2F. The loop variable
// is unsigned so that bytes from 0x80 up index the digits correctly: 0xC3 gives c >> 4 = 12 and c
// & 15 = 3, so "%C3".
std::string encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Our children that are ffmpeg, and those of them left as zombies.
struct Children {
  int ffmpeg = 0;
  // Counts a child in state Z whatever its program, so a zombie named ffmpeg adds to both counts.
  int zombies = 0;
};

// Looks through /proc for processes whose parent is this one; grandchildren are not seen. A
// process that ends between the listing and the read yields an empty line and is skipped. If /proc
// cannot be opened, both counts are 0.
Children our_children() {
  Children c;
  pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return c;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that ends it.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    // For "42 (ffmpeg) S 7" the parentheses are at 3 and 10, so six characters from 4 give
    // "ffmpeg". The scan below starts at 10 + 2 = 12, on the state letter, and reads the parent's
    // id after it.
    std::string comm = stat.substr(stat.find('(') + 1, close_paren - stat.find('(') - 1);
    char state = 0;
    int ppid = 0;
    std::sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid);
    if (ppid != self) continue;
    if (state == 'Z') ++c.zombies;
    if (comm == "ffmpeg") ++c.ffmpeg;
  }
  ::closedir(proc);
  return c;
}

// Waits for a condition that the server reaches on its own threads.
template <class F>
bool eventually(F&& done) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait. The
  // call after the loop gives the condition a last look if the final sleep ran past the deadline.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The tests share one application and one folder, so files made by one test are there for the
// next. Tests that count ffmpeg children rely on earlier ones having left none running.
class StreamServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new svt::test::TempDir();
    make_audio(dir_->path() / "short.flac", "anoisesrc=d=0.5:c=pink:r=8000");
    // 120 s at 44,100 × 2 channels × 2 bytes make about 21 MB of reply, far more than the 65,536
    // bytes the tests read, so ffmpeg still has output to write when they count it.
    make_audio(dir_->path() / "long.flac", "sine=f=440:d=120:r=8000");
    app_ = new svt::test::AppFixture();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete dir_;
  }
  // These settings belong to the process and outlast the fixture object, so they are put back
  // here, also after a test that stopped at a failed ASSERT. The thread starter of the last test
  // refers to a local variable of that test and must not stay installed.
  void TearDown() override {
    svt::shell::set_custom_ffmpeg_path(std::nullopt);
    svt::shell::stream_testing::set_limits({});
    svt::shell::stream_testing::set_thread_starter({});
  }

  static fs::path file(const std::string& name) { return dir_->path() / name; }
  // A function that returns a value cannot use ASSERT, so a bad answer is recorded and 0 is
  // returned.
  static std::uint16_t port() {
    auto p = app_->invoke("get_stream_server_port");
    EXPECT_TRUE(p && p->is_number_unsigned());
    return p && p->is_number_unsigned() ? p->get<std::uint16_t>() : 0;
  }
  // Opens a new connection for each request, in keeping with "Connection: close". With shutdown
  // set, only the sending side is closed: the server sees the end of the input while its reply can
  // still be read.
  static std::string exchange(const std::string& request, bool shutdown = false) {
    Client c(port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    if (shutdown) c.shutdown_write();
    return c.read();
  }
  static std::string own_host() { return "127.0.0.1:" + std::to_string(port()); }
  static std::string get(const std::string& target) {
    return exchange("GET " + target + " HTTP/1.1\r\nHost: " + own_host() + "\r\nUser-Agent: t\r\n\r\n");
  }

  static inline svt::test::TempDir* dir_ = nullptr;
  static inline svt::test::AppFixture* app_ = nullptr;
};

TEST_F(StreamServer, AnnouncesOnePortAndStreamsWav) {
  auto first = app_->invoke("get_stream_server_port");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_number_unsigned()) << first->dump();
  // Asking again must give the same port; a second server started by the second call would show
  // here.
  EXPECT_EQ(*app_->invoke("get_stream_server_port"), *first);
  EXPECT_EQ(svt::shell::stream_server_port(), first->get<std::uint16_t>());

  auto reply = split(get("/stream?path=" + encode(file("short.flac").string())));
  EXPECT_EQ(reply.head, head_bytes(200, "OK"));
  WavFormat f = wav_format(reply.body);
  EXPECT_EQ(f.format, 1u);
  // short.flac is mono at 8,000 Hz, so two channels at 44,100 Hz show that the stream is converted
  // and not passed through.
  EXPECT_EQ(f.channels, 2u);
  EXPECT_EQ(f.rate, 44100u);
  EXPECT_EQ(f.bits, 16u);
  EXPECT_TRUE(f.has_data);
  // Half a second of 44.1 kHz stereo 16-bit audio, whatever the header's size fields say.
  EXPECT_GT(reply.body.size(), 80000u);
}

TEST_F(StreamServer, RequestTargets) {
  fs::create_directories(file("folder"));
  // "a%2" and "a%zz" are literal file names: they can be served only if a malformed escape is kept
  // as it was typed. "Sigur Rós" brings in a letter of two bytes.
  for (const char* name : {"my+song.flac", "a%2", "a%zz", "Sigur Rós.flac"}) fs::copy_file(file("short.flac"), file(name));
  const std::string d = encode(dir_->path().string());
  const std::string raw_dir = dir_->path().string();
  struct Case {
    std::string target;
    int status;
  };
  // The query is read from left to right and the first "path" decides, so swapping the two paths
  // turns 200 into 404. A part without "=" before the path ends in 404, while the same kind of
  // part after it is not reached. The route and the parameter name are case-sensitive, and an
  // absolute URL is not a route.
  const Case cases[] = {
      {"/stream?path=" + d + "%2Fshort.flac", 200},
      {"/stream?path=" + d + "%2fshort.flac", 200},  // lower-case escapes decode too
      {"/stream?path=" + d + "%2Ffolder", 404},
      {"/stream?path=" + d + "%2Fmissing.flac", 404},
      {"/stream", 404},
      {"/stream/?path=" + d + "%2Fshort.flac", 404},
      {"/Stream?path=" + d + "%2Fshort.flac", 404},
      {"http://127.0.0.1:1/stream?path=" + d + "%2Fshort.flac", 404},
      {"/stream?a=1&path=" + d + "%2Fshort.flac&path=" + d + "%2Fmissing", 200},
      {"/stream?a=1&path=" + d + "%2Fmissing&path=" + d + "%2Fshort.flac", 404},
      {"/stream?a&path=" + d + "%2Fshort.flac", 404},
      {"/stream?a=1&&path=" + d + "%2Fshort.flac", 404},
      {"/stream?path=" + d + "%2Fshort.flac&b", 200},  // the walk ends at the path
      {"/stream?Path=" + d + "%2Fshort.flac", 404},
      {"/stream?path=" + d + "%2Fmy+song.flac", 200},
      {"/stream?path=" + d + "%2Fa%2", 200},
      {"/stream?path=" + d + "%2Fa%zz", 200},
      {"/stream?path=" + raw_dir + "/short.flac", 200},  // unencoded slashes are bytes too
      {"/stream?path=" + d + "%2FSigur%20R%C3%B3s.flac", 200},
      {"/stream?path=%FF", 404},
      {"/stream?path=" + d + "%2Fshort.flac%00", 404},
      {"/stream?path=", 404},
      {"/stream?", 404},
  };
  for (const auto& c : cases) {
    auto reply = split(get(c.target));
    if (c.status == 200) {
      EXPECT_EQ(reply.head, head_bytes(200, "OK")) << c.target;
      EXPECT_TRUE(wav_format(reply.body).has_data) << c.target;
    } else {
      EXPECT_EQ(reply.head, head_bytes(404, "Not Found")) << c.target;
      EXPECT_EQ(reply.body, "") << c.target;
    }
  }
  // "+" is not a space: without the plus file the same target names nothing.
  fs::remove(file("my+song.flac"));
  // With "my song.flac" now in place, a server that read "+" as a space would find it and answer
  // 200.
  fs::copy_file(file("short.flac"), file("my song.flac"));
  EXPECT_EQ(split(get("/stream?path=" + d + "%2Fmy+song.flac")).head, head_bytes(404, "Not Found"));
}

// The method plays no part: POST and HEAD are expected to get the same stream as GET, body
// included. What matters is that the first line has a second word to serve as target; without one
// the answer is 404.
TEST_F(StreamServer, RequestShapes) {
  const std::string target = "/stream?path=" + encode(file("short.flac").string());
  struct Case {
    std::string name;
    std::string request;
    bool shutdown;
    std::string head;
  };
  // The third field closes the sending side. Cases that stop before the empty line need it, since
  // the server could otherwise only wait for more.
  const Case cases[] = {
      {"POST", "POST " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, head_bytes(200, "OK")},
      {"HEAD", "HEAD " + target + " HTTP/1.1\r\n\r\n", false, head_bytes(200, "OK")},
      {"no version", "GET " + target + "\r\n\r\n", false, head_bytes(200, "OK")},
      {"line feeds alone", "GET " + target + " HTTP/1.1\nHost: " + own_host() + "\n\n", false, head_bytes(200, "OK")},
      {"tabs and extra spaces", "  GET\t\t" + target + "   HTTP/1.1\r\n\r\n", false, head_bytes(200, "OK")},
      {"closed after the request line", "GET " + target + " HTTP/1.1\r\n", true, head_bytes(200, "OK")},
      {"closed mid-headers", "GET " + target + " HTTP/1.1\r\nUser-Agent: x", true, head_bytes(200, "OK")},
      {"body after the headers", "POST " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false,
       head_bytes(200, "OK")},
      {"one word", "GET\r\n\r\n", false, head_bytes(404, "Not Found")},
      {"nothing at all", "", true, head_bytes(404, "Not Found")},
      {"empty line only", "\r\n", true, head_bytes(404, "Not Found")},
  };
  for (const auto& c : cases) {
    auto reply = split(exchange(c.request, c.shutdown));
    EXPECT_EQ(reply.head, c.head) << c.name;
    if (c.head == head_bytes(200, "OK")) EXPECT_TRUE(wav_format(reply.body).has_data) << c.name;
    else EXPECT_EQ(reply.body, "") << c.name;
  }
}

TEST_F(StreamServer, HostHeaderMustNameThisServer) {
  const std::string target = "/stream?path=" + encode(file("short.flac").string());
  const std::string p = std::to_string(port());
  // The neighbouring port. 65535 + 1 is not a port, so 1 stands in there.
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  // With no ffmpeg to start, a request that gets past the Host check answers 500: so a
  // 404 here also shows that no ffmpeg was started for it.
  svt::shell::set_custom_ffmpeg_path((dir_->path() / "no-such-ffmpeg").string());
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"", 500},  // no Host at all: served as before
      {"Host: 127.0.0.1:" + p + "\r\n", 500},
      {"host:localhost:" + p + " \r\n", 500},
      {"HOST: LocalHost:" + p + "\r\n", 500},
      {"Host: rebound.example:" + p + "\r\n", 404},
      {"Host: 127.0.0.1:" + other + "\r\n", 404},
      {"Host: 127.0.0.1\r\n", 404},
      {"Host: 127.0.0.2:" + p + "\r\n", 404},
      {"Host:\r\n", 404},
      {"Host: 127.0.0.1:" + p + "\r\nHost: rebound.example\r\n", 404},
      {"X-Forwarded-Host: rebound.example\r\n", 500},
  };
  for (const auto& c : cases) {
    // Each headers text carries its own line ends, so the last "\r\n" is the empty line that
    // closes the request, also when there are no headers.
    auto reply = split(exchange("GET " + target + " HTTP/1.1\r\n" + c.headers + "\r\n"));
    if (c.status == 404) EXPECT_EQ(reply.head, head_bytes(404, "Not Found")) << c.headers;
    else EXPECT_EQ(reply.head, head_bytes(500, "Internal Server Error")) << c.headers;
    EXPECT_EQ(reply.body, "") << c.headers;
  }
  svt::shell::set_custom_ffmpeg_path(std::nullopt);
  // And with the real ffmpeg, the page's own Host gets the stream.
  auto reply = split(exchange("GET " + target + " HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n"));
  EXPECT_EQ(reply.head, head_bytes(200, "OK"));
  EXPECT_TRUE(wav_format(reply.body).has_data);
}

// The two failures differ in when they show. An ffmpeg that cannot start is known before anything
// is sent, so the status can be 500; one that fails on its input does so after the 200 head has
// gone out.
TEST_F(StreamServer, ToolFailures) {
  const std::string target = "/stream?path=" + encode(file("short.flac").string());
  svt::shell::set_custom_ffmpeg_path((dir_->path() / "no-such-ffmpeg").string());
  auto reply = split(get(target));
  EXPECT_EQ(reply.head, head_bytes(500, "Internal Server Error"));
  EXPECT_EQ(reply.body, "");
  svt::shell::set_custom_ffmpeg_path(std::nullopt);

  // A file ffmpeg cannot decode: the 200 headers, then nothing.
  std::ofstream(file("not-audio.mp3")) << "this is not audio";
  reply = split(get("/stream?path=" + encode(file("not-audio.mp3").string())));
  EXPECT_EQ(reply.head, head_bytes(200, "OK"));
  EXPECT_EQ(reply.body, "");
  // The reply can end before the process is gone, so this waits; later tests count the children.
  EXPECT_TRUE(eventually([] { return our_children().ffmpeg == 0; }));
}

TEST_F(StreamServer, RelativePathIsNotReadAsAProtocol) {
  // Without "./" in front ffmpeg would take "zzrel" for a protocol name and fail.
  std::string name = "zzrel:" + std::to_string(::getpid()) + ".flac";
  // The server runs in this process, so a relative path starts from this same folder.
  fs::path in_cwd = fs::current_path() / name;
  fs::copy_file(file("short.flac"), in_cwd, fs::copy_options::overwrite_existing);
  auto reply = split(get("/stream?path=" + encode(name)));
  // Removed before the checks, so the file does not stay behind when one of them fails.
  fs::remove(in_cwd);
  EXPECT_EQ(reply.head, head_bytes(200, "OK"));
  EXPECT_TRUE(wav_format(reply.body).has_data);
}

TEST_F(StreamServer, BoundsCloseWithoutAnAnswer) {
  const std::string target = "/stream?path=" + encode(file("short.flac").string());
  std::string many_headers, too_many_headers;
  // Numbered X-H0 to X-H99, exactly 100 lines; the one added below makes 101.
  for (int i = 0; i < 100; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  too_many_headers = many_headers + "X-Last: v\r\n";
  // 8 + 16,384 + 2 = 16,394 bytes with the line end, 10 over the limit.
  const std::string long_header = "X-Long: " + std::string(16 * 1024, 'a') + "\r\n";
  // 8 + 16,374 + 2 = 16,384 bytes, so the line meets the limit exactly with its line end counted.
  const std::string fits_header = "X-Long: " + std::string(16 * 1024 - 10, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool answered;
  };
  // A request past a bound gets no bytes at all, not even a 404. The same goes for raw bytes that
  // are not UTF-8, whereas the escaped "%FF" of the targets test is answered with 404. In the last
  // case 0xC3 opens a two-byte letter and 0x28 cannot continue it.
  const Case cases[] = {
      {"100 header lines", "GET " + target + " HTTP/1.1\r\n" + many_headers + "\r\n", true},
      {"101 header lines", "GET " + target + " HTTP/1.1\r\n" + too_many_headers + "\r\n", false},
      {"a 16 KiB header line", "GET " + target + " HTTP/1.1\r\n" + fits_header + "\r\n", true},
      {"a header line past 16 KiB", "GET " + target + " HTTP/1.1\r\n" + long_header + "\r\n", false},
      {"a request line past 16 KiB", "GET " + target + "&x=" + std::string(16 * 1024, 'b') + " HTTP/1.1\r\n\r\n",
       false},
      {"a request line that is not UTF-8", "GET " + target + "\xff HTTP/1.1\r\n\r\n", false},
      {"a header line that is not UTF-8", "GET " + target + " HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(c.request);
    if (c.answered) EXPECT_EQ(split(raw).head, head_bytes(200, "OK")) << c.name;
    else EXPECT_EQ(raw, "") << c.name;
  }

  // A client that sends part of a request and then nothing is let go after the time-out.
  svt::shell::StreamLimits quick;
  quick.read_timeout = 300ms;
  // Set before the client connects, so that the new connection is served under the short time-out.
  svt::shell::stream_testing::set_limits(quick);
  Client idle(port());
  idle.send("GET " + target);
  bool timed_out = false;
  // An empty answer alone could also mean that the client gave up waiting; timed_out tells the two
  // apart.
  EXPECT_EQ(idle.read(SIZE_MAX, &timed_out), "");
  EXPECT_FALSE(timed_out) << "the server closed the idle connection";
}

TEST_F(StreamServer, ClientLeavingMidStreamLeavesNoChildBehind) {
  const std::string target = "/stream?path=" + encode(file("long.flac").string());
  for (int round = 0; round < 3; ++round) {
    Client c(port());
    c.send("GET " + target + " HTTP/1.1\r\n\r\n");
    // Reads only the start of the long stream, so the connection is dropped while ffmpeg is still
    // at work.
    std::string start = c.read(65536);
    ASSERT_EQ(split(start).head, head_bytes(200, "OK"));
    ASSERT_EQ(our_children().ffmpeg, 1) << "the stream is running";
    c.close();
    // Both counts must reach 0: the process has to end, and the server has to collect it so that
    // no zombie stays.
    EXPECT_TRUE(eventually([] {
      Children now = our_children();
      return now.ffmpeg == 0 && now.zombies == 0;
    })) << "round " << round;
  }
  EXPECT_EQ(split(get("/stream?path=" + encode(file("short.flac").string()))).head, head_bytes(200, "OK"))
      << "the server keeps serving";
}

TEST_F(StreamServer, ChildrenHoldNoOtherClientsConnection) {
  Client waiting(port());  // accepted first, so its socket exists when ffmpeg starts
  // Half a request line keeps this connection open and unanswered while the other one starts
  // ffmpeg.
  waiting.send("GET /stream?path=");
  // Gives the server time to accept the first connection; accepted later, its socket could not
  // have been inherited and the test would prove nothing.
  std::this_thread::sleep_for(50ms);
  Client streaming(port());
  streaming.send("GET /stream?path=" + encode(file("long.flac").string()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(split(streaming.read(65536)).head, head_bytes(200, "OK"));
  ASSERT_EQ(our_children().ffmpeg, 1);

  // Completes the half-sent target with a file that does not exist. If ffmpeg held a copy of this
  // socket, the server's close would not end the connection and the read below would time out.
  waiting.send(encode(file("missing").string()) + " HTTP/1.1\r\n\r\n");
  bool timed_out = false;
  EXPECT_EQ(waiting.read(SIZE_MAX, &timed_out), head_bytes(404, "Not Found"));
  EXPECT_FALSE(timed_out) << "the answered connection reached its end while ffmpeg still runs";
  // The child is still alive, so the end seen above did not come from its exit.
  EXPECT_EQ(our_children().ffmpeg, 1);
  streaming.close();
  EXPECT_TRUE(eventually([] { return our_children().ffmpeg == 0; }));
}

TEST_F(StreamServer, ConnectionWithoutAThreadIsDroppedAndServingGoesOn) {
  // Atomic because the starter need not be called on the test's own thread.
  std::atomic<int> refusals{1};
  svt::shell::stream_testing::set_thread_starter([&](std::function<void()> serve) {
    // fetch_sub returns the old value: 1 for the first connection, which is refused with the error
    // std::thread itself raises when no thread can be had, then 0 for the second, which gets its
    // thread.
    if (refusals.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    std::thread(std::move(serve)).detach();
  });
  const std::string target = "/stream?path=" + encode(file("short.flac").string());
  bool timed_out = false;
  Client dropped(port());
  dropped.send("GET " + target + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(dropped.read(SIZE_MAX, &timed_out), "");
  EXPECT_FALSE(timed_out) << "the dropped connection is closed";
  EXPECT_EQ(split(get(target)).head, head_bytes(200, "OK"));
}

}  // namespace
