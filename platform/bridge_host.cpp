// Boost.Beast lives in this one translation unit: it is slow to compile.
#include <utility>

#include "platform/bridge_host.hpp"
#include "platform/random.hpp"


#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <variant>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/asset_scope.hpp"
#include "platform/credentials.hpp"
#include "platform/file.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/streamed_array.hpp"
#include "platform/text_codec.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace svt::platform {
namespace {

constexpr const char* kCookie = "svt_session";
constexpr std::size_t kBodyLimit = 256u * 1024 * 1024;  // commands may carry whole covers
constexpr std::uint64_t kRangeChunk = 4u * 1024 * 1024;  // an open-ended range is answered in parts

std::string random_token() {
  auto token = random_hex(32);
  if (!token) std::abort();  // no randomness: no safe token
  return *token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=')
      return percent_decode(std::string(part.substr(key.size() + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
// An answer carried as ready text goes out in its own buffer, not copied into a string.
using ReadyResponse = http::response<http::vector_body<std::uint8_t>>;
using AnyResponse = std::variant<Response, FileResponse, ReadyResponse>;

Response text_response(const Request& req, http::status status, std::string body,
                       std::string type = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, const Answer& answer) {
  if (answer) return text_response(req, http::status::ok, write_json(*answer), "application/json");
  return text_response(req, http::status::bad_request, write_json(Json(answer.error())), "application/json");
}

AnyResponse answer_response(const Request& req, Answer answer) {
  if (!answer || !is_ready_json(*answer)) return json_response(req, answer);
  ReadyResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(ready_bytes(*answer));
  res.prepare_payload();
  return res;
}

// A body for the shell's own functions and the test hooks: an object, or none.
Json body_json(const std::string& body) {
  auto v = parse_json(body);
  return v ? std::move(*v) : Json(nullptr);
}

// Awaits a value that some other thread hands over through a callback.
template <class T, class Start>
awaitable<T> await_callback(Start start) {
  return asio::async_initiate<decltype(use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        start([h, ex](T value) mutable {
          asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
        });
      },
      use_awaitable);
}

class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(tcp::socket s, std::size_t max_bytes, std::chrono::milliseconds write_deadline)
      : ws_(std::move(s)), timer_(ws_.get_executor()), max_bytes_(max_bytes), write_deadline_(write_deadline) {}
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void start_reading(std::function<void()> on_close) {
    on_close_ = std::move(on_close);
    read_next();
  }
  // Queues one event. A socket that is too far behind is given up: what it has not sent is
  // dropped at once and a close frame follows the write under way. One event alone is
  // always taken, whatever its size.
  void send(std::shared_ptr<const std::string> text) {
    if (closed_ || closing_) return;
    if (queued_bytes_ > 0 && queued_bytes_ + text->size() > max_bytes_) return give_up();
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
  }

 private:
  void read_next() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->in_.consume(self->in_.size());  // the page sends nothing we read
      self->read_next();
    });
  }
  // Every write has its deadline: a peer that stops reading stalls the write, and the
  // timer then ends the connection.
  void arm_deadline() {
    timer_.expires_after(write_deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
  }
  void write_next() {
    writing_ = true;
    ws_.text(true);
    arm_deadline();
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->timer_.cancel();
      if (!self->queue_.empty()) {
        self->queued_bytes_ -= self->queue_.front()->size();
        self->queue_.pop_front();
      }
      self->writing_ = false;
      if (ec || self->closed_) return self->drop();
      if (self->closing_) return self->send_close();
      if (!self->queue_.empty()) self->write_next();
    });
  }
  void give_up() {
    closing_ = true;
    // The write under way still reads the front; everything behind it goes now.
    if (writing_ && !queue_.empty()) {
      auto front = std::move(queue_.front());
      queue_.clear();
      queued_bytes_ = front->size();
      queue_.push_back(std::move(front));
    } else {
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (on_close_) on_close_();  // no more events are handed to it
    if (!writing_) send_close();
  }
  void send_close() {
    arm_deadline();
    ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later),
                    [self = shared_from_this()](beast::error_code) {
                      self->timer_.cancel();
                      self->drop();
                    });
  }
  void drop() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (on_close_) on_close_();
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  std::size_t max_bytes_;
  std::chrono::milliseconds write_deadline_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void()> on_close_;
};

}  // namespace

