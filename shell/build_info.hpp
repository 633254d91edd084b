#pragma once
// The build information fixed into the program when it was built.
#include <string>

#include "shell/record.hpp"

namespace svt::shell {

struct BuildInfo {
  std::string version;
  std::string build_hash;
  std::string timestamp;
  bool git_dirty = false;
  static constexpr const char* record_name = "BuildInfo";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("version", &BuildInfo::version), field("buildHash", &BuildInfo::build_hash),
      field("timestamp", &BuildInfo::timestamp), field("gitDirty", &BuildInfo::git_dirty));
};

// Reads a build information text; any defect gives "unknown" three times and false.
BuildInfo parse_build_info(const std::string& text);
BuildInfo get_build_info();

}  // namespace svt::shell
