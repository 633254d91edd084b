#pragma once
// The host: what stands between the program and the page. The desktop window and the
// loopback bridge implement it, and tests use an in-process one; the rest of the
// program cannot tell them apart.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/app_context.hpp"
#include "platform/dirs.hpp"
#include "platform/ipc.hpp"
#include "platform/json.hpp"

namespace svt::platform {

// The shell's drop event: the page subscribes to it by this name; its payload is
// {"paths":[...],"position":{"x":..,"y":..}}.
inline constexpr const char* kDropEvent = "svt://drag-drop";
inline Json drop_payload(const std::vector<std::string>& paths, double x, double y) {
  return Json{{"paths", paths}, {"position", Json{{"x", x}, {"y", y}}}};
}

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { info, warning, error };

struct MessageOptions {
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
};

// The chosen paths; none when the user cancelled.
using OpenDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveDialogDone = std::function<void(std::optional<std::string>)>;

struct PageFiles {
  // A file of the page by its relative path ("index.html", "assets/x.js"), or none.
  std::function<std::optional<std::string>(std::string_view)> file;
  // The host object's script, with "__SVT_HOST_CONFIG__" where the host's configuration goes.
  std::string host_script;
  // The window icon, as PNG bytes.
  std::optional<std::string> icon_png;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs the shell on the calling thread: creates the window "main" from the context,
  // calls on_ready once (after the window exists, before any page call is delivered to
  // `calls`), and returns when the application ends. The error is the failure text when
  // the shell cannot start or run (no display, a port that cannot be bound).
  virtual tl::expected<void, std::string> run(const AppContext& context, CallSink calls,
                                              std::function<void()> on_ready) = 0;

  // Sends an event to the page. Any thread. An event nobody listens to is lost.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // Runs a script in the web-view window with this label; an error when there is no
  // such window or the script could not run. Any thread.
  virtual tl::expected<void, std::string> eval_script(const std::string& window_label,
                                                      const std::string& script) = 0;

  // The native dialogs. Any thread; `done` is called once, on any thread, when the user
  // has answered. A host without dialogs answers as if the user cancelled.
  virtual void open_dialog(const OpenDialogOptions& options, OpenDialogDone done) { done(std::nullopt); }
  virtual void save_dialog(const SaveDialogOptions& options, SaveDialogDone done) { done(std::nullopt); }
  virtual void message_dialog(const std::string& text, const MessageOptions& options, std::function<void()> done) {
    done();
  }

  // The credential store, by entry name. Values never reach a log or a file in the clear.
  // Any thread (may block briefly on the store's service).
  virtual tl::expected<std::optional<std::string>, std::string> credential_get(const std::string& entry) {
    return tl::unexpected(std::string("no credential store in this host"));
  }
  virtual tl::expected<void, std::string> credential_set(const std::string& entry, const std::string& value) {
    return tl::unexpected(std::string("no credential store in this host"));
  }
  virtual tl::expected<void, std::string> credential_delete(const std::string& entry) {
    return tl::unexpected(std::string("no credential store in this host"));
  }
  // Whether the store keeps entries across runs of the program; false when they last only
  // until it ends (no Secret Service answers).
  virtual tl::expected<bool, std::string> credential_store_lasts() {
    return tl::unexpected(std::string("no credential store in this host"));
  }

  // Another program holds this application-data folder: says so and answers the exit
  // status, touching nothing of the folder. The loopback bridge (and any host without a
  // window) writes one line on standard error and answers 1; the desktop window brings the
  // running window to the front, or says in a dialog that Sorvanta is already running,
  // and answers 0.
  virtual int already_running(const std::filesystem::path& data_dir);

  // The program cannot keep its data in this folder (its lock cannot be taken, it is
  // read-only or full): says so with the cause and answers a non-zero exit status, touching
  // nothing of the folder. A host without a window writes one line on standard error; the
  // desktop window says it in a dialog.
  virtual int cannot_use_folder(const std::filesystem::path& data_dir, const std::string& cause);

  virtual tl::expected<std::filesystem::path, std::string> app_data_dir() { return platform::app_data_dir(); }
  virtual std::optional<std::filesystem::path> resource_dir() { return platform::resource_dir(); }
  virtual std::optional<std::filesystem::path> executable_dir() { return platform::executable_dir(); }
};

// The shell's own functions that the page calls beside the router's commands (dialogs,
// credentials, links opened outside): "dialog_open", "dialog_save", "dialog_message",
// "credentials_get", "credentials_set", "credentials_delete", "credentials_lasting",
// "open_external". Both page hosts hand such calls here once they have checked the caller;
// `reply` is called once, from any thread. An unknown name answers "Command {} not found".
void handle_shell_call(Host& host, const std::string& fn, const Json& args, std::function<void(Answer)> reply);

// Opens an http, https or mailto address with xdg-open; other schemes (file paths,
// desktop entries) are refused, since xdg-open would start whatever they name.
tl::expected<void, std::string> open_external(const std::string& url);

}  // namespace svt::platform
