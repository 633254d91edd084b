/*
 * Turns a page's shell call, a function name with JSON arguments, into calls on a Host, and turns
 * the result into one JSON value or error text for the reply. The small readers at the top pull
 * typed values out of the arguments, some lenient and some strict, before the host is touched.
 * Dialogs answer later through callbacks, while credential calls and outside links answer before
 * the dispatcher returns. The two Host defaults just report on stderr and give exit status 1.
 */
#include "platform/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/process.hpp"

namespace svt::platform {
namespace {

// A value of the wrong type counts as absent, so {"title": 5} gives no title rather than an error.
// The tests run left to right, so the key is read only once it is known to exist.
std::optional<std::string> opt_text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// The strict counterpart of opt_text: absent and wrongly typed values get different error texts,
// which callers pass on to the page unchanged.
tl::expected<std::string, std::string> req_text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return tl::unexpected(fmt::format("missing field `{}`", key));
  if (!args[key].is_string()) return tl::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return args[key].get<std::string>();
}

// Malformed parts are dropped without an error: [{"name": "Images", "extensions": ["png", 3]}, 7]
// yields one filter, Images with png. An object lacking both keys still adds a filter with default
// fields.
std::vector<FileFilter> read_filters(const Json& args) {
  std::vector<FileFilter> out;
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return out;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    FileFilter filter;
    if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

}  // namespace

int Host::already_running(const std::filesystem::path& data_dir) {
  std::fprintf(stderr, "Sorvanta is already running with the application data in %s\n", data_dir.c_str());
  return 1;
}

int Host::cannot_use_folder(const std::filesystem::path& data_dir, const std::string& cause) {
  std::fprintf(stderr, "Sorvanta cannot use the application data in %s: %s\n", data_dir.c_str(), cause.c_str());
  return 1;
}

void handle_shell_call(Host& host, const std::string& fn, const Json& args, std::function<void(Answer)> reply) {
  if (fn == "dialog_open") {
    OpenDialogOptions o;
    o.directory = flag(args, "directory");
    o.multiple = flag(args, "multiple");
    o.title = opt_text(args, "title");
    o.filters = read_filters(args);
    // Copied out because the callback may run after this function has returned and o is gone.
    bool multiple = o.multiple;
    host.open_dialog(o, [reply, multiple](std::optional<std::vector<std::string>> paths) {
      // A cancelled dialog and an empty selection both reach the page as null.
      if (!paths || paths->empty()) return reply(Json(nullptr));
      // With multiple set the page gets an array even for a single path; otherwise a bare string.
      if (multiple) return reply(Json(*paths));
      reply(Json(paths->front()));
    });
  } else if (fn == "dialog_save") {
    SaveDialogOptions o;
    o.title = opt_text(args, "title");
    o.default_path = opt_text(args, "defaultPath");
    o.filters = read_filters(args);
    host.save_dialog(o, [reply](std::optional<std::string> path) {
      reply(path ? Json(*path) : Json(nullptr));
    });
  } else if (fn == "dialog_message") {
    auto text = req_text(args, "text");
    if (!text) return reply(tl::unexpected(text.error()));
    MessageOptions o;
    o.title = opt_text(args, "title");
    auto kind = opt_text(args, "kind").value_or("info");
    // An unknown kind falls back to info.
    o.kind = kind == "error" ? MessageKind::error : kind == "warning" ? MessageKind::warning : MessageKind::info;
    host.message_dialog(*text, o, [reply] { reply(Json(nullptr)); });
  } else if (fn == "credentials_get") {
    auto entry = req_text(args, "entry");
    if (!entry) return reply(tl::unexpected(entry.error()));
    auto got = host.credential_get(*entry);
    if (!got) return reply(tl::unexpected(got.error()));
    // The outer layer is failure, the inner one absence: an entry without a value answers null,
    // not an error.
    reply(*got ? Json(**got) : Json(nullptr));
  } else if (fn == "credentials_set") {
    auto entry = req_text(args, "entry");
    if (!entry) return reply(tl::unexpected(entry.error()));
    auto value = req_text(args, "value");
    if (!value) return reply(tl::unexpected(value.error()));
    auto done = host.credential_set(*entry, *value);
    if (!done) return reply(tl::unexpected(done.error()));
    reply(Json(nullptr));
  } else if (fn == "credentials_delete") {
    auto entry = req_text(args, "entry");
    if (!entry) return reply(tl::unexpected(entry.error()));
    auto done = host.credential_delete(*entry);
    if (!done) return reply(tl::unexpected(done.error()));
    reply(Json(nullptr));
  } else if (fn == "credentials_lasting") {
    auto lasts = host.credential_store_lasts();
    if (!lasts) return reply(tl::unexpected(lasts.error()));
    reply(Json(*lasts));
  } else if (fn == "open_external") {
    auto url = req_text(args, "url");
    if (!url) return reply(tl::unexpected(url.error()));
    auto done = open_external(*url);
    if (!done) return reply(tl::unexpected(done.error()));
    reply(Json(nullptr));
  } else {
    reply(tl::unexpected(fmt::format("Command {} not found", fn)));
  }
}

tl::expected<void, std::string> open_external(const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  bool allowed = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0;
  // The required scheme also keeps the text from starting with a dash, which xdg-open could read
  // as an option.
  if (!allowed || has_nul(url)) return tl::unexpected(std::string("only http, https and mailto links open outside"));
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  // The browser it starts may outlive it; it must not hold our pipes open.
  spec.inherit_output = true;
  auto ran = run_process(spec);
  // Failing to run the program and a nonzero exit are separate errors.
  if (!ran) return tl::unexpected(ran.error());
  if (!ran->success()) return tl::unexpected(fmt::format("xdg-open failed with status {}", ran->exit_code));
  return {};
}

}  // namespace svt::platform
