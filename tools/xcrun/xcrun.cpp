// xcrun for Linux: the runs of Apple's device tools that the program makes, answered over
// libimobiledevice for an iPhone that the system's usbmuxd lists, on the cable or on the
// network.
//
//   xcrun devicectl list devices --json-output -
//       {"result":{"devices":[...]}} on standard output, one entry per phone usbmuxd lists
//       (a phone on the cable and on the network once): hardwareProperties.udid and
//       .deviceType (lockdownd's DeviceClass), deviceProperties.name (DeviceName),
//       connectionProperties.pairingState ("paired" when this computer's pairing opens a
//       session, else "unpaired"). No phone, or no usbmuxd: an empty list, status 0.
//   xcrun devicectl device copy to|from --device <udid> --source <path>
//         --destination <path> --domain-type appDataContainer
//         --domain-identifier com.sorvanta.app
//       One file (copy-to also a folder, recursively) into or out of the app's data
//       container, the container path relative to it; each file is written whole under
//       a temporary name in its folder and then renamed into place. A phone on both is
//       reached over the cable.
//   xcrun simctl list devices booted --json      {"devices":{}}: no Simulator here.
//   xcrun simctl get_app_container ...           status 1, "El simulador de iOS solo
//                                                existe en macOS".
//
// Anything else: status 64 and the usage line. A failure: status 1 and one line on
// standard error. Every phone exchange has a time limit (phone.hpp), every frame from the
// phone a bound (link.hpp, afc.hpp), and the process a memory limit besides.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/xcrun/phone.hpp"

namespace {

constexpr const char* kBundleId = "com.sorvanta.app";
constexpr const char* kUsage =
    "uso: xcrun devicectl list devices --json-output - | xcrun devicectl device copy to|from --device <udid> "
    "--source <ruta> --destination <ruta> --domain-type appDataContainer --domain-identifier com.sorvanta.app | "
    "xcrun simctl list devices booted --json | xcrun simctl get_app_container <simulador> <app> [data]";

using Args = std::vector<std::string>;

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 64;
}

// Ends the run now, with what was printed: threads still waiting on a phone are left.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

struct Entry {
  std::string udid;
  std::string type;
  std::string name;
  bool paired = false;
};

// One phone's entry; nullopt when it does not tell its name.
std::optional<Entry> describe(const std::string& udid) {
  std::unique_ptr<xcrun::Lockdown> lockdown;
  bool paired = false;
  try {
    lockdown = std::make_unique<xcrun::Lockdown>(udid, true);
    paired = true;
  } catch (const xcrun::Failure&) {
  }
  try {
    if (!lockdown) lockdown = std::make_unique<xcrun::Lockdown>(udid, false);
  } catch (const xcrun::Failure&) {
    return std::nullopt;
  }
  auto name = lockdown->value("DeviceName");
  if (!name) return std::nullopt;
  return Entry{udid, lockdown->value("DeviceClass").value_or(""), *name, paired};
}

void print_devices(const std::vector<Entry>& entries) {
  auto devices = nlohmann::json::array();
  for (const auto& e : entries) {
    devices.push_back({{"hardwareProperties", {{"udid", e.udid}, {"deviceType", e.type}}},
                       {"deviceProperties", {{"name", e.name}}},
                       {"connectionProperties", {{"pairingState", e.paired ? "paired" : "unpaired"}}}});
  }
  nlohmann::json doc = {{"result", {{"devices", devices}}}};
  std::printf("%s\n", doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// Each phone is asked on a thread of its own under one time limit, so that a phone that
// does not answer costs the list its entry and nothing more.
int list_devices() {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::optional<std::vector<std::string>>> udids;
    std::map<std::string, std::optional<Entry>> done;
  };
  auto shared = std::make_shared<Shared>();
  auto limit = xcrun::exchange_limit();
  std::thread([shared] {
    auto udids = xcrun::listed_udids();
    std::lock_guard lock(shared->mutex);
    shared->udids = std::move(udids);
    shared->cv.notify_all();
  }).detach();
  std::vector<std::string> udids;
  {
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->udids.has_value(); }) || !*shared->udids) {
      print_devices({});
      finish(0);
    }
    udids = **shared->udids;
  }
  for (const auto& udid : udids) {
    std::thread([shared, udid] {
      auto entry = describe(udid);
      std::lock_guard lock(shared->mutex);
      shared->done[udid] = std::move(entry);
      shared->cv.notify_all();
    }).detach();
  }
  std::vector<Entry> entries;
  {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_for(lock, limit, [&] { return shared->done.size() == udids.size(); });
    for (const auto& udid : udids) {
      auto it = shared->done.find(udid);
      if (it != shared->done.end() && it->second) entries.push_back(*it->second);
    }
  }
  print_devices(entries);
  finish(0);
}

