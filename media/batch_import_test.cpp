// The parallel batch import: order, failures, fingerprints, events and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "media/batch_import.hpp"
#include "media/covers.hpp"
#include "media/files.hpp"
#include "media/identity.hpp"
#include "media/import.hpp"
#include "media/tag_workers.hpp"
#include "platform/runtime.hpp"
#include "shell/custom_paths.hpp"
#include "shell/tools.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// Sorted because the workers may send their events out of order. With the name of the start event
// it gives one 0 for each batch begun.
std::vector<std::uint64_t> progress_counts(test::AppFixture& app, const char* name = "import-progress") {
  std::vector<std::uint64_t> out;
  for (const auto& e : app.host().events())
    if (e.name == name) out.push_back(e.payload["current"]);
  std::sort(out.begin(), out.end());
  return out;
}

// Puts a shell script in fpcalc's place among the app's tools. It is written under another name
// and then renamed over the old one, so a lookup finds either the old tool or the whole new one.
void fake_fpcalc(test::AppFixture& app, const std::string& body) {
  (void)app.invoke("get_fpcalc_status");  // any start-up installation has settled
  fs::create_directories(app.data_dir() / "tools");
  fs::path work = app.data_dir() / "tools" / "fpcalc.new";
  test::write_script(work, body);
  fs::rename(work, app.data_dir() / "tools" / "fpcalc");
}

class BatchTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_media}};
  // The tool settings a test changes are put back, whichever way it ends.
  void TearDown() override {
    set_tool_run_limit_for_tests(std::nullopt);
    shell::set_custom_ffprobe_path(std::nullopt);
    shell::set_custom_ffmpeg_path(std::nullopt);
  }

  // Small stand-ins: the batch only needs regular files for its bookkeeping paths.
  std::vector<std::string> plain_files(int n, const std::string& prefix = "f") {
    // The index goes into the text as well as the name, so each file has its own digest and
    // therefore its own id. A second call with the same prefix writes the same paths again.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      fs::path p = tmp.path() / (prefix + std::to_string(i) + ".mp3");
      test::write_text(p, "content " + std::to_string(i));
      out.push_back(p.string());
    }
    return out;
  }
};

TEST_F(BatchTest, ImportsRealFilesInPathOrderAndSkipsFailures) {
  std::vector<std::string> paths;
  for (const char* name : {"c.mp3", "a.flac", "b.ogg"}) {
    fs::path p = tmp.path() / name;
    test::make_audio(p, {.tags = {{"title", std::string("T ") + name}, {"album", "Alb"}}});
    paths.push_back(p.string());
  }
  test::write_text(tmp.path() / "notags.wav", "");
  // After both insertions and the two additions below, the order is c.mp3, the folder, a.flac,
  // gone.mp3, b.ogg, notags.wav, c.mp3. Positions 1 and 3 must fail and the other five must stay
  // in this order.
  paths.insert(paths.begin() + 1, tmp.path().string());                 // a folder
  paths.insert(paths.begin() + 3, (tmp.path() / "gone.mp3").string());  // missing
  paths.push_back((tmp.path() / "notags.wav").string());
  paths.push_back(paths[0]);  // the same file twice

  auto r = app.invoke("batch_import_with_fingerprint", {{"paths", paths}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  std::vector<std::string> got;
  for (const auto& t : *r) got.push_back(t["path"]);
  EXPECT_EQ(got, (std::vector<std::string>{paths[0], paths[2], paths[4], paths[5], paths[6]}));

  const Json& c = (*r)[0];
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names: it is that of the record's fields
  // tuple, not of the alphabet.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "fileName", "extension", "fileSizeBytes", "title", "artist",
                                            "album", "duration", "sha256", "chromaprint", "fingerprintDuration"}));
  std::string sha = sha256_file(paths[0]).value();
  // The id is the first 16 hex digits of the digest behind a prefix, so it depends on the content
  // and not on the path.
  EXPECT_EQ(c["id"], "track_" + sha.substr(0, 16));
  EXPECT_EQ(c["sha256"], sha);
  EXPECT_EQ(c["title"], "T c.mp3");
  EXPECT_EQ(c["album"], "Alb");
  EXPECT_GT(c["duration"].get<double>(), 3.5);
  EXPECT_GT(c["chromaprint"].get<std::string>().size(), 10u);  // status 3 with a whole answer is kept
  EXPECT_EQ(c["fingerprintDuration"], 4);
  // Answer 3 is notags.wav, which was path 5 before the folder and the missing file were dropped.
  const Json& empty = (*r)[3];
  EXPECT_EQ(empty["duration"], 0);
  EXPECT_TRUE(empty["chromaprint"].is_null());  // fpcalc fails on an empty file
  EXPECT_TRUE(empty["fingerprintDuration"].is_null());
  // A path given twice is imported twice, with equal records: the batch does not remove
  // duplicates.
  EXPECT_EQ((*r)[4].dump(), c.dump());

  auto events = app.host().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "import-progress-start");
  EXPECT_EQ(events.front().payload.dump(), R"({"total":7,"current":0,"phase":"metadata"})");
  // Seven paths report at 5, a multiple of five, and at 7, the total. The two failures must be
  // counted for this: the five successes alone would stop at 5.
  EXPECT_EQ(progress_counts(app), (std::vector<std::uint64_t>{5, 7}));
}

