#include "platform/gtk_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/asset_scope.hpp"
#include "platform/credentials.hpp"
#include "platform/deflate.hpp"
#include "platform/env.hpp"
#include "platform/instance.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/streamed_array.hpp"
#include "platform/text_codec.hpp"

namespace svt::platform {
namespace {

constexpr const char* kPageScheme = "svt";
constexpr const char* kAssetScheme = "svt-asset";
constexpr const char* kPageOrigin = "svt://app";
constexpr std::uint64_t kRangeChunk = 4u * 1024 * 1024;
constexpr const char* kDispatch =
    "if (window.__SORVANTA_DISPATCH__) window.__SORVANTA_DISPATCH__(name, payload);";

// The jobs posted to the GTK thread, run by its main loop in posting order. Once the loop
// has ended it never runs again: what was posted before then runs at its end, and a
// later post is refused, so that its caller answers at once instead of waiting forever.
struct GtkJobs {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
  bool ended = false;
};

GtkJobs& gtk_jobs() {
  static auto* jobs = new GtkJobs();  // never destroyed: posts may come while the process exits
  return *jobs;
}

// What is queued now runs; what these jobs post runs at a later turn of the loop.
gboolean run_gtk_jobs(gpointer) {
  GtkJobs& q = gtk_jobs();
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(q.mutex);
    now.swap(q.jobs);
  }
  for (auto& job : now) job();
  std::lock_guard lock(q.mutex);
  if (!q.jobs.empty()) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

// Runs f on the GTK thread (from any thread, the GTK thread included: later, in order);
// false, with f not run, once the loop has ended.
[[nodiscard]] bool post_gtk(std::function<void()> f) {
  GtkJobs& q = gtk_jobs();
  std::lock_guard lock(q.mutex);
  if (q.ended) return false;
  q.jobs.push_back(std::move(f));
  if (!q.scheduled) {
    q.scheduled = true;
    // An idle source rather than an invoke, which on the GTK thread would run the jobs at
    // once, under this lock.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_gtk_jobs, nullptr, nullptr);
  }
  return true;
}

// On the GTK thread once its loop has ended: runs what is still queued, and from then on
// posts are refused.
void end_gtk_jobs() {
  GtkJobs& q = gtk_jobs();
  for (;;) {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) {
        q.ended = true;
        return;
      }
      now.swap(q.jobs);
    }
    for (auto& job : now) job();
  }
}

// Dialogs on screen (GTK thread only). Nobody can answer one once the loop has ended: its
// end answers each as cancelled, so that nothing waits for it.
std::set<GObject*>& open_dialogs() {
  static auto* dialogs = new std::set<GObject*>();
  return *dialogs;
}