struct BridgeHost::State : std::enable_shared_from_this<BridgeHost::State> {
  PageFiles page;
  std::uint16_t wanted_port = 0;
  std::uint16_t port = 0;
  std::string token = random_token();
  std::string own_origin;
  BridgeLimits limits;
  asio::io_context io{1};
  std::size_t connections = 0;  // io thread only
  asio::steady_timer slot_freed{io};
  std::set<std::shared_ptr<EventSocket>> sockets;  // io thread only
  std::optional<AssetScope> scope;
  CallSink calls;
  OnDemandCredentialStore credentials;  // the Secret Service when one answers, else memory
  Host* host = nullptr;

  // Dialogs waiting for a test's answer, and answers waiting for a dialog. Once the bridge
  // has stopped no answer can come: every dialog is then answered as cancelled.
  std::mutex dialog_mutex;
  std::deque<std::function<void(const Json&)>> pending_dialogs;
  std::deque<Json> queued_answers;
  std::vector<Json> asked_dialogs;
  bool stopped = false;

  void ask_dialog(Json asked, std::function<void(const Json&)> answer) {
    std::unique_lock lock(dialog_mutex);
    asked_dialogs.push_back(std::move(asked));
    if (stopped) {
      lock.unlock();
      answer(Json(nullptr));
      return;
    }
    if (!queued_answers.empty()) {
      Json a = std::move(queued_answers.front());
      queued_answers.pop_front();
      lock.unlock();
      answer(a);
      return;
    }
    pending_dialogs.push_back(std::move(answer));
  }
  void answer_dialog(Json value) {
    std::unique_lock lock(dialog_mutex);
    if (pending_dialogs.empty()) {
      queued_answers.push_back(std::move(value));
      return;
    }
    auto answer = std::move(pending_dialogs.front());
    pending_dialogs.pop_front();
    lock.unlock();
    answer(value);
  }
  void stop_dialogs() {
    std::deque<std::function<void(const Json&)>> waiting;
    {
      std::lock_guard lock(dialog_mutex);
      stopped = true;
      waiting.swap(pending_dialogs);
    }
    for (auto& answer : waiting) answer(Json(nullptr));
  }

  bool loopback_host(std::string_view h) const {
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
      if (h == fmt::format("{}:{}", name, port)) return true;
    return false;
  }
  bool has_session(const Request& req) const {
    auto it = req.find(http::field::cookie);
    if (it == req.end()) return false;
    auto v = cookie_value(std::string_view(it->value().data(), it->value().size()), kCookie);
    return v && same_secret(*v, token);
  }
  // True when no Origin was sent or it is the page's own.
  bool own_origin_or_none(const Request& req) const {
    auto it = req.find(http::field::origin);
    return it == req.end() || std::string_view(it->value().data(), it->value().size()) == own_origin;
  }

  std::string host_script() const {
    std::string s = page.host_script;
    auto at = s.find("__SVT_HOST_CONFIG__");
    if (at != std::string::npos) s.replace(at, 19, R"({"transport":"bridge"})");
    return s;
  }

  Response page_file(const Request& req, std::string path) {
    if (path.empty() || path == "/") path = "/index.html";
    if (path == "/__sorvanta/host.js")
      return text_response(req, http::status::ok, host_script(), "text/javascript; charset=utf-8");
    auto decoded = percent_decode(path);
    if (!decoded || decoded->find("..") != std::string::npos || has_nul(*decoded))
      return text_response(req, http::status::not_found, "Not Found");
    auto body = page.file(std::string_view(*decoded).substr(1));
    if (!body) return text_response(req, http::status::not_found, "Not Found");
    if (*decoded == "/index.html") {
      // The object must exist before the page's own scripts run.
      const std::string tag = "<script src=\"/__sorvanta/host.js\"></script>";
      auto head = body->find("<head>");
      if (head != std::string::npos) body->insert(head + 6, tag);
      else body->insert(0, tag);
    }
    return text_response(req, http::status::ok, std::move(*body), content_type_for(*decoded));
  }