TEST_F(BatchTest, ProgressCadence) {
  struct Case {
    int files;
    std::vector<std::uint64_t> counts;
  };
  fake_fpcalc(app, R"(echo '{"duration": 1, "fingerprint": "F"}')");
  // Twelve files end on a count that is no multiple of five, so the total gets an event of its
  // own. With ten the last count meets both conditions and still sends one event. With none no
  // worker runs, and only the start event is sent.
  for (const Case& c : {Case{12, {5, 10, 12}}, Case{4, {4}}, Case{0, {}}, Case{10, {5, 10}}}) {
    app.host().clear_events();
    auto r = app.invoke("batch_import_with_fingerprint", {{"paths", plain_files(c.files)}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), static_cast<std::size_t>(c.files));
    EXPECT_EQ(progress_counts(app), c.counts) << c.files;
    auto starts = progress_counts(app, "import-progress-start");
    // A start event carries a current of 0, so a single 0 here means exactly one start for the
    // batch.
    EXPECT_EQ(starts, std::vector<std::uint64_t>{0});
  }
}

TEST_F(BatchTest, FingerprintAnswerTable) {
  struct Case {
    std::string script;
    std::string chromaprint, duration;  // JSON texts
  };
  // The expected values are compared as dumped JSON, which keeps an empty string apart from null.
  // Status 0 without a fingerprint gives "", and a duration that is a string is ignored while the
  // fingerprint beside it is kept. Status 3 without a fingerprint counts as a failed run, so even
  // its duration is dropped.
  const Case cases[] = {
      {R"(echo '{"duration": 212.6}')", R"("")", "212"},
      {R"(echo '{"duration": "212", "fingerprint": "F"}')", R"("F")", "null"},
      {R"(echo '{"duration": 5, "fingerprint": "F"}'; exit 1)", "null", "null"},
      {R"(echo '{"duration": 5}'; exit 3)", "null", "null"},
      {R"(echo 'garbage')", "null", "null"},
      {R"(echo '[1,2]')", R"("")", "null"},
  };
  auto paths = plain_files(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The script is replaced on each turn while the audio path stays the same, so the differences
    // between answers come from the tool alone.
    fake_fpcalc(app, c.script);
    auto r = app.invoke("batch_import_with_fingerprint", {{"paths", paths}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["chromaprint"].dump(), c.chromaprint);
    EXPECT_EQ((*r)[0]["fingerprintDuration"].dump(), c.duration);
  }
}

// Stands outside BatchTest because that fixture builds its app before the test body runs. Here the
// resource folder must already point at an empty directory when the app starts, so that there is
// no bundled fpcalc to install.
TEST(MediaBatch, NoFpcalcStillImports) {
  test::TempDir empty;
  test::ScopedEnv env("SVT_RESOURCE_DIR", empty.path().string());
  test::AppFixture app({&register_media});
  test::TempDir tmp;
  test::write_text(tmp.path() / "a.mp3", "a");
  auto r = app.invoke("batch_import_with_fingerprint", {{"paths", {(tmp.path() / "a.mp3").string()}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0]["chromaprint"].is_null());
  EXPECT_TRUE((*r)[0]["fingerprintDuration"].is_null());
}

// Every worker blocks in fpcalc until the test opens a gate; the cancel lands while the
// rest of the batch is unstarted.
TEST_F(BatchTest, CancelStopsUnstartedFiles) {
  // Each fpcalc run leaves a file started.<pid> in this folder and then polls until a file named
  // open appears. Counting the started files therefore counts the files whose import has reached
  // fpcalc.
  fs::path gate = tmp.path() / "gate";
  fs::create_directories(gate);
  fake_fpcalc(app, "touch \"" + gate.string() + "/started.$$\"\nwhile [ ! -e \"" + gate.string() +
                       "/open\" ]; do sleep 0.02; done\necho '{\"duration\": 1, \"fingerprint\": \"F\"}'");
  // One file for each worker and six more that have to wait. With a pool of 8 the batch has 14
  // files, of which 8 are answered after the cancel.
  const std::size_t pool = platform::runtime::data_parallel().size();
  const std::size_t total = pool + 6;
  auto paths = plain_files(static_cast<int>(total));

  // A cancel with no batch running does not affect the next batch.
  ASSERT_TRUE(app.invoke("cancel_import").value().is_null());

  auto done = app.invoke_later("batch_import_with_fingerprint", {{"paths", paths}});
  auto started = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(gate)) n += e.path().filename().string().rfind("started.", 0) == 0;
    return n;
  };
  // Waits up to 3000 times 10 ms, or 30 seconds, for each worker to be held in fpcalc. Cancelling
  // earlier could catch a worker before its first file, and the answer would then be shorter than
  // the pool.
  for (int i = 0; i < 3000 && started() < pool; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started(), pool);
  EXPECT_TRUE(app.invoke("cancel_import").value().is_null());
  // The gate opens only after the cancel has been answered, so a worker that finishes its file
  // finds the flag raised before it takes another.
  test::write_text(gate / "open", "");
  auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), pool);
  // Still the same number of runs: fpcalc was not started for any of the six waiting files.
  EXPECT_EQ(started(), pool);
  for (std::uint64_t count : progress_counts(app)) EXPECT_LT(count, total);

  // The next batch clears the flag.
  auto again = app.invoke("batch_import_with_fingerprint", {{"paths", plain_files(3, "g")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
}

TEST_F(BatchTest, TwoBatchesAtOnce) {
  fake_fpcalc(app, R"(echo '{"duration": 1, "fingerprint": "F"}')");
  auto first = plain_files(9, "a");
  auto second = plain_files(6, "b");
  auto one = app.invoke_later("batch_import_with_fingerprint", {{"paths", first}});
  auto two = app.invoke_later("batch_import_with_fingerprint", {{"paths", second}});
  for (auto [pending, paths] : {std::pair{&one, &first}, std::pair{&two, &second}}) {
    auto r = pending->get();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), paths->size());
    for (std::size_t i = 0; i < paths->size(); ++i) EXPECT_EQ((*r)[i]["path"], (*paths)[i]);
  }
  EXPECT_EQ(progress_counts(app, "import-progress-start").size(), 2u);
  // Each batch counts its own files: nine give 5 and 9, six give 5 and 6. A counter shared by both
  // would have run on to 15.
  EXPECT_EQ(progress_counts(app), (std::vector<std::uint64_t>{5, 5, 6, 9}));
}