void cancel_open_dialogs() {
  while (!open_dialogs().empty()) {
    GObject* d = *open_dialogs().begin();
    // The response handler takes it off the set, frees the dialog and gives the answer.
    if (GTK_IS_NATIVE_DIALOG(d)) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
    g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
  }
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (in == nullptr) return body;
  // Read straight into the body's room, which keeps space for the reader's padding past
  // the text: the body is then parsed where it lies, never copied once more to pad it.
  constexpr std::size_t kStep = 65536;
  std::size_t used = 0;
  for (;;) {
    if (body.capacity() < used + kStep + ParsedJson::padding())
      reserve_large(body, std::max(2 * body.capacity(), used + kStep + ParsedJson::padding()));
    body.resize(used + kStep);
    gssize n = g_input_stream_read(in, body.data() + used, kStep, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  g_object_unref(in);
  return body;
}

std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return std::nullopt;
  const char* v = soup_message_headers_get_one(headers, name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& type,
            const std::vector<std::pair<std::string, std::string>>& extra = {});

void finish_bytes(WebKitURISchemeRequest* request, int status, GBytes* bytes, const std::string& type,
                  const std::vector<std::pair<std::string, std::string>>& extra) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& type,
            const std::vector<std::pair<std::string, std::string>>& extra) {
  finish_bytes(request, status, g_bytes_new(body.data(), body.size()), type, extra);
}

// WebKit hands a scheme's body to the page in small pieces, each one crossing between its
// processes: a large answer gets there many times faster gzipped (the page inflates it),
// and a fast level costs far less than it saves.
constexpr std::size_t kGzipFrom = 1024 * 1024;
constexpr const char* kEncodingHeader = "X-Svt-Encoding";

GBytes* own_bytes(std::vector<std::uint8_t>&& v) {
  auto* text = new std::vector<std::uint8_t>(std::move(v));
  return g_bytes_new_with_free_func(text->data(), text->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, text);
}

// A large ready answer is gzipped where it was made, off the GTK thread.
struct Body {
  Answer answer;
  std::optional<std::vector<std::uint8_t>> gzip;
};

Body body_of(Answer a) {
  Body b{std::move(a), std::nullopt};
  if (b.answer && is_ready_json(*b.answer) && ready_bytes(*b.answer).size() >= kGzipFrom)
    b.gzip = gzip_in_pieces(ready_bytes(*b.answer));
  if (b.gzip) b.answer = Json();  // the text is not needed any more
  return b;
}

void finish_answer(WebKitURISchemeRequest* request, Answer a,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  if (a && is_ready_json(*a)) {
    // Ready text is handed over as it is: the bytes own their buffer.
    return finish_bytes(request, 200, own_bytes(std::move(ready_bytes(*a))), "application/json", extra);
  }
  if (a) finish(request, 200, write_json(*a), "application/json", extra);
  else finish(request, 400, write_json(Json(a.error())), "application/json", extra);
}

void finish_body(WebKitURISchemeRequest* request, Body b, std::vector<std::pair<std::string, std::string>> extra) {
  if (!b.gzip) return finish_answer(request, std::move(b.answer), extra);
  extra.emplace_back(kEncodingHeader, "gzip");
  // A page served by a development server reads the header across origins.
  if (std::any_of(extra.begin(), extra.end(), [](const auto& h) { return h.first == "Access-Control-Allow-Origin"; }))
    extra.emplace_back("Access-Control-Expose-Headers", kEncodingHeader);
  finish_bytes(request, 200, own_bytes(std::move(*b.gzip)), "application/json", extra);
}

std::string case_free_glob(const std::string& ext) {
  std::string out = "*.";
  for (char c : ext) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) out += fmt::format("[{}{}]", static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)));
    else if (c == '*' || c == '?' || c == '[' || c == ']') out += fmt::format("[{}]", c);
    else out += c;
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_free_glob(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

struct GtkHost::State {
  PageFiles page;
  bool use_dev_server = false;
  std::optional<std::string> dev_server;
  CallSink calls;
  std::optional<AssetScope> scope;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{false};
  bool drop_pending = false;
  Host* host = nullptr;
  std::optional<WindowProbe> probe;
  bool probed = false;
  OnDemandCredentialStore credentials;

  std::string page_url() const { return dev_server ? *dev_server + "/" : std::string(kPageOrigin) + "/index.html"; }

  // Our page in our window: the view's document is ours, and an Origin, where sent, too.
  bool own_caller(WebKitURISchemeRequest* request) const {
    if (webkit_uri_scheme_request_get_web_view(request) != view) return false;
    const char* uri = webkit_web_view_get_uri(view);
    std::string doc = uri != nullptr ? uri : "";
    std::string own = dev_server ? *dev_server : std::string(kPageOrigin);
    if (doc.rfind(own + "/", 0) != 0 && doc != own) return false;
    auto origin = request_header(request, "Origin");
    return !origin || *origin == own;
  }

  std::string host_script() const {
    std::string s = page.host_script;
    auto at = s.find("__SVT_HOST_CONFIG__");
    Json config{{"transport", "window"},
                {"ipc", std::string(kPageOrigin) + "/ipc/"},
                {"shell", std::string(kPageOrigin) + "/shell/"},
                {"asset", std::string(kAssetScheme) + "://localhost/"}};
    if (at != std::string::npos) s.replace(at, 19, write_json(config));
    return s;
  }

  void on_page_request(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    const char* method_c = webkit_uri_scheme_request_get_http_method(request);
    std::string method = method_c != nullptr ? method_c : "GET";
    bool ipc = path.rfind("/ipc/", 0) == 0, shell = path.rfind("/shell/", 0) == 0;
    if (ipc || shell) {
      std::string raw = path.substr(ipc ? 5 : 7);
      std::string name = percent_decode(raw).value_or(raw);
      std::vector<std::pair<std::string, std::string>> cors;
      if (dev_server) cors.emplace_back("Access-Control-Allow-Origin", *dev_server);
      if (!own_caller(request)) {
        finish_answer(request, tl::unexpected(fmt::format("Command {} not allowed by ACL", name)));
        return;
      }
      if (method != "POST") {
        finish(request, 405, "", "text/plain", cors);
        return;
      }
      std::string body = read_body(request);
      g_object_ref(request);
      auto reply = [request, cors](Answer a) {
        // Refused once the loop has ended: the request, WebKit's, goes with the process.
        (void)post_gtk([request, cors, b = body_of(std::move(a))]() mutable {
          finish_body(request, std::move(b), cors);
          g_object_unref(request);
        });
      };
      if (ipc) {
        if (send_streamed_body(name, body, reply, calls)) return;
        Call call;
        call.name = name;
        call.payload = CallPayload::from_body(std::move(body));
        call.reply = reply;
        calls(std::move(call));
      } else {
        auto parsed = parse_json(body);
        Json args = parsed ? std::move(*parsed) : Json::object();
        // Credentials block on D-Bus and dialogs post back here: neither runs on this thread.
        runtime::blocking_pool().post([h = host, name, args, reply] { handle_shell_call(*h, name, args, reply); });
      }
      return;
    }
    if (webkit_uri_scheme_request_get_web_view(request) != view) {
      finish(request, 403, "Forbidden", "text/plain");
      return;
    }
    if (path.empty() || path == "/") path = "/index.html";
    auto decoded = percent_decode(path);
    std::optional<std::string> file;
    if (decoded && decoded->find("..") == std::string::npos && !has_nul(*decoded))
      file = page.file(std::string_view(*decoded).substr(1));
    if (!file) {
      finish(request, 404, "Not Found", "text/plain");
      return;
    }
    finish(request, 200, *file, content_type_for(*decoded));
  }

  // The asset scheme is another origin than the page's: its answers name the page's own.
  std::vector<std::pair<std::string, std::string>> asset_cors() const {
    return {{"Access-Control-Allow-Origin", dev_server ? *dev_server : std::string(kPageOrigin)},
            {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"}};
  }

  void on_asset_request(WebKitURISchemeRequest* request) {
    auto cors = asset_cors();
    if (!own_caller(request)) {
      finish(request, 403, "Forbidden", "text/plain", cors);
      return;
    }
    const char* p = webkit_uri_scheme_request_get_path(request);
    std::string raw = p != nullptr && *p == '/' ? std::string(p + 1) : std::string(p ? p : "");
    // WebKit hands the path still percent-encoded; an already decoded one decodes to itself
    // unless it holds a "%".
    auto decoded = percent_decode(raw);
    if (!decoded) return finish(request, 404, "Not Found", "text/plain", cors);
    auto file = scope->resolve(*decoded);
    if (!file) {
      if (file.error() == "forbidden") return finish(request, 403, "Forbidden", "text/plain", cors);
      return finish(request, 404, "Not Found", "text/plain", cors);
    }
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(*file, ec);
    if (ec) return finish(request, 404, "Not Found", "text/plain", cors);
    GFile* gfile = g_file_new_for_path(file->c_str());
    GFileInputStream* in = g_file_read(gfile, nullptr, nullptr);
    g_object_unref(gfile);
    if (in == nullptr) return finish(request, 404, "Not Found", "text/plain", cors);
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    int status = 200;
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [k, v] : cors) soup_message_headers_append(headers, k.c_str(), v.c_str());
    GInputStream* body = G_INPUT_STREAM(in);
    if (auto range_header = request_header(request, "Range")) {
      auto range = parse_range(*range_header, size);
      if (!range) {
        g_object_unref(in);
        soup_message_headers_unref(headers);
        cors.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return finish(request, 416, "", "text/plain", cors);
      }
      // WebKit reads a response's stream to its end, so a range is handed over as its own
      // bytes; an open-ended one is answered in parts, as media players expect.
      first = range->first;
      last = std::min(range->last, first + kRangeChunk - 1);
      std::string part(last - first + 1, '\0');
      gsize got = 0;
      bool ok = g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(first), G_SEEK_SET, nullptr, nullptr) &&
                g_input_stream_read_all(G_INPUT_STREAM(in), part.data(), part.size(), &got, nullptr, nullptr) &&
                got == part.size();
      g_object_unref(in);
      if (!ok) {
        soup_message_headers_unref(headers);
        return finish(request, 500, "Internal Server Error", "text/plain", cors);
      }
      status = 206;
      soup_message_headers_append(headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, last, size).c_str());
      GBytes* bytes = g_bytes_new(part.data(), part.size());
      body = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    gint64 length = size == 0 ? 0 : static_cast<gint64>(last - first + 1);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type_for(*file).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
  }

  // Runs an async function body in the page and hands its answer (as text) to `done`;
  // a failure comes back as {"probeError": ...}.
  void call_js(const char* body, GVariant* args, std::function<void(std::string)> done) {
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body, -1, args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          std::string text;
          if (value != nullptr) {
            gchar* str = jsc_value_to_string(value);
            text = str != nullptr ? str : "";
            g_free(str);
            g_object_unref(value);
          } else {
            text = write_json(Json{{"probeError", error != nullptr ? error->message : "unknown"}});
            if (error != nullptr) g_error_free(error);
          }
          (*cb)(std::move(text));
        },
        cb);
  }

  void run_probe() {
    // First the page subscribes and makes its calls; then an event is sent, and the page
    // reports what it received.
    static const char* first = R"JS(
      const out = { hasHost: !!window.__SORVANTA__, title: document.title, href: location.href };
      window.__svtProbe = out;
      out.previous = localStorage.getItem('svt_window_probe');
      localStorage.setItem('svt_window_probe', 'kept');
      await window.__SORVANTA__.listen('svt://window-probe', (p) => { out.event = p; });
      try { out.buildInfo = await window.__SORVANTA__.invoke('get_build_info', {}); }
      catch (e) { out.buildInfoError = String(e); }
      try { await window.__SORVANTA__.invoke('no_such_command', {}); out.unknownError = null; }
      catch (e) { out.unknownError = String(e); }
      if (assetPath) {
        const r = await fetch(window.__SORVANTA__.convertFileSrc(assetPath), { headers: { Range: 'bytes=1-3' } });
        out.assetStatus = r.status;
        out.assetRange = r.headers.get('Content-Range');
        out.assetText = await r.text();
        const o = await fetch(window.__SORVANTA__.convertFileSrc('/etc/hostname'));
        out.outsideStatus = o.status;
      }
      return 'ready';
    )JS";
    static const char* second = R"JS(
      const out = window.__svtProbe;
      await new Promise((res) => { const t = () => (out.event !== undefined ? res() : requestAnimationFrame(t)); t(); });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return JSON.stringify(out);
    )JS";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "assetPath", "s", probe->asset_path.value_or("").c_str());
    call_js(first, g_variant_dict_end(&dict), [this](std::string answer) {
      if (answer != "ready") return finish_probe(answer);
      Json tricky{{"text", "</script><b>\"'`${x}\u2028\\"}, {"list", Json::array({1, nullptr, "ñ"})}};
      send_event("svt://window-probe", write_json(tricky));
      call_js(second, nullptr, [this](std::string report) {
        if (!probe->script) return finish_probe(report);
        call_js(probe->script->c_str(), nullptr, [this, report](std::string answer) {
          auto out = parse_json(report);
          if (!out || !out->is_object()) return finish_probe(report);
          (*out)["script"] = answer;
          finish_probe(write_json(*out));
        });
      });
    });
  }

  void finish_probe(const std::string& text) {
    std::filesystem::create_directories(probe->dir);
    if (FILE* f = std::fopen((probe->dir / "probe.json").c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* st = static_cast<State*>(p);
          cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (shot != nullptr) {
            cairo_surface_write_to_png(shot, (st->probe->dir / "window.png").c_str());
            cairo_surface_destroy(shot);
          }
          gtk_main_quit();
        },
        this);
  }

  void send_event(const std::string& name, const std::string& payload_json) {
    if (!alive || view == nullptr) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(view, kDispatch, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
};

namespace {

// A test's probe learns what a program that will not run did: <probe>/<file>.
void write_probe_note(const std::optional<WindowProbe>& probe, const char* file, const std::string& text) {
  if (!probe) return;
  std::filesystem::create_directories(probe->dir);
  if (FILE* f = std::fopen((probe->dir / file).c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// What a program that will not run says before it ends: a dialog of its own (no window of
// the program exists yet), or standard error without a display. Under a probe the text
// is noted and the dialog closes on its own.
void start_dialog(const std::optional<WindowProbe>& probe, const std::string& text, GtkMessageType kind,
                  const char* note) {
  g_set_prgname("sorvanta");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Sorvanta");
  if (probe) {
    write_probe_note(probe, note, text);
    g_timeout_add(500, +[](gpointer d) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      return G_SOURCE_REMOVE;
    }, dialog);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

constexpr const char* kSecondWindowNote = "second-window.txt";

}  // namespace

int GtkHost::already_running(const std::filesystem::path& data_dir) {
  if (ask_running_window(data_dir)) {
    write_probe_note(state_->probe, kSecondWindowNote, "brought to front");
    return 0;
  }
  // The folder's holder has no window (a bridge) or does not answer.
  start_dialog(state_->probe, "Sorvanta ya se está ejecutando.", GTK_MESSAGE_INFO, kSecondWindowNote);
  return 0;
}

int GtkHost::cannot_use_folder(const std::filesystem::path& data_dir, const std::string& cause) {
  start_dialog(state_->probe, "Sorvanta no puede usar la carpeta de datos " + data_dir.string() + ": " + cause,
               GTK_MESSAGE_ERROR, "folder-dialog.txt");
  return 1;
}

namespace {

// Without a GPU render node the engine's GL is drawn in software (Mesa's llvmpipe), where
// painting the page's layers on the CPU instead is faster: the first frames of a 200,000-row
// list came 30-60 ms sooner, and its heavy frames under load no longer ran to 250 ms. The
// layers are still composited as before, their blur included. Set before the engine's
// processes start, which take the environment with them.
void paint_on_cpu_without_gpu() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return;
  }
  env_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

}  // namespace

GtkHost::GtkHost(PageFiles page, bool dev_server, std::optional<WindowProbe> probe)
    : state_(std::make_shared<State>()) {
  paint_on_cpu_without_gpu();
  state_->page = std::move(page);
  state_->use_dev_server = dev_server;
  state_->probe = std::move(probe);
  state_->host = this;
}

GtkHost::~GtkHost() = default;

namespace {

GdkPixbuf* icon_from_png(const std::optional<std::string>& png) {
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

bool is_our_uri(const std::string& uri, const std::optional<std::string>& dev) {
  if (uri.rfind(std::string(kPageOrigin) + "/", 0) == 0) return true;
  if (dev && (uri == *dev || uri.rfind(*dev + "/", 0) == 0)) return true;
  return uri == "about:blank";
}

// The monitor a new window opens on: the one under the pointer, where window managers put
// it and the user looks, else the primary one, else the first.
GdkMonitor* opening_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The first size is the one asked for where it fits the monitor's work area (the screen
// less its panels). On a smaller screen it shrinks to that area and is centred in it, so
// that no part of the window starts off screen; where it fits, the system places it.
void fit_first_size(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display != nullptr ? opening_monitor(display) : nullptr;
  GdkRectangle area{};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0 || (width <= area.width && height <= area.height)) {
    gtk_window_set_default_size(window, width, height);
    return;
  }
  int w = std::min(width, area.width);
  int h = std::min(height, area.height);
  gtk_window_set_default_size(window, w, h);
  gtk_window_move(window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

}  // namespace

tl::expected<void, std::string> GtkHost::run(const AppContext& context, CallSink calls,
                                             std::function<void()> on_ready) {
  g_set_prgname("sorvanta");  // the window class, before the display is opened
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open a display for the window"));
  auto& s = *state_;
  s.calls = std::move(calls);
  s.scope.emplace(context.asset_scope);
  if (s.use_dev_server) s.dev_server = context.dev_url;
  const WindowConfig* config = nullptr;
  for (const auto& w : context.windows)
    if (w.label == "main") config = &w;
  if (config == nullptr) return tl::unexpected(std::string("the context declares no window main"));

  // SIGTERM and SIGINT end the main loop as Quit does, and the program then shuts down as
  // after closing the window (watched from here on, so that a signal during start-up is
  // not lost to the default action).
  std::vector<guint> signal_watches;
  for (int sig : {SIGTERM, SIGINT}) {
    signal_watches.push_back(g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr));
  }

  // The page's storage lives under the application-data folder, so it survives restarts.
  std::string data_dir, cache_dir;
  if (auto dir = app_data_dir()) {
    data_dir = (*dir / "webview").string();
    cache_dir = (*dir / "webview-cache").string();
  }
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                   "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Our page names the User-Agent of its web-service requests through the web-process
  // extension beside the companion tools; only our own page is given that function.
  if (auto resources = resource_dir()) {
    webkit_web_context_set_web_extensions_directory(web, (*resources / "web-extensions").c_str());
    std::string origin = s.dev_server ? *s.dev_server : std::string(kPageOrigin);
    webkit_web_context_set_web_extensions_initialization_user_data(web, g_variant_new_string(origin.c_str()));
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  auto* state = &s;
  webkit_web_context_register_uri_scheme(
      web, kPageScheme,
      [](WebKitURISchemeRequest* r, gpointer p) { static_cast<State*>(p)->on_page_request(r); }, state, nullptr);
  webkit_web_context_register_uri_scheme(
      web, kAssetScheme,
      [](WebKitURISchemeRequest* r, gpointer p) { static_cast<State*>(p)->on_asset_request(r); }, state, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = s.host_script();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (s.probe && s.probe->early_script) {
    WebKitUserScript* early =
        webkit_user_script_new(s.probe->early_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, early);
    webkit_user_script_unref(early);
  }

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, s.dev_server.has_value());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Navigation away from our page opens outside instead (links, new windows).
  g_signal_connect(s.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer p) -> gboolean {
                     auto* st = static_cast<State*>(p);
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_uri(uri, st->dev_server))
                       return FALSE;
                     webkit_policy_decision_ignore(decision);
                     if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0 || uri.rfind("mailto:", 0) == 0)
                       runtime::blocking_pool().post([uri] { (void)open_external(uri); });
                     return TRUE;
                   }),
                   state);

  // Drops: WebKitGTK gives the page no paths, so they are taken here. WebKit asks for the
  // data while the pointer moves too; only the data of a real drop is sent.
  if (config->file_drop) {
    g_signal_connect(s.view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) -> gboolean {
                       static_cast<State*>(p)->drop_pending = true;
                       return FALSE;
                     }),
                     state);
    g_signal_connect(s.view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                                    guint, guint time, gpointer p) {
                       auto* st = static_cast<State*>(p);
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (uris == nullptr || !st->drop_pending) {
                         if (uris != nullptr) g_strfreev(uris);
                         return;
                       }
                       st->drop_pending = false;
                       std::vector<std::string> paths;
                       for (gchar** u = uris; *u != nullptr; ++u) {
                         gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                         if (path != nullptr) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                       // WebKit goes on with its own handling; the file navigation it may
                       // start is refused by the navigation policy above.
                       st->host->emit(kDropEvent, drop_payload(paths, x, y));
                     }),
                     state);
  }

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), config->title.c_str());
  fit_first_size(GTK_WINDOW(s.window), config->width, config->height);
  gtk_window_set_resizable(GTK_WINDOW(s.window), config->resizable);
  gtk_window_set_decorated(GTK_WINDOW(s.window), config->decorations);
  gtk_window_set_deletable(GTK_WINDOW(s.window), config->closable);
  if (GdkPixbuf* icon = icon_from_png(s.page.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(s.window), icon);
    g_object_unref(icon);
  }

  // The default menu: the application with Quit.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(s.window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app_item = gtk_menu_item_new_with_label(context.product_name.c_str());
  GtkWidget* app_menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_mnemonic("_Quit");
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(app_menu), quit);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(app_item), app_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), app_item);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(s.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(s.window), box);
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* st = static_cast<State*>(p);
                     st->alive = false;
                     st->view = nullptr;
                     gtk_main_quit();
                   }),
                   state);

  if (s.probe) {
    g_signal_connect(s.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                       auto* st = static_cast<State*>(p);
                       if (event == WEBKIT_LOAD_FINISHED && !st->probed) {
                         st->probed = true;
                         st->run_probe();
                       }
                     }),
                     state);
  }
  webkit_web_view_load_uri(s.view, s.page_url().c_str());
  if (config->visible) gtk_widget_show_all(s.window);
  if (config->focused) gtk_window_present(GTK_WINDOW(s.window));
  s.alive = true;
  // A second window on the same folder brings this one to the front instead.
  if (auto dir = app_data_dir()) {
    listen_for_second_window(*dir, [st = state_] {
      if (!st->alive) return false;  // closing: the second window says so itself
      return post_gtk([st] {
        if (st->alive && st->window != nullptr) gtk_window_present(GTK_WINDOW(st->window));
      });
    });
  }
  on_ready();
  gtk_main();
  for (guint watch : signal_watches) g_source_remove(watch);
  // The loop has ended for good. Whatever still waits for it is answered now, as with no
  // window: the open dialogs as cancelled, the queued jobs run; later posts are refused.
  s.alive = false;
  cancel_open_dialogs();
  end_gtk_jobs();
  if (s.window != nullptr && GTK_IS_WIDGET(s.window)) {
    // Quit from the menu: the window is still there; it goes with the process.
  }
  g_object_unref(web);
  return {};
}

