#pragma once
// The fingerprint tool and the legacy fingerprint map. The system runs its own copy of
// fpcalc in "tools" of the application-data directory, put there from the shipped copy
// (at start-up and whenever it is missing) or by downloading the release archive.
//
// Threads: `install_bundled_fpcalc` and `find_fpcalc` are safe from any thread at once
// (start-up installer, command thread, batch workers): the copy is made under one
// process-wide lock, under a work name, and renamed into place, so no caller can run a
// half-copied tool. The commands' work functions run on the command thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::media {

struct FpcalcStatus {
  bool available = false;
  std::optional<std::string> path;
  bool bundled = false;
  static constexpr const char* record_name = "FpcalcStatus";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields =
      std::make_tuple(svt::field("available", &FpcalcStatus::available), svt::field("path", &FpcalcStatus::path),
                      svt::field("bundled", &FpcalcStatus::bundled));
};

struct AudioFingerprint {
  std::string fingerprint;
  std::uint32_t duration = 0;
  static constexpr const char* record_name = "AudioFingerprint";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(svt::field("fingerprint", &AudioFingerprint::fingerprint),
                                                 svt::field("duration", &AudioFingerprint::duration));
};

// The release archive's address and expected SHA-256 (settings; the environment wins).
std::string fpcalc_archive_url();
std::string fpcalc_archive_sha256();

std::optional<std::filesystem::path> fpcalc_cache_path(shell::App& app);
std::optional<std::filesystem::path> install_bundled_fpcalc(shell::App& app);
std::optional<std::filesystem::path> find_fpcalc(shell::App& app);

// Seconds as fpcalc prints them, as a whole count: fraction dropped, saturated to u32.
std::uint32_t saturating_seconds(double seconds);
// The tool's run counts as a success on status 0, and on status 3 when the answer is
// complete (a numeric duration and a non-empty fingerprint): fpcalc 1.5.1 with FFmpeg 5
// reports the end of the file as a decoding error after printing a valid fingerprint.
bool fpcalc_succeeded(int exit_code, bool exited, const std::string& out);

FpcalcStatus get_fpcalc_status(shell::App& app);
tl::expected<std::string, std::string> download_fpcalc(shell::App& app);
tl::expected<AudioFingerprint, std::string> generate_fingerprint(shell::App& app, const std::string& source_path);
tl::expected<std::map<std::string, std::string>, std::string> load_fingerprints(shell::App& app);
tl::expected<void, std::string> save_fingerprints(shell::App& app, const std::map<std::string, std::string>& map);

}  // namespace svt::media
