// The shell's own functions as both page hosts hand them over: argument reading, the
// answer shapes the page expects, credentials, and links opened outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include "platform/credentials.hpp"
#include "platform/host.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;
using svt::Json;
using namespace svt::platform;

namespace {

// Stands in for a real host so the shell calls can be tested without a window. A dialog answers at
// once, on the caller's thread, with whatever the test put in the answer fields, after its options
// are copied into the `last_` fields for checking. Credentials go to a store in memory. The
// window, event and script functions do nothing because these tests do not depend on them.
class FakeDialogHost : public Host {
 public:
  tl::expected<void, std::string> run(const AppContext&, CallSink, std::function<void()>) override { return {}; }
  void emit(const std::string&, const Json&) override {}
  tl::expected<void, std::string> eval_script(const std::string&, const std::string&) override { return {}; }

  void open_dialog(const OpenDialogOptions& o, OpenDialogDone done) override {
    last_open = o;
    done(open_answer);
  }
  void save_dialog(const SaveDialogOptions& o, SaveDialogDone done) override {
    last_save = o;
    done(save_answer);
  }
  void message_dialog(const std::string& text, const MessageOptions& o, std::function<void()> done) override {
    last_message = text;
    last_kind = o.kind;
    done();
  }
  tl::expected<std::optional<std::string>, std::string> credential_get(const std::string& e) override {
    return store.get(e);
  }
  tl::expected<void, std::string> credential_set(const std::string& e, const std::string& v) override {
    return store.set(e, v);
  }
  tl::expected<void, std::string> credential_delete(const std::string& e) override { return store.remove(e); }
  tl::expected<bool, std::string> credential_store_lasts() override { return store.lasts(); }

  // An empty answer means the user cancelled, so a host whose answers are not set cancels its open
  // and save dialogs.
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer;
  OpenDialogOptions last_open;
  SaveDialogOptions last_save;
  std::string last_message;
  MessageKind last_kind = MessageKind::info;
  MemoryCredentialStore store;
};

// Turns the callback style of `handle_shell_call` into a plain return value. The future is taken
// before the call because the fake host may reply before `handle_shell_call` returns. The promise
// accepts one value only, so a second reply would throw from `set_value`.
Answer call(Host& host, const std::string& fn, const Json& args) {
  // Shared with the reply, which may come after a call that took too long has failed.
  auto p = std::make_shared<std::promise<Answer>>();
  svt::test::PendingAnswer answer(p->get_future());
  handle_shell_call(host, fn, args, [p](Answer a) { p->set_value(std::move(a)); });
  return answer.get();
}

// The answer's shape follows the request, not the number of paths chosen: an array with
// `multiple`, a bare string without it, and null when cancelled.
TEST(ShellCalls, OpenDialogAnswersTheShapeThePageAskedFor) {
  FakeDialogHost host;
  host.open_answer = std::vector<std::string>{"/m/a.mp3", "/m/b.flac"};
  Json audio = Json::parse(R"({"multiple":true,"filters":[{"name":"Audio","extensions":["mp3","flac"]}]})");
  EXPECT_EQ(*call(host, "dialog_open", audio), Json::parse(R"(["/m/a.mp3","/m/b.flac"])"));
  ASSERT_EQ(host.last_open.filters.size(), 1u);
  EXPECT_EQ(host.last_open.filters[0].name, "Audio");
  EXPECT_EQ(host.last_open.filters[0].extensions, (std::vector<std::string>{"mp3", "flac"}));
  EXPECT_TRUE(host.last_open.multiple);

  host.open_answer = std::vector<std::string>{"/m"};
  // The host still gives a list, here {"/m"}, but without `multiple` the page receives "/m" rather
  // than ["/m"].
  EXPECT_EQ(*call(host, "dialog_open", Json{{"directory", true}}), Json("/m"));
  EXPECT_TRUE(host.last_open.directory);
  // Options are built afresh for each call, so the `multiple` of the first request does not carry
  // over.
  EXPECT_FALSE(host.last_open.multiple);

  host.open_answer = std::nullopt;  // cancelled
  EXPECT_EQ(*call(host, "dialog_open", Json{{"multiple", true}}), Json(nullptr));
  EXPECT_EQ(*call(host, "dialog_open", Json::array()), Json(nullptr));  // not an object: all defaults
}

TEST(ShellCalls, SaveAndMessageDialogs) {
  FakeDialogHost host;
  host.save_answer = "/m/out.zip";
  // The page's key is `defaultPath`, which must arrive in the option field `default_path`.
  EXPECT_EQ(*call(host, "dialog_save", Json{{"defaultPath", "x.zip"}, {"title", "Guardar"}}), Json("/m/out.zip"));
  EXPECT_EQ(host.last_save.default_path, "x.zip");
  EXPECT_EQ(host.last_save.title, "Guardar");
  host.save_answer = std::nullopt;
  EXPECT_EQ(*call(host, "dialog_save", Json::object()), Json(nullptr));

  EXPECT_EQ(*call(host, "dialog_message", Json{{"text", "Hola"}, {"kind", "warning"}}), Json(nullptr));
  EXPECT_EQ(host.last_message, "Hola");
  EXPECT_EQ(host.last_kind, MessageKind::warning);
  // The text is required, unlike the options of the other dialogs, so an empty object gives an
  // error instead of an empty message.
  EXPECT_EQ(call(host, "dialog_message", Json::object()).error(), "missing field `text`");
}

// An absent entry is a successful null, not an error, and setting or deleting also answers null.
// Errors are kept for bad arguments and unknown names, and their exact text is checked.
TEST(ShellCalls, CredentialsRoundTripAndRefuseBadArguments) {
  FakeDialogHost host;
  EXPECT_EQ(*call(host, "credentials_get", Json{{"entry", "svt_acoustid_key"}}), Json(nullptr));
  EXPECT_EQ(*call(host, "credentials_set", Json{{"entry", "svt_acoustid_key"}, {"value", "k-1 ñ"}}), Json(nullptr));
  EXPECT_EQ(*call(host, "credentials_get", Json{{"entry", "svt_acoustid_key"}}), Json("k-1 ñ"));
  EXPECT_EQ(*call(host, "credentials_delete", Json{{"entry", "svt_acoustid_key"}}), Json(nullptr));
  EXPECT_EQ(*call(host, "credentials_delete", Json{{"entry", "svt_acoustid_key"}}), Json(nullptr));  // again: fine
  EXPECT_EQ(*call(host, "credentials_get", Json{{"entry", "svt_acoustid_key"}}), Json(nullptr));
  EXPECT_EQ(*call(host, "credentials_lasting", Json::object()), Json(false));  // a store in memory

  EXPECT_EQ(call(host, "credentials_set", Json{{"entry", "e"}}).error(), "missing field `value`");
  EXPECT_EQ(call(host, "credentials_get", Json{{"entry", 3}}).error(), "invalid type for `entry`, expected a string");
  EXPECT_EQ(call(host, "credentials_nope", Json::object()).error(), "Command credentials_nope not found");
}

// Overrides just the pure virtual functions, so the base class's defaults answer: credentials fail
// with an error, while a dialog behaves as cancelled.
TEST(ShellCalls, TheDefaultStoreOfAHostIsNone) {
  class Bare : public Host {
   public:
    tl::expected<void, std::string> run(const AppContext&, CallSink, std::function<void()>) override { return {}; }
    void emit(const std::string&, const Json&) override {}
    tl::expected<void, std::string> eval_script(const std::string&, const std::string&) override { return {}; }
  } bare;
  EXPECT_FALSE(call(bare, "credentials_get", Json{{"entry", "a"}}).has_value());
  EXPECT_FALSE(call(bare, "credentials_lasting", Json::object()).has_value());
  EXPECT_EQ(*call(bare, "dialog_open", Json::object()), Json(nullptr));  // as if cancelled
}

// A script named xdg-open, placed first in PATH, appends its first argument to a log. Nothing is
// really opened, and the log shows which addresses got as far as being run.
TEST(ShellCalls, OpenExternalRunsXdgOpenOnlyForWebAndMailLinks) {
  svt::test::TempDir tmp;
  fs::path log = tmp.path() / "opened.txt";
  fs::path fake = tmp.path() / "xdg-open";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  // The script needs its execute bit to be found through PATH. The temporary stream above has
  // already closed the file, so it is complete before it is run.
  fs::permissions(fake, fs::perms::owner_all);
  // Copied into a string because the pointer from `getenv` may stop being valid once `setenv`
  // changes the variable.
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (tmp.path().string() + ":" + old_path).c_str(), 1);

