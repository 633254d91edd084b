#pragma once
// Opus in CAF: ffmpeg decodes the source to a 48 kHz 16-bit WAV beside the output, then
// `afconvert` encodes it. Both steps are tracked (a cancel reaches either). The result
// carries no tags and no cover. Blocking-pool work.
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace svt::convert {

tl::expected<void, std::string> convert_to_opus_caf(const std::string& source_path, const std::string& output_path,
                                                    std::uint16_t bitrate_kbps, const std::string& output_dir,
                                                    const std::string& track_id);

// A failed run's error output, decoded and trimmed, or `fallback` when nothing is left.
std::string failure_text(const std::string& err, const char* fallback);

}  // namespace svt::convert
