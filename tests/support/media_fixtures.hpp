#pragma once
// Audio fixtures made at test time with ffmpeg's lavfi sources (pink noise, so fpcalc
// has something to fingerprint), and small helpers for the import tests.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace svt::test {

struct AudioSpec {
  double seconds = 4;
  std::map<std::string, std::string> tags;
  bool cover = false;  // an attached 64x48 picture (mp3, flac)
};

// Writes an audio file whose format follows the extension; throws on failure.
void make_audio(const std::filesystem::path& path, const AudioSpec& spec = {});
// One second of pink noise written with the given ffmpeg output arguments (codec,
// metadata, ...), for files that AudioSpec cannot describe; throws on failure.
void make_audio_with(const std::filesystem::path& path, const std::vector<std::string>& output_args);

// Runs a program to its end (no shell).
tl::expected<platform::ProcessResult, std::string> run_tool(std::string program, std::vector<std::string> args);

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
// An executable shell script (a fake tool).
void write_script(const std::filesystem::path& path, const std::string& body);

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace svt::test