void GtkHost::emit(const std::string& event, const Json& payload) {
  std::string text = write_json(payload);
  // After the end there is no page to hear it.
  (void)post_gtk([s = state_, event, text] { s->send_event(event, text); });
}

tl::expected<void, std::string> GtkHost::eval_script(const std::string& window_label, const std::string& script) {
  if (window_label != "main" || !state_->alive) return tl::unexpected("no window " + window_label);
  bool posted = post_gtk([s = state_, script] {
    if (s->alive && s->view != nullptr)
      webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  if (!posted) return tl::unexpected("no window " + window_label);
  return {};
}

void GtkHost::open_dialog(const OpenDialogOptions& o, OpenDialogDone done) {
  bool posted = post_gtk([s = state_, o, done] {
    if (!s->alive) return done(std::nullopt);
    GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr,
                                                               GTK_WINDOW(s->window), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), o.multiple);
    if (!o.directory) add_filters(GTK_FILE_CHOOSER(dialog), o.filters);
    auto* cb = new OpenDialogDone(done);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<OpenDialogDone> cb(static_cast<OpenDialogDone*>(p));
                       open_dialogs().erase(G_OBJECT(d));
                       std::optional<std::vector<std::string>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           paths->emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       g_object_unref(d);
                       (*cb)(std::move(paths));
                     }),
                     cb);
    open_dialogs().insert(G_OBJECT(dialog));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) done(std::nullopt);
}

