/*
 * Runs the MusicBrainz sign-in from starting the browser to handing on the tokens, and trades
 * refresh tokens for new ones. Opening a sign-in takes a loopback port first, builds the authorize
 * address from that port and a random state, starts the browser, and then leaves the listener to a
 * detached thread. That thread handles one connection: it parses the redirect, answers with a
 * page, posts the code to the token endpoint and emits the raw reply. Refreshing uses the same
 * form post but returns the reply to its caller. Redirect, state and credentials travel into the
 * thread by value, so concurrent sign-ins do not mix.
 */
#include "media/mb_oauth.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/enrich_util.hpp"
#include "platform/env.hpp"
#include "platform/io_error.hpp"
#include "platform/listener.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/text_codec.hpp"

namespace svt::media {
namespace {

// Neither page carries a Content-Length, so the browser takes the end of the connection as the end
// of the body; the connection has to be closed after either one. The tests compare both texts byte
// for byte with their own copies.
constexpr std::string_view kSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body style='font-family:sans-serif;padding:40px'><h2>&#10003; Conectado a MusicBrainz</h2>"
    "<p>Puedes cerrar esta ventana y volver a Sorvanta.</p></body></html>";
constexpr std::string_view kFailurePage =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html><body>Error de autenticacion.</body></html>";

// 600,000 ms, ten minutes. Atomic because listener threads read it while a test may set it; each
// listener reads it once as it starts, so a change does not move a deadline already computed.
std::atomic<long long> g_lifetime_ms{10 * 60 * 1000};

std::shared_ptr<spdlog::logger> logger() { return svt::log::get("media::mb_oauth"); }

// An empty value counts as set and is returned as an empty string; an unset variable and one with
// invalid UTF-8 both give nullopt.
std::optional<std::string> utf8_env(const char* name) {
  auto v = platform::env_value(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Built anew for each post rather than kept, since the tests change the base address while the
// process runs.
std::string token_endpoint() { return enrich::mb_oauth_base_url() + "/oauth2/token"; }

// The token endpoint's reply to a form, or why curl gave none: the start failure's text,
// or nullopt for a curl that ran and failed.
struct Posted {
  std::optional<std::string> reply;
  std::optional<std::string> start_error;
};

// Curl is not told to fail on HTTP error statuses, so a 400 or 401 with a JSON body is still a
// successful run and its body comes back as the reply. "@-" makes curl read the form from its
// standard input.
Posted post_form(const std::string& form) {
  std::string url = token_endpoint();
  auto ran = enrich::run_curl(
      url, {"-s", "-X", "POST", url, "-H", "Content-Type: application/x-www-form-urlencoded", "-d", "@-"}, form);
  if (!ran) return {std::nullopt, ran.error()};
  // Both fields stay empty here: curl started but ended with a failure, for example because the
  // server closed without answering.
  if (!ran->success()) return {};
  // The reply ends up inside a JSON string, so bytes that are not UTF-8 are replaced before it
  // leaves this function.
  return {utf8_lossy(ran->out), std::nullopt};
}

// The text up to the first line feed, without a carriage return before it.
std::optional<std::string> first_line(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Without a line feed, find gives npos and the whole text is the line, so a bare "GET" is still
  // parsed.
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// For a request line this is the target: in "GET /callback?code=c HTTP/1.1" word 0 spans 0 to 3,
// and word 1 starts at 4 and ends at 20, giving "/callback?code=c". A line with fewer than two
// words gives nullopt.
std::optional<std::string> second_word(const std::string& line) {
  std::size_t i = 0;
  for (int word = 0;; ++word) {
    i = line.find_first_not_of(" \t\r\n\f\v", i);
    if (i == std::string::npos) return std::nullopt;
    std::size_t end = line.find_first_of(" \t\r\n\f\v", i);
    if (word == 1) return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (end == std::string::npos) return std::nullopt;
    i = end;
  }
}

// The first parameter named exactly `name` that has an "=": its text up to a next "=".
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string param = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = param.find('=');
    if (eq != std::string::npos && param.compare(0, eq, name) == 0 && eq == name.size()) {
      std::size_t next = param.find('=', eq + 1);
      return param.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    }
    if (amp == std::string::npos) return std::nullopt;
    start = amp + 1;
  }
}

// A failed write of the page is ignored: the sign-in goes on without it.
void write_page(platform::Socket& connection, std::string_view page) { (void)connection.write_all(page); }

// Ends our side first and lets what the browser still sends drain briefly, so that the
// close does not reset the connection and cut the page off.
void close_connection(platform::Socket& connection) { connection.finish(std::chrono::seconds(1), 64 * 1024); }

// Once the deadline has passed this gives 0, not a negative time. Both waits of a listener draw on
// the same deadline, so the second gets just what the first left over.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

struct SignIn {
  std::string redirect;
  std::string state;
  MbCredentials credentials;
};

// Taking the listener by value ties the port to this call: it is given back when the function
// returns, whichever way that happens.
void run_listener(shell::App& app, platform::LoopbackListener listener, SignIn s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lifetime_ms.load());
  if (!listener.wait(remaining(until))) {
    logger()->info("MusicBrainz sign-in abandoned; its redirect listener gave up");
    return;
  }
  auto connection = listener.accept();
  if (!connection) return;
  platform::Socket& conn = *connection;

  // One read of at most 8192 bytes; a failed (or timed-out) read counts as nothing.
  std::string received;
  // A browser that connects but sends nothing is held until the deadline at most; the empty text
  // then fails the checks below and gets the failure page.
  if (conn.wait_readable(remaining(until))) {
    char buf[8192];
    if (auto got = conn.read_some(buf, sizeof buf); got) received.assign(buf, *got);
  }
  std::optional<std::string> code;
  bool state_ok = false;
  if (auto line = first_line(utf8_lossy(received))) {
    if (auto target = second_word(*line)) {
      if (auto q = target->find('?'); q != std::string::npos) {
        std::string query = target->substr(q + 1);
        code = query_value(query, "code");
        auto state = query_value(query, "state");
        // Compares the whole value, so the right state with one more character after it is
        // refused, as is a missing state.
        state_ok = state && *state == s.state;
      }
    }
  }
  // A present but empty code passes and is left for the token endpoint to judge. A refused
  // redirect ends the sign-in too, since nothing accepts a second connection.
  if (!code || !state_ok) {
    write_page(conn, kFailurePage);
    close_connection(conn);
    return;
  }
  write_page(conn, kSuccessPage);
  // The code goes in as received because it is still percent-encoded; encoding it again would turn
  // "%2F" into "%252F". OAuth requires the redirect address here to equal the one in the authorize
  // request.
  std::string form = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&client_secret={}",
                                 *code, percent_encode(s.redirect), percent_encode(s.credentials.client_id),
                                 percent_encode(s.credentials.client_secret));
  // The page is already out by now, so a failed exchange shows up in the log and as a missing
  // event, not in the browser.
  Posted posted = post_form(form);
  if (posted.reply) {
    app.emit("mb-token", Json(*posted.reply));
  } else {
    logger()->warn("MusicBrainz token exchange failed{}", posted.start_error ? ": " + *posted.start_error : "");
  }
  // Closing comes after the event, so whoever reads the page to its end can count on the exchange
  // being over. The tests depend on this order.
  close_connection(conn);
}

tl::expected<std::string, std::string> new_state() { return platform::random_hex(32); }

// Starts xdg-open with the address and answers once it has started (or failed to); a
// thread of its own waits for it and reaps it, since nobody looks at its status.
tl::expected<void, std::string> open_in_browser(const std::string& url) {
  if (auto allowed = platform::net::check_url(url); !allowed) return tl::unexpected(allowed.error());
  // Shared with the thread because it lives on after this function has returned, for as long as
  // xdg-open runs.
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answered = started->get_future();
  try {
    std::thread([url, started] {
      platform::ProcessSpec spec;
      spec.program = "xdg-open";
      spec.args = {url};
      spec.env = platform::net::child_env_changes();
      // A promise can be set just once and a second set_value throws. This flag records that
      // on_start has answered, so the line after run_process reports a failure only when the
      // program did not start.
      auto told = std::make_shared<std::atomic<bool>>(false);
      spec.on_start = [started, told](pid_t) {
        told->store(true);
        started->set_value(std::nullopt);
      };
      auto ran = platform::run_process(spec);
      if (!told->load()) started->set_value(ran ? std::string("xdg-open did not start") : ran.error());
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(io_error_text(e.code()));
  }
  if (auto failure = answered.get()) return tl::unexpected(*failure);
  return {};
}

}  // namespace

tl::expected<MbCredentials, std::string> mb_oauth_credentials() {
  auto id = utf8_env("SVT_MB_CLIENT_ID");
  if (!id) return tl::unexpected(std::string("MusicBrainz OAuth no está configurado (falta SVT_MB_CLIENT_ID)"));
  auto secret = utf8_env("SVT_MB_CLIENT_SECRET");
  if (!secret) return tl::unexpected(std::string("MusicBrainz OAuth no está configurado (falta SVT_MB_CLIENT_SECRET)"));
  return MbCredentials{*id, *secret};
}

std::string percent_encode(std::string_view text) { return platform::percent_encode_lower(text); }

// Success means that the browser program has started, not that the user has signed in; the outcome
// arrives later as the "mb-token" event.
tl::expected<void, std::string> mb_oauth_open(shell::App& app) {
  auto credentials = mb_oauth_credentials();
  if (!credentials) return tl::unexpected(credentials.error());

  // Port 0 lets the system choose a free port. It has to be open before the address is built,
  // because the redirect names the port.
  auto listener = platform::LoopbackListener::open(0, 8);
  if (!listener) return tl::unexpected(listener.error());
  const std::uint16_t port = listener->port();
  std::string redirect = fmt::format("http://127.0.0.1:{}/callback", port);
  auto state = new_state();
  if (!state) return tl::unexpected(state.error());
  // The client id is encoded like every other value (an id of unreserved characters,
  // the usual case, is unchanged), so that no id can add parameters of its own.
  std::string authorize = fmt::format("{}/oauth2/authorize?client_id={}&response_type=code&redirect_uri={}&scope=profile&state={}",
                                      enrich::mb_oauth_base_url(), percent_encode(credentials->client_id),
                                      percent_encode(redirect), *state);
  if (auto opened = open_in_browser(authorize); !opened) return tl::unexpected(opened.error());
  try {
    // The thread starts after the browser has, so a failed browser start leaves no listener
    // waiting. std::ref is needed because std::thread would otherwise copy its argument.
    std::thread(run_listener, std::ref(app), std::move(*listener), SignIn{redirect, *state, *credentials}).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(io_error_text(e.code()));
  }
  logger()->debug("MusicBrainz sign-in waiting for its redirect on 127.0.0.1:{}", port);
  return {};
}

// An error status from the endpoint still counts as success here: the caller gets the JSON body
// and has to look inside it for an "error" member.
tl::expected<std::string, std::string> mb_oauth_refresh(const std::string& refresh_token) {
  auto credentials = mb_oauth_credentials();
  if (!credentials) return tl::unexpected(credentials.error());
  std::string form = fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}&client_secret={}",
                                 percent_encode(refresh_token), percent_encode(credentials->client_id),
                                 percent_encode(credentials->client_secret));
  Posted posted = post_form(form);
  if (posted.start_error) return tl::unexpected(*posted.start_error);
  if (!posted.reply) return tl::unexpected(std::string("Token refresh failed"));
  return *posted.reply;
}

namespace mb_oauth_testing {
void set_listener_lifetime(std::chrono::milliseconds lifetime) { g_lifetime_ms.store(lifetime.count()); }
}  // namespace mb_oauth_testing

}  // namespace svt::media