  AnyResponse asset(const Request& req, std::string_view encoded) {
    auto decoded = percent_decode(std::string(encoded));
    if (!decoded) return text_response(req, http::status::not_found, "Not Found");
    auto file = scope->resolve(*decoded);
    if (!file) {
      if (file.error() == "forbidden") return text_response(req, http::status::forbidden, "Forbidden");
      return text_response(req, http::status::not_found, "Not Found");
    }
    // Opened once, without waiting, and read through that descriptor: a named pipe or a
    // device put where the file was since it was resolved answers 404 instead of holding
    // this connection's thread.
    auto opened = open_file(*file, OpenFor::read);
    auto st = opened ? file_status(opened->get()) : tl::unexpected(opened.error());
    if (!st || !st->regular()) return text_response(req, http::status::not_found, "Not Found");
    std::uint64_t size = st->size;
    std::string type = content_type_for(*file);
    auto range_it = req.find(http::field::range);
    if (range_it != req.end()) {
      std::string header(range_it->value().data(), range_it->value().size());
      auto range = parse_range(header, size);
      if (!range) {
        Response res = text_response(req, http::status::range_not_satisfiable, "");
        res.set(http::field::content_range, fmt::format("bytes */{}", size));
        return res;
      }
      std::uint64_t last = std::min(range->last, range->first + kRangeChunk - 1);
      std::string body(last - range->first + 1, '\0');
      for (std::size_t got = 0; got < body.size();) {
        auto n = read_some_at(opened->get(), body.data() + got, body.size() - got, range->first + got);
        if (!n || *n == 0) return text_response(req, http::status::internal_server_error, "Internal Server Error");
        got += *n;
      }
      Response res = text_response(req, http::status::partial_content, std::move(body), type);
      res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range->first, last, size));
      res.set(http::field::accept_ranges, "bytes");
      return res;
    }
    http::file_body::value_type body;
    beast::error_code bec;
    beast::file descriptor;
    descriptor.native_handle(opened->release());
    body.reset(std::move(descriptor), bec);
    if (bec) return text_response(req, http::status::not_found, "Not Found");
    FileResponse res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  Response refused_by_acl(const Request& req, const std::string& name) const {
    Response res = json_response(req, tl::unexpected(fmt::format("Command {} not allowed by ACL", name)));
    // The refusal itself may be read by the caller; nothing else is ever shared with it.
    auto it = req.find(http::field::origin);
    if (it != req.end()) res.set(http::field::access_control_allow_origin, it->value());
    res.set(http::field::vary, "Origin");
    return res;
  }

  // The answer a request gets from its headers alone: every refusal (Host, Origin, method
  // of a command, session) and the token trade. None means the caller is the page's own
  // and the body may be read.
  std::optional<Response> answer_from_headers(const Request& req) const {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    bool post = req.method() == http::verb::post;
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;

    auto host_it = req.find(http::field::host);
    if (host_it == req.end() || !loopback_host(std::string_view(host_it->value().data(), host_it->value().size())))
      return text_response(req, http::status::forbidden, "Forbidden");

    bool ipc = path.rfind("/ipc/", 0) == 0, shell = path.rfind("/shell/", 0) == 0;
    if (ipc || shell) {
      std::string name = percent_decode(path.substr(ipc ? 5 : 7)).value_or(path.substr(ipc ? 5 : 7));
      if (!own_origin_or_none(req)) return refused_by_acl(req, name);
      if (!post) return text_response(req, http::status::method_not_allowed, "Method Not Allowed");
      if (!has_session(req)) return text_response(req, http::status::forbidden, "Forbidden");
      return std::nullopt;
    }

    if (path == "/" && get && !query.empty()) {
      auto t = query_value(query, "token");
      if (!t || !same_secret(*t, token)) return text_response(req, http::status::forbidden, "Forbidden");
      Response res = text_response(req, http::status::see_other, "");
      res.set(http::field::location, "/");
      res.set(http::field::set_cookie, fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookie, token));
      return res;
    }

    if (!own_origin_or_none(req)) return text_response(req, http::status::forbidden, "Forbidden");
    if (!has_session(req)) return text_response(req, http::status::forbidden, "Forbidden");
    return std::nullopt;
  }

  // Routes a request that answer_from_headers let through.
  awaitable<AnyResponse> handle(Request req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    bool post = req.method() == http::verb::post;
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;

    bool ipc = path.rfind("/ipc/", 0) == 0, shell = path.rfind("/shell/", 0) == 0;
    if (ipc || shell) {
      std::string name = percent_decode(path.substr(ipc ? 5 : 7)).value_or(path.substr(ipc ? 5 : 7));
      if (ipc) {
        Answer answer = co_await await_callback<Answer>([this, &name, &req](std::function<void(Answer)> done) {
          if (send_streamed_body(name, req.body(), done, calls)) return;
          Call call;
          call.name = name;
          call.payload = CallPayload::from_body(std::move(req.body()));
          call.reply = std::move(done);
          calls(std::move(call));
        });
        co_return answer_response(req, std::move(answer));
      }
      Json args = body_json(req.body());
      if (args.is_null()) args = Json::object();
      Answer answer = co_await await_callback<Answer>([this, &name, &args](std::function<void(Answer)> done) {
        runtime::blocking_pool().post([this, name, args, done] { handle_shell_call(*host, name, args, done); });
      });
      co_return json_response(req, answer);
    }

    if (path.rfind("/asset/", 0) == 0 && get) co_return asset(req, std::string_view(path).substr(7));
    if (path == "/test/dialog-answer" && post) {
      auto value = parse_json(req.body());
      if (!value) co_return text_response(req, http::status::bad_request, "not JSON");
      answer_dialog(std::move(*value));
      co_return json_response(req, Json(nullptr));
    }
    if (path == "/test/dialogs" && get) {
      std::lock_guard lock(dialog_mutex);
      co_return json_response(req, Json(asked_dialogs));
    }
    if (path == "/test/drop" && post) {
      Json value = body_json(req.body());
      if (!value.is_object() || !value.contains("paths") || !value["paths"].is_array())
        co_return text_response(req, http::status::bad_request, "expected {\"paths\":[...]}");
      std::vector<std::string> paths;
      for (const auto& p : value["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
      emit_event(kDropEvent, drop_payload(paths, 0, 0));
      co_return json_response(req, Json(nullptr));
    }
    if (get) co_return page_file(req, path);
    co_return text_response(req, http::status::method_not_allowed, "Method Not Allowed");
  }

  awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool body_unread = false;
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        // One deadline for the wait and the whole header: a silent or trickling peer goes.
        stream.expires_after(limits.idle_timeout);
        co_await http::async_read_header(stream, buffer, parser, use_awaitable);
        const Request& head = parser.get();
        if (websocket::is_upgrade(head) && head.target() == "/events") {
          stream.expires_never();
          if (answer_from_headers(head)) {
            co_await http::async_write(stream, text_response(head, http::status::forbidden, "Forbidden"), use_awaitable);
            body_unread = !parser.is_done();
            break;
          }
          Request req = parser.release();
          auto ev = std::make_shared<EventSocket>(stream.release_socket(), limits.event_queue_bytes, limits.event_write_deadline);
          co_await ev->ws().async_accept(req, use_awaitable);
          sockets.insert(ev);
          std::weak_ptr<EventSocket> weak = ev;
          ev->start_reading([self = shared_from_this(), weak] {
            if (auto s = weak.lock()) self->sockets.erase(s);
          });
          co_return;
        }
        bool keep = head.keep_alive();
        bool head_only = head.method() == http::verb::head;
        std::optional<AnyResponse> res;
        if (auto refused = answer_from_headers(head)) {
          res.emplace(std::move(*refused));
          // The body stays unread: the connection cannot carry another request.
          if (!parser.is_done()) {
            keep = false;
            body_unread = true;
          }
        } else {
          // The body gets its room (and the reader's padding) at once: a large one is then
          // neither moved while it arrives nor copied to be read.
          if (auto length = parser.content_length(); length && *length <= kBodyLimit)
            reserve_large(parser.get().body(), static_cast<std::size_t>(*length) + ParsedJson::padding());
          while (!parser.is_done()) {
            stream.expires_after(limits.idle_timeout);
            co_await http::async_read_some(stream, buffer, parser, use_awaitable);
          }
          stream.expires_never();
          res.emplace(co_await handle(parser.release()));
        }
        stream.expires_never();
        co_await std::visit(
            [&](auto& r) {
              if (!keep) r.keep_alive(false);
              return write_response(stream, r, head_only);
            },
            *res);
        if (!keep) break;
      }
    } catch (const std::exception&) {
      // A peer that goes away mid-request, or stays silent too long, ends only its own
      // connection.
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (body_unread) co_await drain_briefly(stream);
  }

  // HEAD gets the headers GET would get (Content-Length included) and no body.
  template <class Body>
  static awaitable<void> write_response(beast::tcp_stream& stream, http::response<Body>& res, bool head_only) {
    if (!head_only) {
      co_await http::async_write(stream, res, use_awaitable);
      co_return;
    }
    http::response_serializer<Body> sr{res};
    co_await http::async_write_header(stream, sr, use_awaitable);
  }

  // After refusing a request whose body was not read: a short, bounded read of what the
  // peer still sends, so that closing with unread bytes does not reset the connection
  // and take the answer with it.
  static awaitable<void> drain_briefly(beast::tcp_stream& stream) {
    char sink[8192];
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    try {
      while (drained < 1024 * 1024)
        drained += co_await stream.async_read_some(asio::buffer(sink), use_awaitable);
    } catch (const std::exception&) {
    }
  }

  // The next connection, close-on-exec from its first moment (Asio's own accept makes it
  // without), so that no child the program starts holds it: a connection the bridge closes
  // is closed for the peer too. The listener does not block: a peer gone between the wake
  // and the accept leaves nothing to wait for.
  static awaitable<beast::error_code> accept_one(tcp::acceptor& acceptor, tcp::socket& socket) {
    for (;;) {
      beast::error_code ec;
      co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return ec;
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return beast::error_code(errno, boost::system::system_category());
      }
      socket.assign(tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    asio::steady_timer pause(io);
    for (;;) {
      // At the cap, further peers wait in the listen queue until a connection ends.
      while (connections >= limits.max_connections) {
        beast::error_code ec;
        slot_freed.expires_at(asio::steady_timer::time_point::max());
        co_await slot_freed.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      tcp::socket socket(io);
      beast::error_code ec = co_await accept_one(acceptor, socket);
      if (ec) {
        // Out of descriptors or memory: pause and try again rather than spin on the same
        // failure or stop accepting for good.
        if (ec != asio::error::connection_aborted) {
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        continue;
      }
      ++connections;
      asio::co_spawn(io, serve(std::move(socket)), [self = shared_from_this()](std::exception_ptr) {
        --self->connections;
        self->slot_freed.cancel();
      });
    }
  }

  void emit_event(const std::string& event, const Json& payload) {
    auto text = std::make_shared<const std::string>(
        write_json(Json{{"event", event}, {"payload", payload}}));
    asio::post(io, [self = shared_from_this(), text] {
      // A socket given up while sending leaves the set: walk a copy.
      std::vector<std::shared_ptr<EventSocket>> targets(self->sockets.begin(), self->sockets.end());
      for (const auto& s : targets) s->send(text);
    });
  }
};

BridgeHost::BridgeHost(PageFiles page, std::uint16_t port, BridgeLimits limits) : state_(std::make_shared<State>()) {
  state_->page = std::move(page);
  state_->limits = limits;
  state_->wanted_port = port;
  state_->host = this;
}

BridgeHost::~BridgeHost() = default;

tl::expected<void, std::string> BridgeHost::run(const AppContext& context, CallSink calls,
                                                std::function<void()> on_ready) {
  auto& s = *state_;
  s.calls = std::move(calls);
  s.scope.emplace(context.asset_scope);
  tcp::acceptor acceptor(s.io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s.wanted_port);
  // Made here rather than by Asio, which makes it without close-on-exec.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) acceptor.assign(endpoint.protocol(), listener, ec);
  if (ec && listener >= 0) ::close(listener);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(fmt::format("the bridge cannot listen on 127.0.0.1:{}: {}", s.wanted_port, ec.message()));
  s.port = acceptor.local_endpoint().port();
  s.own_origin = fmt::format("http://127.0.0.1:{}", s.port);

  asio::signal_set signals(s.io, SIGINT, SIGTERM);
  signals.async_wait([&s](beast::error_code, int) { s.io.stop(); });

  std::printf("Sorvanta bridge listening at http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>(s.port),
              s.token.c_str());
  std::fflush(stdout);
  on_ready();
  asio::co_spawn(s.io, s.accept_loop(acceptor), asio::detached);
  s.io.run();
  s.stop_dialogs();
  return {};
}

void BridgeHost::emit(const std::string& event, const Json& payload) { state_->emit_event(event, payload); }

tl::expected<void, std::string> BridgeHost::eval_script(const std::string& window_label, const std::string&) {
  // The browser's page is not ours to script; it cancels its context menu itself.
  return tl::unexpected("no window " + window_label);
}

namespace {
Json filters_json(const std::vector<FileFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  return out;
}
std::optional<std::string> text_or_none(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && !v.empty() && v.front().is_string()) return v.front().get<std::string>();
  return std::nullopt;
}
}  // namespace

void BridgeHost::open_dialog(const OpenDialogOptions& o, OpenDialogDone done) {
  Json asked{{"kind", "open"}, {"directory", o.directory}, {"multiple", o.multiple},
             {"title", o.title ? Json(*o.title) : Json(nullptr)}, {"filters", filters_json(o.filters)}};
  std::fprintf(stderr, "sorvanta-bridge: an open dialog waits for POST /test/dialog-answer\n");
  state_->ask_dialog(std::move(asked), [done](const Json& answer) {
    if (answer.is_string()) return done(std::vector<std::string>{answer.get<std::string>()});
    if (answer.is_array()) {
      std::vector<std::string> paths;
      for (const auto& p : answer)
        if (p.is_string()) paths.push_back(p.get<std::string>());
      return done(std::move(paths));
    }
    done(std::nullopt);
  });
}

void BridgeHost::save_dialog(const SaveDialogOptions& o, SaveDialogDone done) {
  Json asked{{"kind", "save"}, {"title", o.title ? Json(*o.title) : Json(nullptr)},
             {"defaultPath", o.default_path ? Json(*o.default_path) : Json(nullptr)},
             {"filters", filters_json(o.filters)}};
  std::fprintf(stderr, "sorvanta-bridge: a save dialog waits for POST /test/dialog-answer\n");
  state_->ask_dialog(std::move(asked), [done](const Json& answer) { done(text_or_none(answer)); });
}

void BridgeHost::message_dialog(const std::string& text, const MessageOptions& o, std::function<void()> done) {
  // Nothing to choose: recorded for tests and answered at once.
  const char* kind = o.kind == MessageKind::error ? "error" : o.kind == MessageKind::warning ? "warning" : "info";
  std::lock_guard lock(state_->dialog_mutex);
  state_->asked_dialogs.push_back(Json{{"kind", "message"}, {"text", text},
                                       {"title", o.title ? Json(*o.title) : Json(nullptr)}, {"level", kind}});
  done();
}

tl::expected<std::optional<std::string>, std::string> BridgeHost::credential_get(const std::string& entry) {
  return state_->credentials.get(entry);
}
tl::expected<void, std::string> BridgeHost::credential_set(const std::string& entry, const std::string& value) {
  return state_->credentials.set(entry, value);
}
tl::expected<void, std::string> BridgeHost::credential_delete(const std::string& entry) {
  return state_->credentials.remove(entry);
}
tl::expected<bool, std::string> BridgeHost::credential_store_lasts() { return state_->credentials.lasts(); }

}  // namespace svt::platform
