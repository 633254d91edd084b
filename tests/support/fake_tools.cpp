#include "tests/support/fake_tools.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/dirs.hpp"

#ifndef SVT_FAKE_XCRUN_BIN
#error "SVT_FAKE_XCRUN_BIN must name the built stand-in"
#endif

namespace svt::test {
namespace {

namespace fs = std::filesystem;

// mkdtemp() replaces the six X's in place, so it needs a writable string, and pattern holds the
// real name afterwards. Either failure throws, so no object exists without its folder.
fs::path fresh_folder(const char* stem) {
  auto base = platform::private_temp_dir();
  if (!base) throw std::runtime_error(std::string(stem) + base.error());
  std::string pattern = (*base / (std::string(stem) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string(stem) + "mkdtemp failed");
  return pattern;
}

// Inside single quotes sh treats nothing but the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void write_wrapper(const fs::path& folder, const std::string& name, const std::string& binary) {
  fs::path script = folder / name;
  std::ofstream(script) << "#!/bin/sh\nSVT_FAKE_STATE=" << quoted(folder.string()) << " exec " << quoted(binary)
                        << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
}

// The unnamed stream is closed, and so flushed, at the end of its statement, before the rename.
// The rename swaps the file in one step: a child reads the old or the new state, not half of one.
void write_state(const fs::path& folder, const Json& state) {
  fs::path tmp = folder / "state.json.part";
  std::ofstream(tmp) << state.dump();
  fs::rename(tmp, folder / "state.json");
}

// A line with "args" opens a run; a later line with "end" holds the pid of a run that exited by
// itself. A killed run has no such line, so its finished stays false.
std::vector<ToolRun> read_runs(const fs::path& folder) {
  std::vector<ToolRun> runs;
  // Kept in step with runs: pids[i] belongs to runs[i], since ToolRun carries no pid.
  std::vector<long> pids;
  std::ifstream in(folder / "runs.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    Json r;
    try {
      r = Json::parse(line);
    } catch (...) {
      continue;
    }
    if (r.contains("args")) {
      runs.push_back(ToolRun{r["args"].get<std::vector<std::string>>(), false});
      pids.push_back(r.value("pid", 0L));
    } else if (r.contains("end")) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (pids[i] == r["end"].get<long>() && !runs[i].finished) runs[i].finished = true;
      }
    }
  }
  return runs;
}

Json rule_json(const ToolRule& rule) {
  Json r = {{"match", rule.match}, {"exit", rule.exit_code}, {"out", rule.out}, {"err", rule.err},
            {"delay_ms", rule.delay.count()}};
  if (rule.nth) r["nth"] = *rule.nth;
  if (rule.source_name) r["source_name"] = *rule.source_name;
  return r;
}

}  // namespace

// Saving here gives a run a valid state file with empty lists, even when the test sets nothing up.
FakeXcrun::FakeXcrun() : folder_(fresh_folder("svt_xcrun_")), state_(Json::object()) {
  state_["devices"] = Json::array();
  state_["simulators"] = Json::array();
  state_["rules"] = Json::array();
  write_wrapper(folder_, "xcrun", SVT_FAKE_XCRUN_BIN);
  save();
}

FakeXcrun::~FakeXcrun() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(folder_, ec);
}

fs::path FakeXcrun::program() const { return folder_ / "xcrun"; }
void FakeXcrun::set_env() const { ::setenv("SVT_XCRUN", program().c_str(), 1); }
void FakeXcrun::save() { write_state(folder_, state_); }

fs::path FakeXcrun::add_device(const std::string& udid, const std::string& name, std::optional<fs::path> container,
                               const std::string& type, const std::string& pairing, bool app_installed) {
  // A container passed in may lie outside folder_, and then it outlives this object, whose
  // destructor removes folder_ alone.
  fs::path where = container.value_or(folder_ / "devices" / udid);
  fs::create_directories(where / "Documents");
  state_["devices"].push_back({{"udid", udid}, {"name", name}, {"type", type}, {"pairing", pairing},
                               {"container", where.string()}, {"app_installed", app_installed}});
  save();
  return where;
}

std::optional<fs::path> FakeXcrun::add_simulator(const std::string& runtime, const std::string& udid,
                                                 const std::string& name, const std::string& state,
                                                 bool app_installed) {
  Json sim = {{"runtime", runtime}, {"udid", udid}, {"name", name}, {"state", state}, {"container", nullptr}};
  std::optional<fs::path> where;
  if (app_installed) {
    where = folder_ / "simulators" / udid / "data";
    fs::create_directories(*where / "Documents");
    sim["container"] = where->string();
  }
  state_["simulators"].push_back(sim);
  save();
  return where;
}