// Tools that never end on a file: each run is stopped at the limit (shortened here, a
// test-only setting, so that the test takes moments instead of minutes), its child
// killed and reaped, and the file gets what an unusable tool gives: the default tags
// (even when the tool had printed a whole answer first), no fingerprint, no cover.
TEST_F(BatchTest, ToolsThatNeverEndCostTheirFileTheLimit) {
  set_tool_run_limit_for_tests(std::chrono::milliseconds(300));
  const fs::path pids = tmp.path() / "pids";
  // Each fake tool first notes its own process id. The exec before sleep keeps that id, so the
  // process noted is the very one that has to be stopped, with no child of its own left behind.
  const std::string record = "echo $$ >> \"" + pids.string() + "\"\n";
  fs::path ffprobe = tmp.path() / "ffprobe";
  test::write_script(ffprobe, record + R"(echo '{"format":{"duration":"9","tags":{"title":"Late"}}}')" "\nexec sleep 1000");
  shell::set_custom_ffprobe_path(ffprobe.string());
  fs::path ffmpeg = tmp.path() / "ffmpeg";
  // The loop leaves the last argument, the output path, in last. The script writes a few bytes
  // there before it hangs, so a cover left over from a stopped run would show in the checks below.
  test::write_script(ffmpeg, record + "for a; do last=$a; done\nprintf 'frame' > \"$last\"\nexec sleep 1000");
  shell::set_custom_ffmpeg_path(ffmpeg.string());
  fake_fpcalc(app, record + R"(echo '{"duration": 1, "fingerprint": "F"}')" "\nexec sleep 1000");
  auto paths = plain_files(2);
  auto began = std::chrono::steady_clock::now();

  auto batch = app.invoke("batch_import_with_fingerprint", {{"paths", paths}});
  ASSERT_TRUE(batch) << batch.error();
  auto plain = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(batch->size(), 2u);
  ASSERT_EQ(plain->size(), 2u);
  for (const Json* list : {&*batch, &*plain}) {
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& t = (*list)[i];
      // Without usable tags the title falls back to the file name without its extension, f0 and
      // f1, and not to the Late that the fake ffprobe printed.
      EXPECT_EQ(t["title"], "f" + std::to_string(i));
      EXPECT_EQ(t["artist"], "Unknown artist");
      EXPECT_EQ(t["duration"], 0.0);
    }
  }
  for (const auto& t : *batch) {
    EXPECT_TRUE(t["chromaprint"].is_null());
    EXPECT_TRUE(t["fingerprintDuration"].is_null());
  }

  auto cover = app.invoke("extract_cover_art", {{"request", {{"sourcePath", paths[0]}}}});
  ASSERT_TRUE(cover) << cover.error();
  EXPECT_TRUE(cover->is_null());
  EXPECT_FALSE(try_extract_embedded_cover(paths[1], tmp.path() / "cover.jpg"));
  EXPECT_FALSE(fs::exists(tmp.path() / "cover.jpg"));
  // Asked for a single fingerprint, the same stopped tool is an error to the caller, where the
  // batch only leaves the two fields null.
  auto fp = app.invoke("generate_fingerprint", {{"sourcePath", paths[0]}});
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().rfind("fpcalc falló: ", 0), 0u) << fp.error();

  // Nine runs of 300 ms take under three seconds even one after another, while a single sleep left
  // to end would take 1000.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  std::vector<std::string> lines;
  std::string all = test::read_text(pids);
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at, nl - at));
  // The last 2 stands for one ffmpeg run in each of the two cover calls, and the 1 for
  // generate_fingerprint.
  EXPECT_EQ(lines.size(), 2u + 2u + 2u + 2u + 1u);  // ffprobe, fpcalc, ffprobe again, ffmpeg, fpcalc
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this checks the reaping as well as the kill.
  for (const auto& pid : lines) EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "child " << pid << " still there";
}


