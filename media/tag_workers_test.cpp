// The tag-reader workers against ffprobe itself, and the fast plain import against the
// one-file-after-another ffprobe import.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "media/files.hpp"
#include "media/identity.hpp"
#include "media/import.hpp"
#include "media/scan.hpp"
#include "media/tag_workers.hpp"
#include "platform/json_reader.hpp"
#include "shell/custom_paths.hpp"
#include "shell/tools.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace svt::media {
namespace {

// A library's worth of formats and texts: tags in the format and in the stream, keys in
// every case, text that JSON must escape, text that is not UTF-8, damaged and non-audio
// files.
void make_corpus(const fs::path& dir) {
  fs::create_directories(dir / "sub");
  test::make_audio_with(dir / "id3v23.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=Tres",
                                 "-metadata", "artist=Uno", "-metadata", "album=Dos"});
  test::make_audio_with(dir / "id3v24.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "4", "-metadata",
                                 "title=Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5", "-metadata", "album_artist=AA"});
  test::make_audio_with(dir / "id3v1.mp3", {"-c:a", "libmp3lame", "-write_id3v1", "1", "-id3v2_version", "0", "-metadata",
                                "title=Caf\xC3\xA9 del Mar", "-metadata", "artist=Jos\xC3\xA9"});
  test::make_audio_with(dir / "mixed.flac", {"-metadata", "Title=Mixed", "-metadata", "ARTIST=Upper", "-metadata", "Album=Al"});
  test::make_audio_with(dir / "vorbis.ogg", {"-c:a", "libvorbis", "-metadata", "title=Quote \" back \\ slash / tab\tnl\nend",
                                 "-metadata", "artist=\x01\x1f ctl"});
  test::make_audio_with(dir / "latin1.ogg", {"-c:a", "libvorbis", "-metadata", "title=Caf\xE9 \xE9\xE9 \xF0\x9F\x98 \xED\xA0\x80",
                                 "-metadata", "ALBUM=\xC0\xAF\xFF"});
  test::make_audio_with(dir / "opus.opus", {"-c:a", "libopus", "-metadata", "title=Opus", "-metadata", "artist=Op"});
  test::make_audio_with(dir / "aac.m4a", {"-c:a", "aac", "-metadata", "title=M4A", "-metadata", "album=Box"});
  test::make_audio_with(dir / "raw.aac", {"-c:a", "aac", "-f", "adts"});
  test::make_audio_with(dir / "info.wav", {"-metadata", "title=Wave", "-metadata", "artist=W"});
  test::make_audio_with(dir / "sub" / "aiff.aiff", {"-metadata", "title=Aiff"});
  test::make_audio_with(dir / "sub" / "-dash:colon.flac", {"-metadata", "title=" + std::string(3000, 'L')});
  // Damaged: cut short, and overwritten in the middle.
  test::make_audio_with(dir / "whole.flac", {"-metadata", "title=Cut"});
  std::string bytes = test::read_text(dir / "whole.flac");
  fs::remove(dir / "whole.flac");
  test::write_text(dir / "cut.flac", bytes.substr(0, bytes.size() / 3));
  std::string mp3 = test::read_text(dir / "id3v23.mp3");
  for (std::size_t i = mp3.size() / 4; i < mp3.size() / 2; i += 7) mp3[i] = static_cast<char>(i * 131);
  test::write_text(dir / "garbled.mp3", mp3);
  // A decoder that does not open (ALAC without its configuration): ffprobe stops short.
  test::make_audio_with(dir / "whole.m4a", {"-c:a", "alac", "-metadata", "title=No cookie"});
  std::string alac = test::read_text(dir / "whole.m4a");
  fs::remove(dir / "whole.m4a");
  auto cookie = alac.find("alac", alac.find("alac") + 4);
  ASSERT_NE(cookie, std::string::npos);
  alac.replace(cookie, 4, "xxxx");
  test::write_text(dir / "no_cookie.m4a", alac);
  test::write_text(dir / "notes.mp3", "not audio at all\n");
  test::write_text(dir / "empty.wav", "");
}