  FakeDialogHost host;
  EXPECT_EQ(*call(host, "open_external", Json{{"url", "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html"}}),
            Json(nullptr));
  // The scheme is matched without regard to case, and the address is passed on as written, so the
  // log keeps the capitals.
  EXPECT_EQ(*call(host, "open_external", Json{{"url", "HTTP://127.0.0.1/x"}}), Json(nullptr));
  // Covers other schemes, a bare path, an empty address, and "-h", which xdg-open would take as an
  // option rather than an address.
  for (const char* refused : {"file:///etc/passwd", "/usr/share/applications/x.desktop", "javascript:alert(1)",
                              "-h", "ftp://127.0.0.1/", ""}) {
    EXPECT_FALSE(call(host, "open_external", Json{{"url", refused}}).has_value()) << refused;
  }
  setenv("PATH", old_path.c_str(), 1);

  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Two exact lines in order show that the refused addresses never reached the script. Reading
  // right away relies on each accepted call answering after the script has written its line.
  EXPECT_EQ(all, "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html\nHTTP://127.0.0.1/x\n");
}

TEST(Credentials, WithoutASecretServiceTheStoreLivesInMemory) {
  // No session bus here: the store falls back, and still keeps what it is given.
  std::string old = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/svt-bus", 1);
  // The address must be replaced before this call, since opening is when the store falls back to
  // memory.
  auto store = open_credential_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->lasts());
  ASSERT_TRUE(store->set("svt_lastfm_api_key", "abc").has_value());
  // Two layers are checked: `value()` needs the read itself to succeed, and the optional inside
  // tells whether the entry exists.
  EXPECT_EQ(store->get("svt_lastfm_api_key").value(), std::optional<std::string>("abc"));
  ASSERT_TRUE(store->remove("svt_lastfm_api_key").has_value());
  EXPECT_EQ(store->get("svt_lastfm_api_key").value(), std::nullopt);
  // An empty `old` stands for a variable that was not set, so it is removed again rather than left
  // as an empty string.
  if (old.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

}  // namespace
