#include "convert/tracked.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "media/files.hpp"

namespace svt::convert {
namespace {

std::mutex& pids_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::uint32_t>& pids() {
  static std::vector<std::uint32_t> list;
  return list;
}

// A cancel holds this shared while it signals its copy of the list; a finished child is
// reaped only after taking it exclusively. A pid in a cancel's copy therefore still names
// our (ended, unreaped) child while that cancel runs, never a process that reused it.
std::shared_mutex& reap_gate() {
  static std::shared_mutex m;
  return m;
}

}  // namespace

tl::expected<platform::ProcessResult, std::string> run_tracked(platform::ProcessSpec spec) {
  spec.inherit_output = false;
  spec.on_start = [](pid_t pid) {
    std::lock_guard lock(pids_mutex());
    pids().push_back(static_cast<std::uint32_t>(pid));
  };
  spec.on_exit = [](pid_t pid) {
    {
      std::lock_guard lock(pids_mutex());
      auto& list = pids();
      list.erase(std::remove(list.begin(), list.end(), static_cast<std::uint32_t>(pid)), list.end());
    }
    std::unique_lock gate(reap_gate());
  };
  return platform::run_process(spec);
}

void cancel_conversion() {
  std::shared_lock gate(reap_gate());
  std::vector<std::uint32_t> copy = active_conversion_pids();
  for (std::uint32_t pid : copy) {
    platform::ProcessSpec kill = media::command("kill", {"-TERM", std::to_string(pid)});
    kill.inherit_output = true;
    (void)platform::run_process(kill);
  }
}

std::vector<std::uint32_t> active_conversion_pids() {
  std::lock_guard lock(pids_mutex());
  return pids();
}

}  // namespace svt::convert
