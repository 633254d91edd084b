#pragma once
// The desktop window: GTK 3 with one WebKitGTK view, the window "main" of the context.
//
// The page comes from the embedded files through our scheme "svt://app/" (one origin at
// every start, so the page's local storage, kept under the application-data folder,
// survives restarts). Commands are same-origin POSTs to "svt://app/ipc/<command>" and the
// shell's own functions POSTs to "svt://app/shell/<function>"; a caller that is not our
// page in the window "main" gets "Command {} not allowed by ACL". Events reach the page as
// JSON data handed to a function of the host object, never spliced into script text.
// Local files come through "svt-asset://localhost/<percent-encoded path>", inside the
// asset scope, with Range. Drops are taken natively and sent as the drop event; links
// that would leave the page open outside through xdg-open; a menu with Quit.
//
// run() owns the GTK thread (the calling thread) until the window closes or Quit is
// chosen; it answers an error when there is no display. emit(), eval_script() and the
// dialogs may be called from any thread: they post to the GTK thread. Once run() has
// returned they answer at once as without a window (no event, "no window main", a
// cancelled dialog), and dialogs still open then are answered as cancelled.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.hpp"

namespace svt::platform {

// A check of the real window for tests: once the page has loaded, a script inside it makes
// a command round trip (and an asset request when a path is given), its findings go to
// <dir>/probe.json and a snapshot of the page to <dir>/window.png; then the program quits.
// A test's own steps (the body of an async function, run after the round trip, its
// answer kept as text under "script") drive the page as a user would.
// A second window that finds the folder held writes what it did to <dir>/second-window.txt
// ("brought to front", or the dialog's text; the dialog then closes on its own), and a
// program that cannot use the folder writes its dialog's text to <dir>/folder-dialog.txt.
struct WindowProbe {
  std::filesystem::path dir;
  std::optional<std::string> asset_path;
  std::optional<std::string> script;
  // Run in the page at its start, after the host object and before the page's own scripts.
  std::optional<std::string> early_script;
};

class GtkHost : public Host {
 public:
  // dev_server: load the page from the context's development address instead of the
  // embedded files.
  explicit GtkHost(PageFiles page, bool dev_server = false,
                   std::optional<WindowProbe> probe = std::nullopt);
  ~GtkHost() override;

  tl::expected<void, std::string> run(const AppContext& context, CallSink calls, std::function<void()> on_ready) override;
  int already_running(const std::filesystem::path& data_dir) override;
  int cannot_use_folder(const std::filesystem::path& data_dir, const std::string& cause) override;
  void emit(const std::string& event, const Json& payload) override;
  tl::expected<void, std::string> eval_script(const std::string& window_label, const std::string& script) override;

  void open_dialog(const OpenDialogOptions& options, OpenDialogDone done) override;
  void save_dialog(const SaveDialogOptions& options, SaveDialogDone done) override;
  void message_dialog(const std::string& text, const MessageOptions& options, std::function<void()> done) override;

  tl::expected<std::optional<std::string>, std::string> credential_get(const std::string& entry) override;
  tl::expected<void, std::string> credential_set(const std::string& entry, const std::string& value) override;
  tl::expected<void, std::string> credential_delete(const std::string& entry) override;
  tl::expected<bool, std::string> credential_store_lasts() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace svt::platform