void GtkHost::save_dialog(const SaveDialogOptions& o, SaveDialogDone done) {
  bool posted = post_gtk([s = state_, o, done] {
    if (!s->alive) return done(std::nullopt);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr,
                                                               GTK_WINDOW(s->window), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    add_filters(GTK_FILE_CHOOSER(dialog), o.filters);
    if (o.default_path) {
      std::filesystem::path p(*o.default_path);
      if (p.is_absolute() && p.has_parent_path())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p.parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), p.filename().c_str());
    }
    auto* cb = new SaveDialogDone(done);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<SaveDialogDone> cb(static_cast<SaveDialogDone*>(p));
                       open_dialogs().erase(G_OBJECT(d));
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = f;
                           g_free(f);
                         }
                       }
                       g_object_unref(d);
                       (*cb)(std::move(path));
                     }),
                     cb);
    open_dialogs().insert(G_OBJECT(dialog));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) done(std::nullopt);
}

void GtkHost::message_dialog(const std::string& text, const MessageOptions& o, std::function<void()> done) {
  bool posted = post_gtk([s = state_, text, o, done] {
    if (!s->alive) return done();
    GtkMessageType type = o.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : o.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(s->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
    auto* cb = new std::function<void()>(done);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                       std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(p));
                       open_dialogs().erase(G_OBJECT(d));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)();
                     }),
                     cb);
    open_dialogs().insert(G_OBJECT(dialog));
    gtk_widget_show(dialog);
  });
  if (!posted) done();
}

tl::expected<std::optional<std::string>, std::string> GtkHost::credential_get(const std::string& entry) {
  return state_->credentials.get(entry);
}
tl::expected<void, std::string> GtkHost::credential_set(const std::string& entry, const std::string& value) {
  return state_->credentials.set(entry, value);
}
tl::expected<void, std::string> GtkHost::credential_delete(const std::string& entry) {
  return state_->credentials.remove(entry);
}
tl::expected<bool, std::string> GtkHost::credential_store_lasts() { return state_->credentials.lasts(); }

}  // namespace svt::platform
