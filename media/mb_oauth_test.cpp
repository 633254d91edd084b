// The MusicBrainz sign-in through the router: the xdg-open stand-in records the
// authorize address, the test plays the browser against the real redirect listener, and
// the real curl posts to a loopback fake of the token endpoint.
#include "media/mb_oauth.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/enrich.hpp"
#include "platform/net.hpp"
#include "tests/support/fake_oauth.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/loopback_client.hpp"

namespace {

using svt::Json;
using namespace std::chrono_literals;

// Kept apart from the constants in the implementation, so that a changed byte in a page fails a
// test; an intended change has to be made in both places.
const std::string kSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body style='font-family:sans-serif;padding:40px'><h2>&#10003; Conectado a MusicBrainz</h2>"
    "<p>Puedes cerrar esta ventana y volver a Sorvanta.</p></body></html>";
const std::string kFailurePage =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html><body>Error de autenticacion.</body></html>";
const std::string kIdMissing = "MusicBrainz OAuth no está configurado (falta SVT_MB_CLIENT_ID)";
const std::string kSecretMissing = "MusicBrainz OAuth no está configurado (falta SVT_MB_CLIENT_SECRET)";

// nullopt removes the variable, while an empty string sets it to empty. The credentials test
// relies on the difference.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// Sends raw bytes as the browser's redirect (closing the sending side when asked) and
// answers the page that came back.
std::string browse(std::uint16_t port, const std::string& request, bool close_after = false) {
  svt::test::LoopbackClient browser(port);
  // A text that equals neither page, so a comparison with one of them fails visibly when nobody is
  // listening.
  if (!browser.connected()) return "<no listener>";
  if (!request.empty()) browser.send(request);
  if (close_after) browser.shutdown_write();
  return browser.read();
}

// Whether something still listens on 127.0.0.1:port (read from /proc/net/tcp, so that
// looking does not hand the listener a connection), waiting a while for it to let go.
bool listening_now(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    // State 0A is LISTEN. Finished connections on the same port can linger in the table in other
    // states and must not count as a listener.
    if (address == local && state == "0A") return true;
  }
  return false;
}

