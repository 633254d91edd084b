#pragma once
// Stand-ins for the Apple tools and Bonjour's dns-sd, run by the program as children.
//
// FakeXcrun: "xcrun devicectl ..." and "xcrun simctl ..." over a local folder. Devices
// (udid, name, type, pairing state, an app data container folder, which may be a
// FakePhone's) and simulators (runtime, udid, name, state, a container or none: the app
// is not installed) are set from the test. devicectl's "list devices --json-output -"
// and "device copy to/from" and simctl's "list devices booted --json" and
// "get_app_container" behave as the desktop relies on them; everything else exits 64.
// Every run is recorded (arguments, in order); rules make chosen runs fail, print, or
// wait. SVT_XCRUN points the program at it (set_env()).
//
// FakeDnsSd: "dns-sd -L ..." and "dns-sd -G v4 <host>" print scripted lines (each after
// an optional delay) and then exit or keep running until killed, as the real tool does.
// Every run is recorded, with whether it was still running when it ended (killed).
// SVT_DNS_SD points the program at it (set_env()).
//
// Both are small programs (svt-fake-xcrun, svt-fake-dns-sd) reading a state file that
// these classes write; each instance has a folder of its own and a wrapper script in it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace svt::test {

struct ToolRun {
  std::vector<std::string> args;  // without the program name
  bool finished = false;          // exited by itself (false: killed, or still running)
};

// One scripted outcome: applies to runs whose arguments hold every text of `match`
// (anywhere, in any order), optionally only to the n-th such run (1-based) or only when
// the value after "--source" ends in `source_name`.
struct ToolRule {
  std::vector<std::string> match;
  std::optional<int> nth;
  std::optional<std::string> source_name;
  int exit_code = 1;
  std::string out;
  std::string err;
  std::chrono::milliseconds delay{0};
};

class FakeXcrun {
 public:
  FakeXcrun();
  ~FakeXcrun();
  FakeXcrun(const FakeXcrun&) = delete;
  FakeXcrun& operator=(const FakeXcrun&) = delete;

  // The program to run as xcrun (a wrapper script in this instance's folder).
  std::filesystem::path program() const;
  void set_env() const;  // SVT_XCRUN
  const std::filesystem::path& folder() const { return folder_; }

  // A paired iPhone by default; the container defaults to <folder>/devices/<udid>.
  std::filesystem::path add_device(const std::string& udid, const std::string& name,
                                   std::optional<std::filesystem::path> container = std::nullopt,
                                   const std::string& type = "iPhone", const std::string& pairing = "paired",
                                   bool app_installed = true);
  // A booted iOS simulator by default; no container means the app is not installed.
  std::optional<std::filesystem::path> add_simulator(const std::string& runtime, const std::string& udid,
                                                     const std::string& name, const std::string& state = "Booted",
                                                     bool app_installed = true);
  void add_rule(ToolRule rule);
  // Replaces a listing's whole output (text printed as it stands).
  void set_list_output(const std::string& tool, std::optional<std::string> text, int exit_code = 0);

  std::vector<ToolRun> runs();
  void clear_runs();

 private:
  void save();
  std::filesystem::path folder_;
  Json state_;
};

class FakeDnsSd {
 public:
  FakeDnsSd();
  ~FakeDnsSd();
  FakeDnsSd(const FakeDnsSd&) = delete;
  FakeDnsSd& operator=(const FakeDnsSd&) = delete;

  std::filesystem::path program() const;
  void set_env() const;  // SVT_DNS_SD
  const std::filesystem::path& folder() const { return folder_; }

  struct Line {
    std::string text;
    std::chrono::milliseconds delay{0};  // before this line
  };
  // The output of "-L Sorvanta _sorvanta._tcp local."; `keep_running` waits to be killed
  // after the last line, as the real lookup does.
  void on_lookup(std::vector<Line> lines, bool keep_running = true);
  // The output of "-G v4 <host>" for this host (as passed, trailing dot included).
  void on_resolve(const std::string& host, std::vector<Line> lines, bool keep_running = true);
  // The usual lines of an announcing phone: "can be reached at <host>.:7832" and its
  // TXT record with "ip=<txt_ip>" when given.
  static std::vector<Line> service_lines(const std::string& host, std::optional<std::string> txt_ip);
  // The usual lines of an address lookup answering these addresses.
  static std::vector<Line> address_lines(const std::string& host, const std::vector<std::string>& addresses);

  std::vector<ToolRun> runs();
  // Waits until every recorded run has ended (killed or exited).
  bool wait_all_ended(std::chrono::milliseconds timeout);

 private:
  void save();
  std::filesystem::path folder_;
  Json state_;
};

}  // namespace svt::test