// "--name value" pairs, each name once; nullopt when they are anything else.
std::optional<std::map<std::string, std::string>> options(const Args& args, std::size_t from) {
  static const std::vector<std::string> known = {"--device", "--source", "--destination", "--domain-type",
                                                 "--domain-identifier"};
  std::map<std::string, std::string> out;
  for (std::size_t i = from; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || std::find(known.begin(), known.end(), args[i]) == known.end() ||
        out.count(args[i]) != 0)
      return std::nullopt;
    out[args[i]] = args[i + 1];
  }
  if (out.size() != known.size()) return std::nullopt;
  return out;
}

int copy(bool to_phone, const std::map<std::string, std::string>& opts) {
  const std::string& udid = opts.at("--device");
  const std::string& source = opts.at("--source");
  const std::string& destination = opts.at("--destination");
  if (to_phone) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) throw xcrun::Failure("No se pudo leer " + source + ": " + std::strerror(errno));
  }
  xcrun::normalize_usbmuxd_address();
  xcrun::watch(xcrun::exchange_limit(), xcrun::kNoAnswer);
  auto udids = xcrun::listed_udids();
  if (!udids) throw xcrun::Failure("No se puede hablar con usbmuxd: instala el paquete usbmuxd y conecta el iPhone con el cable");
  if (std::find(udids->begin(), udids->end(), udid) == udids->end())
    throw xcrun::Failure(xcrun::not_connected(udid));
  xcrun::Lockdown lockdown(udid, true);
  xcrun::Container container(lockdown, kBundleId);
  if (to_phone) {
    container.put(source, destination);
  } else {
    container.get(source, destination);
  }
  xcrun::disarm();
  return 0;
}

int run(const Args& args) {
  if (args == Args{"simctl", "list", "devices", "booted", "--json"}) {
    std::printf("{\"devices\":{}}\n");
    return 0;
  }
  if (args.size() >= 2 && args[0] == "simctl" && args[1] == "get_app_container") {
    std::fprintf(stderr, "El simulador de iOS solo existe en macOS\n");
    return 1;
  }
  if (args == Args{"devicectl", "list", "devices", "--json-output", "-"}) {
    xcrun::normalize_usbmuxd_address();
    return list_devices();
  }
  if (args.size() >= 4 && args[0] == "devicectl" && args[1] == "device" && args[2] == "copy" &&
      (args[3] == "to" || args[3] == "from")) {
    auto opts = options(args, 4);
    if (!opts || opts->at("--domain-type") != "appDataContainer" || opts->at("--domain-identifier") != kBundleId)
      return usage();
    return copy(args[3] == "to", *opts);
  }
  return usage();
}

// What the process may hold at most, whatever a phone declares: the frames are bounded
// well below it (64 MiB for one AFC answer), so only a fault of ours reaches it, and then
// as a failed allocation with its line rather than as memory taken from the desktop.
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

void limit_memory() {
#if !defined(__SANITIZE_ADDRESS__)
  // Few allocation arenas: each reserves address space of its own.
  ::mallopt(M_ARENA_MAX, 2);
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kAddressSpace)) {
    limit.rlim_cur = kAddressSpace;
    ::setrlimit(RLIMIT_AS, &limit);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A phone that goes away mid-write must give an error line, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  limit_memory();
  Args args(argv + 1, argv + argc);
  int status;
  try {
    status = run(args);
  } catch (const std::bad_alloc&) {
    xcrun::disarm();
    std::fprintf(stderr, "No hay memoria suficiente para la copia con el iPhone\n");
    status = 1;
  } catch (const std::exception& f) {
    // Stops the watchdog first, so that the run never prints two lines.
    xcrun::disarm();
    std::fprintf(stderr, "%s\n", f.what());
    status = 1;
  }
  finish(status);
}
