/*
 * Hands out one spdlog logger per module name, made at the first request and kept for later ones.
 * The first call to get builds the registry, which reads SVT_LOG once and settles the level and
 * the sink its loggers share, so a later change of the variable has no effect.
 */
#include "platform/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/env.hpp"

namespace svt::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink;  // null when SVT_LOG is unset
  spdlog::level::level_enum level = spdlog::level::off;

  Registry() {
    auto wanted = platform::env_text("SVT_LOG");
    if (!wanted) return;
    level = spdlog::level::from_str(*wanted);
    // from_str also answers off for a name it doesn't know, so a misspelt level leaves the sink
    // null.
    if (level == spdlog::level::off) return;
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v",
                                                                    spdlog::pattern_time_type::utc));
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  Registry& r = registry();
  // Held across lookup and insertion, so two threads asking for a new module get the same logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> logger;
  if (r.sink) {
    logger = std::make_shared<spdlog::logger>(std::string(module), r.sink);
  } else {
    logger = std::make_shared<spdlog::logger>(std::string(module));
  }
  logger->set_level(r.level);
  r.loggers.emplace(std::string(module), logger);
  return logger;
}

}  // namespace svt::log