// ffprobe's own answer, and the worker's, for the members a reader reads, each present
// only where the answer has it: the streams (each with its tags, if any) and the format's
// duration and tags; null when the answer is no JSON at all. Bytes past ASCII (found only
// inside texts) become escapes first, each byte its own, so that texts that are not UTF-8
// are compared byte for byte too.
Json probed_members(const std::string& text) {
  std::string escaped;
  for (unsigned char c : text) {
    if (c < 0x80) {
      escaped += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      escaped += buf;
    }
  }
  auto parsed = parse_json(escaped);
  if (!parsed || !parsed->is_object()) return Json();
  Json& v = *parsed;
  Json out = Json::object();
  if (v.contains("streams") && v["streams"].is_array()) {
    out["streams"] = Json::array();
    for (const Json& stream : v["streams"]) {
      Json kept = Json::object();
      if (stream.contains("tags")) kept["tags"] = stream["tags"];
      out["streams"].push_back(kept);
    }
  }
  if (v.contains("format") && v["format"].is_object()) {
    out["format"] = Json::object();
    for (const char* key : {"duration", "tags"})
      if (v["format"].contains(key)) out["format"][key] = v["format"][key];
  }
  return out;
}

class TagWorkerTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_media}};
  void TearDown() override { shell::set_custom_ffprobe_path(std::nullopt); }
};

TEST_F(TagWorkerTest, AnswersAsFfprobeDoesOnAMixedCorpus) {
  fs::path dir = tmp.path() / "lib";
  make_corpus(dir);
  auto reader = shell::companion_tag_reader();
  ASSERT_TRUE(reader) << "the tag reader is staged beside the companion ffprobe";
  auto ffprobe = shell::active_ffprobe_path().value();

  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) paths.push_back(e.path().string());
  int with_tags = 0;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::vector<std::string> args(kProbeArgs.begin(), kProbeArgs.end());
    args.push_back(path);
    auto theirs = test::run_tool(ffprobe, args);
    ASSERT_TRUE(theirs);
    auto ours = read_with_tag_worker(*reader, path, kToolRunLimit);
    ASSERT_TRUE(ours);
    Json members = probed_members(theirs->out);
    EXPECT_FALSE(ours->playlist_or_stream);
    EXPECT_EQ(probed_members(ours->json).dump(), members.dump());
    with_tags += members.dump().find("\"tags\"") != std::string::npos;
    AudioTags a = read_audio_tags(path), b = read_audio_tags_with_ffprobe(path);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.artist, b.artist);
    EXPECT_EQ(a.album, b.album);
    EXPECT_EQ(a.duration, b.duration);
  }

  EXPECT_GE(with_tags, 12) << "the corpus reaches the tag texts";

  auto serial = import_audio_folder_blocking(dir.string(), {.parallel = false, .tag_workers = false, .memo = false});
  auto fast = import_audio_folder_blocking(dir.string());
  ASSERT_TRUE(serial) << serial.error();
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(to_json(*fast).dump(), to_json(*serial).dump());
  EXPECT_EQ(fast->size(), paths.size());
  auto page = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->dump(), to_json(import_paths(paths, {false, false, false}).value()).dump());
}

