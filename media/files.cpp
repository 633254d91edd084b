/*
 * Describes tool processes and runs them under a time limit. The limit comes from an atomic that
 * tests can set, or else from the built-in constant, and a run stopped by it is logged.
 */
#include "media/files.hpp"

#include <algorithm>
#include <atomic>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace svt::media {

platform::ProcessSpec command(std::string program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

namespace {

// 0: kToolRunLimit.
std::atomic<long long> tool_run_limit_ms{0};

}  // namespace

void set_tool_run_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  // At least 1, because 0 means no override: a limit of 0 ms is stored as 1 ms.
  tool_run_limit_ms.store(limit ? std::max<long long>(1, limit->count()) : 0);
}

std::chrono::milliseconds tool_run_limit() {
  long long ms = tool_run_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kToolRunLimit);
}

tl::expected<platform::ProcessResult, std::string> run_tool_within_limit(platform::ProcessSpec spec) {
  // Replaces any deadline the caller had put in the spec.
  spec.deadline = tool_run_limit();
  auto ran = platform::run_process(spec);
  // A run that was stopped is still returned as a result and not as an error, so callers must look
  // at its status.
  if (ran && ran->timed_out) {
    std::string args;
    for (const auto& a : spec.args) args += " " + a;
    svt::log::get("media::tools")
        ->warn("Stopped {} after {} ms without an end:{}", utf8_lossy(spec.program), spec.deadline->count(),
               utf8_lossy(args));
  }
  return ran;
}

}  // namespace svt::media
