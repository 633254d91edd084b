// Stand-in for "xcrun devicectl" and "xcrun simctl" over a local folder (see fake_tools.hpp).
#include <filesystem>
#include <iostream>

#include "tests/support/fake_tool_main.hpp"

namespace fs = std::filesystem;
using namespace svt::test::tool;

namespace {

// Returns whatever end_run gives for the code, so a caller can report and leave in one step with
// "return fail(...)".
int fail(const std::string& text, int code = 1) {
  std::cerr << text << "\n";
  return end_run(code);
}

// The result points into the list, so the list must outlive it; callers therefore keep their copy
// of the array in a named local. The first entry wins when a udid occurs twice, and an entry
// without one is compared as an empty string.
const Json* find(const Json& list, const std::string& udid) {
  for (const auto& e : list) {
    if (e.value("udid", "") == udid) return &e;
  }
  return nullptr;
}

// A container-side path must stay inside the container.
bool inside(const std::string& relative) {
  // An absolute path has to go because joining it to the container with "/" would drop the
  // container altogether.
  if (relative.empty() || relative.front() == '/') return false;
  // Whole components are compared, so "a..b" passes while "a/../b" is refused even though it would
  // end up inside.
  for (const auto& part : fs::path(relative)) {
    if (part == "..") return false;
  }
  return true;
}

int copy_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // With an error code given, exists() also answers false when the path can't be examined, so that
  // case gets the same message.
  if (!fs::exists(from, ec)) return fail("ERROR: The file “" + from.filename().string() + "” couldn’t be opened because there is no such file.");
  // The calls below reuse ec, so a parent folder that couldn't be made shows up as the error of
  // the copy itself.
  fs::create_directories(to.parent_path(), ec);
  if (fs::is_directory(from, ec)) {
    // A folder's contents go into the target itself, not into a subfolder named after the source.
    // Files already there under other names stay.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) return fail("ERROR: " + ec.message());
  std::cout << "Copied 1 file.\n";
  return end_run(0);
}

// args[0] is still the tool's own name, so subcommands are matched from args[1] on.
int devicectl(const Json& state, const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1] == "list" && args[2] == "devices") {
    // An entry in the state replaces the whole listing: its text is printed as it stands, with no
    // newline added, which lets a test supply any output and exit code.
    if (state.contains("list_devicectl")) {
      std::cout << state["list_devicectl"].value("text", "");
      return end_run(state["list_devicectl"].value("exit", 0));
    }
    Json devices = Json::array();
    // Each device needs pairing, name, type and udid, since operator[] on a const value doesn't
    // add a missing key.
    for (const auto& d : state.value("devices", Json::array())) {
      devices.push_back({{"connectionProperties", {{"pairingState", d["pairing"]}, {"transportType", "wired"}}},
                         {"deviceProperties", {{"name", d["name"]}, {"osVersionNumber", "18.1"}}},
                         {"hardwareProperties", {{"deviceType", d["type"]}, {"platform", "iOS"}, {"udid", d["udid"]}}},
                         {"identifier", d["udid"]}});
    }
    std::cout << Json{{"info", {{"outcome", "success"}}}, {"result", {{"devices", devices}}}}.dump(2) << "\n";
    return end_run(0);
  }
  if (args.size() >= 4 && args[1] == "device" && args[2] == "copy" && (args[3] == "to" || args[3] == "from")) {
    const Json devices = state.value("devices", Json::array());
    const Json* device = find(devices, option(args, "--device"));
    if (!device) return fail("ERROR: The specified device was not found. (com.apple.dt.CoreDeviceError error 1000 (0x3E8))");
    // A wrong domain, another bundle identifier and an app marked as not installed all give one
    // error; without app_installed the app counts as installed.
    if (option(args, "--domain-type") != "appDataContainer" || option(args, "--domain-identifier") != "com.sorvanta.app" ||
        !device->value("app_installed", true)) {
      return fail("ERROR: The requested application is not installed on the device.");
    }
    fs::path container = device->value("container", "");
    // Only the container side is checked and joined: with container /tmp/c, destination
    // Documents/a.json is written to /tmp/c/Documents/a.json. The other side is used as given.
    if (args[3] == "to") {
      std::string destination = option(args, "--destination");
      if (!inside(destination)) return fail("ERROR: Invalid destination path: " + destination);
      return copy_path(option(args, "--source"), container / destination);
    }
    std::string source = option(args, "--source");
    if (!inside(source)) return fail("ERROR: Invalid source path: " + source);
    return copy_path(container / source, option(args, "--destination"));
  }
  return fail("Usage: devicectl <subcommand> ...", 64);
}

int simctl(const Json& state, const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1] == "list" && args[2] == "devices") {
    if (state.contains("list_simctl")) {
      std::cout << state["list_simctl"].value("text", "");
      return end_run(state["list_simctl"].value("exit", 0));
    }
    Json runtimes = Json::object();
    for (const auto& s : state.value("simulators", Json::array())) {
      bool booted_only = args.size() >= 4 && args[3] == "booted";
      // Skipping before the group is created keeps a runtime with no booted simulator out of the
      // answer, instead of listing it with an empty array.
      if (booted_only && s.value("state", "") != "Booted") continue;
      std::string runtime = s["runtime"];
      if (!runtimes.contains(runtime)) runtimes[runtime] = Json::array();
      runtimes[runtime].push_back({{"state", s["state"]}, {"isAvailable", true}, {"name", s["name"]}, {"udid", s["udid"]}});
    }
    std::cout << Json{{"devices", runtimes}}.dump(2) << "\n";
    return end_run(0);
  }
  if (args.size() >= 2 && args[1] == "get_app_container") {
    if (args.size() < 4) return fail("Usage: simctl get_app_container <device> <app bundle identifier> [<container>]", 64);
    const Json simulators = state.value("simulators", Json::array());
    const Json* sim = find(simulators, args[2]);
    if (!sim) return fail("Invalid device: " + args[2], 164);
    // A simulator without a state counts as not booted. This check precedes the one for the app,
    // so a shut-down simulator reports its state whatever app is asked for.
    if (sim->value("state", "") != "Booted") return fail("Unable to lookup in current state: " + sim->value("state", ""), 149);
    // A missing container and a null one both mean there is no data container for the app.
    if (args[3] != "com.sorvanta.app" || !sim->contains("container") || (*sim)["container"].is_null()) {
      return fail("An error was encountered processing the command (domain=NSPOSIXErrorDomain, code=2):\n"
                  "Failed to get the data container of " + args[3] + "\nNo such file or directory", 2);
    }
    std::cout << (*sim)["container"].get<std::string>() << "\n";
    return end_run(0);
  }
  return fail("Usage: simctl [--set <path>] [--profiles <path>] <subcommand> ...", 64);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Json state = load_state();
  // The rule is looked up before the tool is chosen, so when there is one, play() decides the
  // result and neither tool function runs.
  if (auto rule = begin_run(state, args)) return play(*rule);
  if (!args.empty() && args[0] == "devicectl") return devicectl(state, args);
  if (!args.empty() && args[0] == "simctl") return simctl(state, args);
  return fail("xcrun: error: unable to find utility \"" + (args.empty() ? std::string() : args[0]) + "\", not a developer tool or in PATH", 72);
}