// Files that hold less than a whole recording, in every format the import takes: empty,
// a header without any audio, the header cut short, and the first half of a recording.
TEST_F(TagWorkerTest, OddFilesOfEveryExtensionAnswerAsFfprobeDoes) {
  struct Format {
    const char* extension;
    std::vector<std::string> args;
  };
  const Format formats[] = {
      {"mp3", {"-c:a", "libmp3lame"}}, {"m4a", {"-c:a", "aac"}},       {"aac", {"-c:a", "aac", "-f", "adts"}},
      {"wav", {}},                     {"ogg", {"-c:a", "libvorbis"}}, {"flac", {}},
      {"aiff", {}},                    {"opus", {"-c:a", "libopus"}},
  };
  auto reader = shell::companion_tag_reader().value();
  auto ffprobe = shell::active_ffprobe_path().value();
  int without_duration = 0, stream_without_tags = 0;
  for (const Format& f : formats) {
    const std::string ext = f.extension;
    ASSERT_TRUE(is_audio_extension(ext)) << ext;
    std::vector<std::string> tagged = f.args;
    tagged.insert(tagged.end(), {"-metadata", "title=Odd " + ext});
    fs::path whole = tmp.path() / ("whole." + ext), header = tmp.path() / ("header." + ext);
    test::make_audio_with(whole, tagged);
    tagged.insert(tagged.end(), {"-frames:a", "0"});
    test::make_audio_with(header, tagged);
    const std::string bytes = test::read_text(whole);
    test::write_text(tmp.path() / ("empty." + ext), "");
    test::write_text(tmp.path() / ("header_cut." + ext), bytes.substr(0, 40));
    test::write_text(tmp.path() / ("half." + ext), bytes.substr(0, bytes.size() / 2));
    fs::remove(whole);
    for (const char* name : {"empty", "header", "header_cut", "half"}) {
      const std::string path = (tmp.path() / (std::string(name) + "." + ext)).string();
      SCOPED_TRACE(path);
      std::vector<std::string> args(kProbeArgs.begin(), kProbeArgs.end());
      args.push_back(path);
      auto theirs = test::run_tool(ffprobe, args);
      ASSERT_TRUE(theirs);
      auto ours = read_with_tag_worker(reader, path, kToolRunLimit);
      ASSERT_TRUE(ours);
      Json members = probed_members(theirs->out);
      EXPECT_FALSE(ours->playlist_or_stream);
      EXPECT_EQ(probed_members(ours->json).dump(), members.dump());
      if (members.is_object() && members.contains("format")) without_duration += !members["format"].contains("duration");
      if (members.is_object() && members.contains("streams"))
        for (const Json& stream : members["streams"]) stream_without_tags += !stream.contains("tags");
      AudioTags a = read_audio_tags(path), b = read_audio_tags_with_ffprobe(path);
      EXPECT_EQ(a.title, b.title);
      EXPECT_EQ(a.artist, b.artist);
      EXPECT_EQ(a.album, b.album);
      EXPECT_EQ(a.duration, b.duration);
      EXPECT_GE(a.duration, 0);
    }
  }
  // The table reaches the members that ffprobe leaves out.
  EXPECT_GE(without_duration, 1);
  EXPECT_GE(stream_without_tags, 1);
}

TEST_F(TagWorkerTest, FirstFailureInOrderIsTheAnswer) {
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back((tmp.path() / ("f" + std::to_string(i) + ".wav")).string());
    test::write_text(paths.back(), "x" + std::to_string(i));
  }
  fs::create_directory(tmp.path() / "folder.mp3");
  fs::path unreadable = tmp.path() / "locked.mp3";
  test::write_text(unreadable, "x");
  ::chmod(unreadable.c_str(), 0);
  paths[12] = (tmp.path() / "folder.mp3").string();
  paths[14] = (tmp.path() / "missing.mp3").string();
  const bool root = ::geteuid() == 0;
  if (!root) paths[8] = unreadable.string();
  std::string expected = root ? paths[12] + " is not a file" : "Permission denied (os error 13)";
  for (ImportWay way : {ImportWay{}, ImportWay{false, false, false}}) {
    auto r = import_paths(paths, way);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
}

// The worker's pids that are not idle: the one busy on a file.
std::vector<pid_t> busy_workers() {
  std::set<pid_t> idle;
  for (pid_t p : idle_tag_worker_pids()) idle.insert(p);
  std::vector<pid_t> busy;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    pid_t pid;
    while (f >> pid) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      if (!idle.count(pid) && fs::path(argv0).filename() == "tag-reader") busy.push_back(pid);
    }
  }
  return busy;
}

