#include "shell/build_info.hpp"

#include "svt_build_info.hpp"

namespace svt::shell {

BuildInfo parse_build_info(const std::string& text) {
  auto doc = parse_json(text);
  // Only an object by key: the build writes one, and nothing else is a build stamp.
  if (doc && doc->is_object()) {
    if (auto info = from_json<BuildInfo>(*doc)) return *info;
  }
  return BuildInfo{"unknown", "unknown", "unknown", false};
}

BuildInfo get_build_info() {
  static const BuildInfo info = parse_build_info(SVT_BUILD_INFO_JSON);
  return info;
}

}  // namespace svt::shell