// A loopback listener that no one should ever reach: a connection attempt would wait in
// its backlog, unaccepted, for `contacted` to see.
class Untouched {
 public:
  Untouched() {
    // Close-on-exec keeps the tools that the tests start from inheriting the listener.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system pick a free one. The getsockname call then writes
    // the chosen port back into this structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(a.sin_port);
  }
  ~Untouched() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool contacted() const {
    // A listening socket is readable while a connection waits to be accepted. The zero timeout
    // makes this a look at the present state, so it is asked after the work is done.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Files that libavformat would open as playlists or stream descriptions, named as audio
// files: each answers the default tags and no cover without being read further, no tool
// runs on it, and nothing it names is contacted. The tool limit is shortened only so that
// a reader that waited after all would end in seconds.
TEST_F(BatchTest, PlaylistsAndStreamsAreNotWaitedFor) {
  set_tool_run_limit_for_tests(std::chrono::seconds(5));
  Untouched web;
  // The segment really exists and has a title. A reader that followed ended.mp3 or members.flac to
  // it could answer Segment and a duration above zero instead of the defaults.
  test::make_audio_with(tmp.path() / "seg.ts", {"-c:a", "aac", "-f", "mpegts", "-metadata", "title=Segment"});
  const std::pair<const char*, std::string> playlists[] = {
      {"live.m4a", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + web.url() + "/seg0.ts\n"},
      {"ended.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg.ts\n#EXT-X-ENDLIST\n"},
      {"variants.aac", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n" + web.url() + "/index.m3u8\n"},
      {"members.flac", "ffconcat version 1.0\nfile 'seg.ts'\nfile '" + web.url() + "/a.mp3'\n"},
      {"session.ogg", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=Live\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                          std::to_string(web.port()) + " RTP/AVP 0\n"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, text] : playlists) {
    test::write_text(tmp.path() / name, text);
    paths.push_back((tmp.path() / name).string());
  }
  // The one real recording must stay last in paths: the check below and the cover loop recognise
  // it by its position.
  fs::path real = tmp.path() / "real.wav";
  test::make_audio(real, {.seconds = 1, .tags = {{"title", "Real"}}});
  paths.push_back(real.string());

  auto reader = shell::companion_tag_reader().value();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const bool local = path == real.string();
    // The kind question answers only whether the file is a playlist or stream, so its JSON is
    // empty even for real.wav. For the five playlists it is empty whichever question is asked.
    for (TagWorkerAsk ask : {TagWorkerAsk::tags, TagWorkerAsk::kind}) {
      auto answer = read_with_tag_worker(reader, path, tool_run_limit(), ask);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->playlist_or_stream, !local);
      EXPECT_EQ(answer->json.empty(), !local || ask == TagWorkerAsk::kind);
    }
  }

  const fs::path runs = tmp.path() / "runs";
  // The batch passes -json first and the path second, so each run of this script adds the path it
  // was given to the log.
  fake_fpcalc(app, "echo \"$2\" >> '" + runs.string() + "'\necho '{\"duration\": 1, \"fingerprint\": \"F\"}'");
  fs::path ffprobe = tmp.path() / "ffprobe";
  // Logs the number of its arguments and then becomes the ffprobe found on the search path, so
  // real.wav still gets its true tags. It is not used until it is set as the custom path further
  // down.
  test::write_script(ffprobe, "echo \"$#\" >> '" + runs.string() + "'\nexec ffprobe \"$@\"");
  // Shared by the three imports. Only the batch fills in fingerprints, so the last two fields are
  // skipped for the others. A failed ASSERT in here leaves the lambda, not the test.
  auto check = [&](const Json& list, bool fingerprinted) {
    ASSERT_EQ(list.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const Json& t = list[i];
      const bool local = i + 1 == paths.size();
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(t["title"], local ? "Real" : fs::path(paths[i]).stem().string());
      EXPECT_EQ(t["artist"], "Unknown artist");
      EXPECT_TRUE(t["album"].is_null());
      if (local) EXPECT_GT(t["duration"].get<double>(), 0.5);
      else EXPECT_EQ(t["duration"], 0.0);
      if (!fingerprinted) continue;
      EXPECT_EQ(t["chromaprint"], local ? Json("F") : Json());
      EXPECT_EQ(t["fingerprintDuration"], local ? Json(1) : Json());
    }
  };
  auto batch = app.invoke("batch_import_with_fingerprint", {{"paths", paths}});
  ASSERT_TRUE(batch) << batch.error();
  check(*batch, true);
  auto plain = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(plain) << plain.error();
  check(*plain, false);
  EXPECT_EQ(test::read_text(runs), real.string() + "\n") << "fpcalc ran on the real file alone";

  // A custom ffprobe is not run on them either.
  fs::remove(runs);
  shell::set_custom_ffprobe_path(ffprobe.string());
  auto custom = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(custom) << custom.error();
  check(*custom, false);
  // One line means one run, for real.wav: the fixed probe arguments and the path after them.
  EXPECT_EQ(test::read_text(runs), std::to_string(kProbeArgs.size() + 1) + "\n");

  // Nor ffmpeg for a cover: they have none.
  fs::remove(runs);
  fs::path ffmpeg = tmp.path() / "ffmpeg";
  test::write_script(ffmpeg, "echo ffmpeg >> '" + runs.string() + "'\nexit 1");
  shell::set_custom_ffmpeg_path(ffmpeg.string());
  // Stops before the last path, because real.wav is not a playlist and ffmpeg may be run on it.
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    auto cover = app.invoke("extract_cover_art", {{"request", {{"sourcePath", paths[i]}}}});
    ASSERT_TRUE(cover) << cover.error();
    EXPECT_TRUE(cover->is_null());
    EXPECT_FALSE(try_extract_embedded_cover(paths[i], tmp.path() / "cover.jpg"));
  }
  // The log was removed above and the script creates it on its first line, so its absence shows
  // that ffmpeg was not started.
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_FALSE(web.contacted());
}

}  // namespace
}  // namespace svt::media
