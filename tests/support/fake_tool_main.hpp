/*
 * Lets a short-lived process answer from rules kept on disk. begin_run logs the arguments and
 * picks the first rule that fits, then play prints that rule's output and logs the exit through
 * end_run. The log is the memory shared between runs, which is how a rule can apply to just its
 * nth matching run.
 */
#pragma once
// Shared by the tool stand-ins' programs: the state folder (SVT_FAKE_STATE, set by the
// wrapper script), the record of runs, and the scripted rules.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace svt::test::tool {

using Json = nlohmann::ordered_json;

inline std::string state_dir() {
  const char* d = std::getenv("SVT_FAKE_STATE");
  return d ? d : ".";
}

// A missing or malformed file gives an empty object, which means no rules.
inline Json load_state() {
  std::ifstream in(state_dir() + "/state.json");
  if (!in) return Json::object();
  try {
    return Json::parse(in);
  } catch (...) {
    return Json::object();
  }
}

// Appending each line with a single write keeps runs that overlap from writing over each other's
// records.
inline void append_record(const Json& record) {
  std::string line = record.dump() + "\n";
  int fd = ::open((state_dir() + "/runs.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

inline std::vector<Json> records() {
  std::vector<Json> out;
  std::ifstream in(state_dir() + "/runs.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(Json::parse(line));
    } catch (...) {
    }
  }
  return out;
}

inline std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

// Each "match" word must equal a whole argument, in whatever order; a rule without the list fits
// every run. "source_name" is compared with the end of --source, so "b.wav" fits "/tmp/b.wav".
inline bool rule_matches(const Json& rule, const std::vector<std::string>& args) {
  for (const auto& m : rule.value("match", Json::array())) {
    bool found = false;
    for (const auto& a : args) found = found || a == m.get<std::string>();
    if (!found) return false;
  }
  if (rule.contains("source_name")) {
    std::string source = option(args, "--source");
    std::string tail = rule["source_name"].get<std::string>();
    if (source.size() < tail.size() || source.compare(source.size() - tail.size(), tail.size(), tail) != 0) return false;
  }
  return true;
}

// Records this run and answers the rule that applies to it, if any.
inline std::optional<Json> begin_run(const Json& state, const std::vector<std::string>& args) {
  // Logged before the rules are tried, so the count below includes this run and "nth" starts at 1.
  append_record(Json{{"pid", ::getpid()}, {"args", args}});
  for (const auto& rule : state.value("rules", Json::array())) {
    if (!rule_matches(rule, args)) continue;
    if (rule.contains("nth")) {
      int seen = 0;
      for (const auto& r : records()) {
        // Lines written by end_run carry no arguments and are not counted as runs.
        if (!r.contains("args")) continue;
        if (rule_matches(rule, r["args"].get<std::vector<std::string>>())) ++seen;
      }
      if (seen != rule["nth"].get<int>()) continue;
    }
    return rule;
  }
  return std::nullopt;
}

inline int end_run(int code) {
  append_record(Json{{"end", ::getpid()}, {"exit", code}});
  return code;
}

// Plays a rule: waits, prints, exits with its status.
inline int play(const Json& rule) {
  std::this_thread::sleep_for(std::chrono::milliseconds(rule.value("delay_ms", 0)));
  std::string out = rule.value("out", ""), err = rule.value("err", "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // A rule that names no exit status counts as a failure, with status 1.
  return end_run(rule.value("exit", 1));
}

}  // namespace svt::test::tool