void FakeXcrun::add_rule(ToolRule rule) {
  state_["rules"].push_back(rule_json(rule));
  save();
}

// Without a text the key is erased, which undoes an earlier call for the same tool, and exit_code
// has no effect.
void FakeXcrun::set_list_output(const std::string& tool, std::optional<std::string> text, int exit_code) {
  std::string key = "list_" + tool;
  if (text) state_[key] = {{"text", *text}, {"exit", exit_code}};
  else state_.erase(key);
  save();
}

std::vector<ToolRun> FakeXcrun::runs() { return read_runs(folder_); }

void FakeXcrun::clear_runs() {
  std::error_code ec;
  fs::remove(folder_ / "runs.jsonl", ec);
}

FakeDnsSd::FakeDnsSd() : folder_(fresh_folder("svt_dnssd_")), state_(Json::object()) {
  state_["lookups"] = Json::array();
  state_["rules"] = Json::array();
  write_wrapper(folder_, "dns-sd", SVT_FAKE_DNS_SD_BIN);
  save();
}

FakeDnsSd::~FakeDnsSd() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

fs::path FakeDnsSd::program() const { return folder_ / "dns-sd"; }
void FakeDnsSd::set_env() const { ::setenv("SVT_DNS_SD", program().c_str(), 1); }
void FakeDnsSd::save() { write_state(folder_, state_); }

namespace {
Json lines_json(const std::vector<FakeDnsSd::Line>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back({{"text", l.text}, {"delay_ms", l.delay.count()}});
  return out;
}
}  // namespace

void FakeDnsSd::on_lookup(std::vector<Line> lines, bool keep_running) {
  state_["lookups"].push_back({{"args", {"-L", "Sorvanta", "_sorvanta._tcp", "local."}},
                               {"lines", lines_json(lines)},
                               {"keep_running", keep_running}});
  save();
}

void FakeDnsSd::on_resolve(const std::string& host, std::vector<Line> lines, bool keep_running) {
  state_["lookups"].push_back({{"args", {"-G", "v4", host}}, {"lines", lines_json(lines)}, {"keep_running", keep_running}});
  save();
}

// Pass the host without its trailing dot, which is added here: phone.local is printed as
// phone.local.:7832.
std::vector<FakeDnsSd::Line> FakeDnsSd::service_lines(const std::string& host, std::optional<std::string> txt_ip) {
  std::vector<Line> lines = {
      {"Lookup Sorvanta._sorvanta._tcp.local", {}},
      {"DATE: ---Wed 16 Dec 2026---", {}},
      {"10:41:02.118  ...STARTING...", {}},
      {"10:41:02.305  Sorvanta._sorvanta._tcp.local. can be reached at " + host + ".:7832 (interface 4) Flags: 1", {}},
  };
  if (txt_ip) lines.push_back({" TXTRecord: version=2 ip=" + *txt_ip + " model=iPhone", {}});
  return lines;
}

std::vector<FakeDnsSd::Line> FakeDnsSd::address_lines(const std::string& host, const std::vector<std::string>& addresses) {
  std::vector<Line> lines = {
      {"DATE: ---Wed 16 Dec 2026---", {}},
      {"10:41:02.411  ...STARTING...", {}},
      {"Timestamp     A/R  Flags         IF  Hostname                  Address                                      TTL", {}},
  };
  for (const auto& a : addresses) {
    lines.push_back({"10:41:02.498  Add  40000002       4  " + host + ".       " + a + "                               120", {}});
  }
  return lines;
}

std::vector<ToolRun> FakeDnsSd::runs() { return read_runs(folder_); }

// The file is read again in each round, so runs that start during the wait count too. With no run
// recorded yet this returns true at once, so a caller must first know that its run has started.
bool FakeDnsSd::wait_all_ended(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<long> pids;
    std::ifstream in(folder_ / "runs.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      try {
        Json r = Json::parse(line);
        if (r.contains("pid")) pids.push_back(r["pid"].get<long>());
      } catch (...) {
      }
    }
    bool any_alive = false;
    // A pid that no longer exists has been killed (or has exited) and reaped.
    for (long pid : pids) any_alive = any_alive || ::kill(static_cast<pid_t>(pid), 0) == 0;
    if (!any_alive) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace svt::test