// Polls for up to 500 times 20 ms, ten seconds, because the listener's thread lets go of the port
// on its own time, after the page has been read.
bool port_released(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (!listening_now(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A port of 0 marks a sign-in that could not be opened or whose address did not have the expected
// shape; tests check it before they use the rest.
struct Opened {
  std::uint16_t port = 0;
  std::string state;
  std::string address;
};

// One app, one fake endpoint and one log of opened addresses serve the whole suite. Events,
// requests and log lines therefore pile up from test to test, and a test compares counts taken
// before and after its own action instead of expecting absolute numbers.
class MbOAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
    // Curl takes proxies from these variables and could send the loopback requests to one instead
    // of the fake.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    fake_ = new svt::test::FakeOAuth();
    dir_ = new svt::test::TempDir();
    // Copied into a string so that the end of the suite can put the original PATH back after it
    // has been changed.
    path_ = std::getenv("PATH");
    std::string with_stand_in = (svt::test::support_dir() / "fake_xdg_open").string() + ":" + path_;
    ::setenv("PATH", with_stand_in.c_str(), 1);
    ::setenv("SVT_FAKE_XDG_OPEN_LOG", (dir_->path() / "opened.txt").c_str(), 1);
    ::setenv("SVT_MB_OAUTH_BASE_URL", fake_->base_url().c_str(), 1);
    app_ = new svt::test::AppFixture({&svt::media::register_enrichment});
  }
  static void TearDownTestSuite() {
    delete app_;
    delete fake_;
    delete dir_;
    ::setenv("PATH", path_.c_str(), 1);
  }
  // Puts back what single tests change: credentials, the fake's reply and the listener lifetime.
  // The secret contains "/" and "+" on purpose, so a form that left them unencoded would not match
  // the expected "s3cr%2ft%2bx".
  void SetUp() override {
    ::setenv("SVT_MB_CLIENT_ID", "sorvanta-desktop", 1);
    ::setenv("SVT_MB_CLIENT_SECRET", "s3cr/t+x", 1);
    fake_->set_reply({200, svt::test::kFakeTokenReply});
    svt::media::mb_oauth_testing::set_listener_lifetime(10min);
  }

  static std::vector<std::string> opened() {
    std::ifstream in(dir_->path() / "opened.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Starts a sign-in and reads the address the browser was given.
  static Opened open() {
    std::size_t before = opened().size();
    auto r = app_->invoke("mb_oauth_open");
    // Checks with EXPECT and returns early, since GoogleTest's ASSERT macros need a function
    // returning void. The caller notices the failure by the port of 0.
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_TRUE(r->is_null());
    // The stand-in runs on its own; its line lands shortly after the command answered.
    for (int i = 0; i < 1000 && opened().size() == before; ++i) std::this_thread::sleep_for(10ms);
    auto lines = opened();
    EXPECT_EQ(lines.size(), before + 1);
    if (lines.size() != before + 1) return {};
    Opened o;
    o.address = lines.back();
    std::smatch m;
    // Matches the whole address, so an extra or reordered parameter fails. The groups are the base
    // address, the client id, the port and the state; the redirect must be encoded in lower case
    // ("%3a", not "%3A") and the state must be lower-case hexadecimal.
    static const std::regex shape(
        R"(^(.*)/oauth2/authorize\?client_id=([^&]*)&response_type=code&redirect_uri=http%3a%2f%2f127\.0\.0\.1%3a(\d+)%2fcallback&scope=profile&state=([0-9a-f]+)$)");
    EXPECT_TRUE(std::regex_match(o.address, m, shape)) << o.address;
    if (m.empty()) return o;
    EXPECT_EQ(m[1].str(), fake_->base_url());
    o.port = static_cast<std::uint16_t>(std::stoi(m[3].str()));
    o.state = m[4].str();
    return o;
  }

  // Counts from the start of the suite, so the number means something only next to an earlier
  // count.
  static std::size_t token_events() {
    std::size_t n = 0;
    for (const auto& e : app_->host().events()) n += e.name == "mb-token";
    return n;
  }

  // Static because GoogleTest makes a new fixture object for each test, while these have to last
  // from the suite's set-up to its tear-down.
  static inline svt::test::FakeOAuth* fake_ = nullptr;
  static inline svt::test::TempDir* dir_ = nullptr;
  static inline svt::test::AppFixture* app_ = nullptr;
  static inline std::string path_;
};

// Follows a whole sign-in with a client id that needs encoding: the space becomes "%20", "&"
// becomes "%26" and "=" becomes "%3d". Left raw, the id would break up into parameters of its own.
TEST_F(MbOAuth, SignInExchangesTheCodeAndSendsTheTokens) {
  ::setenv("SVT_MB_CLIENT_ID", "id with&=", 1);
  Opened o = open();
  ASSERT_NE(o.port, 0);
  EXPECT_NE(o.address.find("client_id=id%20with%26%3d&"), std::string::npos) << o.address;
  EXPECT_GE(o.state.size(), 32u);

  std::size_t before = token_events();
  std::size_t posts = fake_->requests().size();
  // State comes before code here, and the code holds an upper-case "%2F". The form below must
  // carry the same "abc%2F1": decoding and encoding again would give "%2f", and encoding once more
  // "%252F".
  std::string page = browse(o.port, "GET /callback?state=" + o.state + "&code=abc%2F1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(page, kSuccessPage);
  // Pins the lengths of the expected pages themselves, so that an accidental edit to the copies
  // above is noticed.
  EXPECT_EQ(kSuccessPage.size(), 224u);
  EXPECT_EQ(kFailurePage.size(), 102u);

  // No waiting is needed: the listener emits before it closes the connection, and the page has
  // been read to its end by now.
  ASSERT_EQ(token_events(), before + 1) << "the event comes before the browser's connection closes";
  EXPECT_EQ(app_->host().events().back().payload, Json(svt::test::kFakeTokenReply)) << "one JSON string";
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), posts + 1);
  const auto& post = requests.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/oauth2/token");
  EXPECT_EQ(post.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(post.body, "grant_type=authorization_code&code=abc%2F1&redirect_uri=http%3a%2f%2f127.0.0.1%3a" +
                           std::to_string(o.port) + "%2fcallback&client_id=id%20with%26%3d&client_secret=s3cr%2ft%2bx");
  EXPECT_TRUE(port_released(o.port)) << "one-shot: the port is given back";
}

// Each case opens a sign-in of its own, because a listener answers one connection and is then
// gone, whether it accepted the redirect or not.
TEST_F(MbOAuth, RedirectsThatEndTheSignIn) {
  struct Case {
    std::string name;
    std::string query;  // "{S}" stands for the sign-in's state
    bool accepted;
    std::string code;
    std::string raw;  // a whole request instead of a query
    bool close_after = false;
  };
  // A row gives a query, a whole raw request, or neither, which sends nothing. The "nothing sent"
  // row has to close its sending side: otherwise the listener would wait for bytes until its
  // lifetime of ten minutes ran out.
  const Case cases[] = {
      {"parameters in any order", "code=abc&state={S}", true, "abc", ""},
      {"a bare code, then code=x", "code&state={S}&code=x", true, "x", ""},
      {"an empty code", "state={S}&code=", true, "", ""},
      {"a value up to a second equals sign", "state={S}&code=a=b", true, "a", ""},
      {"no state", "code=abc", false, "", ""},
      {"another state", "state=0123&code=abc", false, "", ""},
      {"the state with more after it", "state={S}x&code=abc", false, "", ""},
      {"only an error", "error=access_denied&state={S}", false, "", ""},
      {"no query", "", false, "", "GET /callback HTTP/1.1\r\n\r\n"},
      {"nothing sent", "", false, "", "", true},
      {"no target", "", false, "", "GET", true},
  };
  for (const auto& c : cases) {
    Opened o = open();
    ASSERT_NE(o.port, 0) << c.name;
    std::string request = c.raw;
    if (request.empty() && !c.query.empty()) {
      // Puts this sign-in's state in place of the marker. The state is hexadecimal, so it holds no
      // "$", which regex_replace would treat specially in the replacement.
      std::string q = std::regex_replace(c.query, std::regex("\\{S\\}"), o.state);
      request = "GET /callback?" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    std::size_t events = token_events();
    std::size_t posts = fake_->requests().size();
    std::string page = browse(o.port, request, c.close_after);
    EXPECT_EQ(page, c.accepted ? kSuccessPage : kFailurePage) << c.name;
    if (c.accepted) {
      EXPECT_EQ(token_events(), events + 1) << c.name;
      ASSERT_EQ(fake_->requests().size(), posts + 1) << c.name;
      // rfind with position 0 tests for a prefix. The "&redirect_uri=" at its end makes the code
      // match exactly: for "code=a=b" the form must hold "code=a&", so "a=b" would fail.
      EXPECT_EQ(fake_->requests().back().body.rfind("grant_type=authorization_code&code=" + c.code + "&redirect_uri=", 0), 0u)
          << c.name << ": " << fake_->requests().back().body;
    } else {
      EXPECT_EQ(token_events(), events) << c.name;
      // A refused redirect must not reach the token endpoint at all, not merely go without an
      // event.
      EXPECT_EQ(fake_->requests().size(), posts) << c.name << ": no exchange";
    }
    EXPECT_TRUE(port_released(o.port)) << c.name << ": the later redirect finds no listener";
  }
}

TEST_F(MbOAuth, TokenEndpointOutcomes) {
  // An error status with a JSON body still reaches the page as the event.
  const std::string error_body = R"({"error":"invalid_grant","error_description":"Code expired"})";
  fake_->set_reply({400, error_body});
  Opened o = open();
  // Counted again before each sign-in, because the previous one may have added an event.
  std::size_t events = token_events();
  EXPECT_EQ(browse(o.port, "GET /callback?code=c&state=" + o.state + " HTTP/1.1\r\n\r\n"), kSuccessPage);
  ASSERT_EQ(token_events(), events + 1);
  EXPECT_EQ(app_->host().events().back().payload, Json(error_body));

  // curl failing (no answer at all): the browser already has the success page; no event.
  fake_->set_reply({200, "", {}, true});
  o = open();
  events = token_events();
  EXPECT_EQ(browse(o.port, "GET /callback?code=c&state=" + o.state + " HTTP/1.1\r\n\r\n"), kSuccessPage);
  // The absence can be checked at once: the listener closes the connection after curl has ended,
  // so no event from this sign-in can still be on its way.
  EXPECT_EQ(token_events(), events);
}

// Takes refresh through its outcomes in turn: tokens, an error reply, a curl that gets no answer,
// a curl that cannot be started, and a missing argument.
TEST_F(MbOAuth, Refresh) {
  std::size_t posts = fake_->requests().size();
  auto r = app_->invoke("mb_oauth_refresh", Json{{"refreshToken", "rt/1 2"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(svt::test::kFakeTokenReply));
  ASSERT_EQ(fake_->requests().size(), posts + 1);
  const auto post = fake_->requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/oauth2/token");
  EXPECT_EQ(post.content_type, "application/x-www-form-urlencoded");
  // The token "rt/1 2" must arrive as "rt%2f1%202": the slash becomes "%2f" and the space "%20",
  // not "+".
  EXPECT_EQ(post.body, "grant_type=refresh_token&refresh_token=rt%2f1%202&client_id=sorvanta-desktop&client_secret=s3cr%2ft%2bx");

  fake_->set_reply({401, R"({"error":"invalid_token"})"});
  r = app_->invoke("mb_oauth_refresh", Json{{"refreshToken", "x"}});
  // A 401 is still a successful command, with the error body as its result; only a missing reply
  // makes the command fail.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(R"({"error":"invalid_token"})"));

  fake_->set_reply({200, "", {}, true});
  r = app_->invoke("mb_oauth_refresh", Json{{"refreshToken", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Token refresh failed");

  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string path = std::getenv("PATH");
  svt::test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  r = app_->invoke("mb_oauth_refresh", Json{{"refreshToken", "x"}});
  // Both commands run while PATH holds just an empty folder, and PATH is restored before the
  // results are checked: a failing ASSERT leaves the test at once and would otherwise pass the
  // broken PATH on to later tests.
  auto open_without_tools = app_->invoke("mb_oauth_open");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  ASSERT_FALSE(open_without_tools);
  EXPECT_EQ(open_without_tools.error(), "No such file or directory (os error 2)") << "no browser to start";

  r = app_->invoke("mb_oauth_refresh", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `refreshToken` for command `mb_oauth_refresh`: command mb_oauth_refresh missing required key refreshToken");
}

// The command lines of our curl children, NUL-separated arguments joined by spaces.
std::vector<std::string> curl_command_lines() {
  std::vector<std::string> out;
  std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; the other entries are passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "4321 (curl) S 4300 ...". A program name may itself contain spaces or
    // brackets, so the fields are counted from the last ")": two characters further on stand the
    // state and then the parent's id. A process that ended meanwhile gives an empty line and is
    // skipped here.
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(curl)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // Keeps to children of this test process, so a curl that someone else runs on the machine does
    // not count.
    if (ppid != self) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.empty()) continue;  // still inside its exec: the name is there before the arguments
    std::replace(args.begin(), args.end(), '\0', ' ');
    out.push_back(args);
  }
  return out;
}

TEST_F(MbOAuth, SecretsStayOutOfCurlsArguments) {
  // The fake holds its answer for two seconds, which keeps curl alive long enough to be found in
  // /proc.
  fake_->set_reply({200, svt::test::kFakeTokenReply, 2s});
  auto done = app_->invoke_later("mb_oauth_refresh", Json{{"refreshToken", "rt-secret"}});
  std::vector<std::string> seen;
  // Looks every 5 ms, up to 500 times, and stops at the first sighting, since curl starts a little
  // after the command was sent off.
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    seen = curl_command_lines();
    if (seen.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(seen.size(), 1u) << "curl is running while the fake holds its answer";
  EXPECT_NE(seen[0].find("-d @-"), std::string::npos) << seen[0];
  // Looks for "s3cr" and not the whole secret, because the "/" after it would be encoded in a
  // form; this part reads the same either way. The refresh token has no characters that encoding
  // changes.
  EXPECT_EQ(seen[0].find("s3cr"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("rt-secret"), std::string::npos) << seen[0];
  auto answer = done.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(svt::test::kFakeTokenReply));
}

// Runs both commands for each pair of credentials. The id is checked first, so with both missing
// the error names the id; the byte strings are invalid UTF-8 and count as missing, while empty
// strings count as set.
TEST_F(MbOAuth, Credentials) {
  struct Case {
    std::optional<std::string> id, secret;
    std::string error;  // empty: the command proceeds
  };
  const Case cases[] = {
      {std::nullopt, "s", kIdMissing},
      {std::nullopt, std::nullopt, kIdMissing},
      {"id", std::nullopt, kSecretMissing},
      {std::string("\xff\xfe"), "s", kIdMissing},
      {"id", std::string("\xc3"), kSecretMissing},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    set_env("SVT_MB_CLIENT_ID", c.id);
    set_env("SVT_MB_CLIENT_SECRET", c.secret);
    // Counted before either command runs, so the checks at the end of the loop cover refresh and
    // open together.
    std::size_t opened_before = opened().size();
    std::size_t posts = fake_->requests().size();
    auto refresh = app_->invoke("mb_oauth_refresh", Json{{"refreshToken", "x"}});
    if (c.error.empty()) {
      EXPECT_TRUE(refresh) << refresh.error();
      Opened o = open();
      EXPECT_NE(o.address.find("client_id=&"), std::string::npos) << o.address;
      EXPECT_EQ(browse(o.port, "GET /callback?code=c&state=" + o.state + " HTTP/1.1\r\n\r\n"), kSuccessPage);
      // Takes the form from "&client_id=" to its end, so the comparison also proves that nothing
      // follows the empty secret.
      EXPECT_EQ(fake_->requests().back().body.substr(fake_->requests().back().body.find("&client_id=")),
                "&client_id=&client_secret=");
    } else {
      // The command must stop at the credentials, before it starts a browser; the counts below
      // confirm it.
      auto open_r = app_->invoke("mb_oauth_open");
      ASSERT_FALSE(refresh);
      EXPECT_EQ(refresh.error(), c.error);
      ASSERT_FALSE(open_r);
      EXPECT_EQ(open_r.error(), c.error);
      EXPECT_EQ(opened().size(), opened_before) << "no browser";
      EXPECT_EQ(fake_->requests().size(), posts) << "no request";
    }
  }
}

// With SVT_LOOPBACK_ONLY set for the suite, an address outside the machine has to be refused
// before a browser or curl gets it. Both commands run before the fake's address is put back, and
// the checks come after that, so a failure here cannot leave the real address in place for other
// tests.
TEST_F(MbOAuth, RealServiceAddressesAreRefusedInTests) {
  ::setenv("SVT_MB_OAUTH_BASE_URL", "https://musicbrainz.org", 1);
  std::size_t opened_before = opened().size();
  auto open_r = app_->invoke("mb_oauth_open");
  auto refresh = app_->invoke("mb_oauth_refresh", Json{{"refreshToken", "x"}});
  ::setenv("SVT_MB_OAUTH_BASE_URL", fake_->base_url().c_str(), 1);
  ASSERT_FALSE(open_r);
  // Compares just the start of the message, which names the variable; the wording after it may
  // change freely.
  EXPECT_EQ(open_r.error().rfind("SVT_LOOPBACK_ONLY", 0), 0u) << open_r.error();
  EXPECT_EQ(opened().size(), opened_before) << "the browser was not asked";
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().rfind("SVT_LOOPBACK_ONLY", 0), 0u) << refresh.error();
}

TEST_F(MbOAuth, AbandonedSignInGivesItsPortBack) {
  // Set before the sign-in is opened, because the listener works out its deadline as its thread
  // starts. Nobody connects, so the port must come free after about 200 ms, well within the ten
  // seconds that port_released allows.
  svt::media::mb_oauth_testing::set_listener_lifetime(200ms);
  Opened o = open();
  ASSERT_NE(o.port, 0);
  EXPECT_TRUE(port_released(o.port));
}

}  // namespace
