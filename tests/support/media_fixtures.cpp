/*
 * Builds the inputs that import tests need: audio files generated by running ffmpeg, plain text
 * files, shell scripts and temporary environment values. Both audio makers assemble an argument
 * list, hand it to run_tool and turn a failed run into an exception. Scripts go through write_text
 * first and are then marked executable.
 */
#include "tests/support/media_fixtures.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace svt::test {

tl::expected<platform::ProcessResult, std::string> run_tool(std::string program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return platform::run_process(spec);
}

void make_audio(const fs::path& path, const AudioSpec& spec) {
  std::string ext = path.extension().string();
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "anoisesrc=d=" + std::to_string(spec.seconds) + ":c=pink:r=22050:a=0.5"};
  // Explicit maps replace ffmpeg's automatic stream choice, so the noise and the picture must both
  // be named. One frame is enough for an attached picture.
  if (spec.cover) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=red:s=64x48:d=1", "-map", "0:a", "-map", "1:v",
                             "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic"});
  }
  if (ext == ".mp3") args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3"});
  if (ext == ".ogg") args.insert(args.end(), {"-c:a", "libvorbis"});
  for (const auto& [k, v] : spec.tags) args.insert(args.end(), {"-metadata", k + "=" + v});
  // The output path goes last because ffmpeg applies the options before it to that file.
  args.push_back(path.string());
  auto ran = run_tool("ffmpeg", args);
  // An empty result means the run itself failed and has its own error text; otherwise ffmpeg's
  // standard error explains the failure.
  if (!ran || !ran->success()) throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + (ran ? ran->err : ran.error()));
}

void make_audio_with(const fs::path& path, const std::vector<std::string>& output_args) {
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=1:c=pink:r=22050:a=0.5"};
  args.insert(args.end(), output_args.begin(), output_args.end());
  args.push_back(path.string());
  auto ran = run_tool("ffmpeg", args);
  if (!ran || !ran->success()) throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + (ran ? ran->err : ran.error()));
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, with no exception.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied because setenv may invalidate the pointer from getenv. An unset
  // variable leaves old_ empty, so the destructor removes the variable, while one set to "" is put
  // back as "".
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace svt::test