// A SIGKILL lands some time after kill() returns; until the process has ended, a request
// written to it would be taken in and lost, which no program of ours does.
void kill_and_wait_ended(pid_t pid) {
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(2ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
  }
}

TEST_F(TagWorkerTest, AHangOrACrashCostsOneFile) {
  auto reader = shell::companion_tag_reader().value();
  fs::path good = tmp.path() / "good.flac";
  test::make_audio(good, {.seconds = 1, .tags = {{"title", "Good"}}});
  fs::path fifo = tmp.path() / "never.flac";  // opening it waits for a writer that never comes
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  set_tool_run_limit_for_tests(500ms);
  auto t0 = std::chrono::steady_clock::now();
  AudioTags hung = read_audio_tags(fifo.string());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  set_tool_run_limit_for_tests(std::nullopt);
  EXPECT_EQ(hung.title, "never");
  EXPECT_EQ(hung.artist, "Unknown artist");
  EXPECT_TRUE(busy_workers().empty()) << "the hung worker is killed and reaped";
  EXPECT_EQ(read_audio_tags(good.string()).title, "Good");

  // A worker that dies on a file.
  auto pending = std::async(std::launch::async, [&] { return read_with_tag_worker(reader, fifo.string(), 30s); });
  std::vector<pid_t> busy;
  for (int i = 0; i < 200 && busy.empty(); ++i, std::this_thread::sleep_for(10ms)) busy = busy_workers();
  ASSERT_EQ(busy.size(), 1u);
  t0 = std::chrono::steady_clock::now();
  ::kill(busy[0], SIGSEGV);
  EXPECT_FALSE(pending.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Idle workers killed behind the pool's back are replaced.
  for (pid_t p : idle_tag_worker_pids()) kill_and_wait_ended(p);
  AudioTags tags = read_audio_tags(good.string());
  EXPECT_EQ(tags.title, "Good");
  EXPECT_GT(tags.duration, 0.5);
}

TEST_F(TagWorkerTest, CustomFfprobeRunsAsAProcess) {
  fs::path a = tmp.path() / "Some_Title.ogg";
  test::make_audio(a, {.seconds = 1, .tags = {{"title", "Real"}}});
  fs::path fake = tmp.path() / "ffprobe";
  test::write_script(fake, "echo '{\"format\":{\"tags\":{\"title\":\"From custom\"}}}'");
  shell::set_custom_ffprobe_path(fake.string());
  EXPECT_FALSE(shell::companion_tag_reader());
  EXPECT_EQ(read_audio_tags(a.string()).title, "From custom");
  auto r = app.invoke("import_audio_files", {{"paths", {a.string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["title"], "From custom");
}

// An unchanged file is neither hashed nor read again; a changed one is.
TEST_F(TagWorkerTest, UnchangedFilesAreReadOnce) {
  fs::path a = tmp.path() / "a.flac", b = tmp.path() / "b.flac";
  test::make_audio(a, {.seconds = 1, .tags = {{"title", "A"}}});
  test::make_audio(b, {.seconds = 1, .tags = {{"title", "B"}}});
  fs::path log = tmp.path() / "calls";
  fs::path counting = tmp.path() / "ffprobe";
  test::write_script(counting, "echo x >> '" + log.string() + "'\nexec ffprobe \"$@\"");
  shell::set_custom_ffprobe_path(counting.string());
  auto calls = [&] {
    std::string text = fs::exists(log) ? test::read_text(log) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  std::this_thread::sleep_for(2100ms);  // files changed within the last two seconds are never kept
  std::vector<std::string> paths = {a.string(), b.string()};
  auto first = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(calls(), 2);
  auto again = app.invoke("import_audio_folder", {{"folderPath", tmp.path().string()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(again->dump(), first->dump());

  // The same size, new content: read again (and, being fresh, not kept).
  std::string bytes = test::read_text(a);
  bytes[bytes.size() - 1] ^= 1;
  test::write_text(a, bytes);
  auto changed = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ((*changed)[0]["sha256"], sha256_file(a.string()).value());
  EXPECT_NE((*changed)[0]["sha256"], (*first)[0]["sha256"]);
  EXPECT_EQ((*changed)[1].dump(), (*first)[1].dump());
  ASSERT_TRUE(app.invoke("import_audio_files", {{"paths", paths}}));
  EXPECT_EQ(calls(), 4);

  // Another reader in force reads again.
  shell::set_custom_ffprobe_path(std::nullopt);
  auto companion = app.invoke("import_audio_files", {{"paths", {b.string()}}});
  ASSERT_TRUE(companion);
  EXPECT_EQ(calls(), 4);
  EXPECT_EQ((*companion)[0].dump(), (*first)[1].dump());
}

// The memo holds what fits in its bytes (lowered here to 64 KiB, so that answers over
// 4 KiB are too large for it): a file whose answer is too large is read again at every
// import, and past the bound the oldest answers make way, their files read again.
TEST_F(TagWorkerTest, TheMemoIsBoundedByBytes) {
  struct Restore {
    ~Restore() { set_import_memo_budget_for_tests(std::nullopt); }
  } restore;
  set_import_memo_budget_for_tests(64 * 1024);
  fs::path log = tmp.path() / "reads";
  fs::path echoing = tmp.path() / "ffprobe";  // the title is the file's content
  test::write_script(echoing, "for a; do f=$a; done\necho \"$f\" >> '" + log.string() +
                                  "'\nprintf '{\"format\":{\"tags\":{\"title\":\"%s\"}}}' \"$(cat \"$f\")\"");
  shell::set_custom_ffprobe_path(echoing.string());
  auto reads = [&] {
    std::map<std::string, int> n;
    std::string text = fs::exists(log) ? test::read_text(log) : "";
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      ++n[text.substr(at, nl - at)];
    fs::remove(log);
    return n;
  };
  auto files = [&](const std::string& prefix, int count, std::size_t title_bytes) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back((tmp.path() / (prefix + std::to_string(i) + ".mp3")).string());
      std::string title(title_bytes, 'T');
      title.replace(0, std::to_string(i).size(), std::to_string(i));
      test::write_text(paths.back(), title);
    }
    return paths;
  };
  const auto big = files("big", 1, 8000), small = files("small", 40, 10), large = files("large", 40, 3000);
  std::this_thread::sleep_for(2100ms);  // files changed within the last two seconds are never kept

  std::vector<std::string> both = {small[0], big[0]};
  for (int round = 0; round < 3; ++round) {
    auto r = app.invoke("import_audio_files", {{"paths", both}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[1]["title"].get<std::string>().size(), 8000u);
    EXPECT_EQ(reads(), (round == 0 ? std::map<std::string, int>{{small[0], 1}, {big[0], 1}}
                                   : std::map<std::string, int>{{big[0], 1}}));
  }

  // Forty small answers fit; forty of about 3 KiB do not, so at least the 19 that cannot
  // be among the 21 that fit at most are read again.
  for (const auto* group : {&small, &large}) {
    ASSERT_TRUE(app.invoke("import_audio_files", {{"paths", *group}}));
    reads();
    auto again = app.invoke("import_audio_files", {{"paths", *group}});
    ASSERT_TRUE(again) << again.error();
    std::size_t read_again = 0;
    for (const auto& [path, n] : reads())
      if (std::find(group->begin(), group->end(), path) != group->end()) read_again += n;
    if (group == &small) EXPECT_EQ(read_again, 0u);
    else EXPECT_GE(read_again, 40u - 64u * 1024u / 3000u);
  }
}

}  // namespace
}  // namespace svt::media
