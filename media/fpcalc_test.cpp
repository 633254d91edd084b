// The fingerprint tool: installation from the shipped copy, the download of the release
// archive (served from a file:// address), fingerprints and the legacy map file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "media/fpcalc.hpp"
#include "media/identity.hpp"
#include "media/import.hpp"
#include "shell/tools.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// Asks for the execute bit of owner, group and others together; a file that is missing gives
// false.
bool executable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Puts a fake tool in "tools" once any start-up installation has settled (the status
// call finishes or observes it), then replaces it atomically.
void fake_fpcalc(test::AppFixture& app, const std::string& body) {
  (void)app.invoke("get_fpcalc_status");
  // Needed for the case where the status call did not create the folder; otherwise it does
  // nothing.
  fs::create_directories(app.data_dir() / "tools");
  // The work file sits in the same folder as the tool, so the rename stays on one file system and
  // replaces in a single step.
  fs::path work = app.data_dir() / "tools" / "fpcalc.new";
  test::write_script(work, body);
  fs::rename(work, app.data_dir() / "tools" / "fpcalc");
}

TEST(MediaFpcalc, StatusInstallsTheShippedTool) {
  test::AppFixture app({&register_media});
  auto status = app.invoke("get_fpcalc_status");
  ASSERT_TRUE(status);
  fs::path tool = app.data_dir() / "tools" / "fpcalc";
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(status->dump(), Json({{"available", true}, {"path", tool.string()}, {"bundled", true}}).dump());
  EXPECT_TRUE(executable(tool));
  // Execute bits alone would not show a truncated copy, so the tool is also run.
  auto version = test::run_tool(tool.string(), {"-version"});
  ASSERT_TRUE(version);
  EXPECT_NE(version->out.find("fpcalc"), std::string::npos);
}

TEST(MediaFpcalc, NoShippedToolMeansUnavailable) {
  test::TempDir empty;
  // Points the search for shipped tools at an empty folder. Declared before the application, so it
  // is in force from its start until after its end.
  test::ScopedEnv env("SVT_RESOURCE_DIR", empty.path().string());
  test::AppFixture app({&register_media});
  EXPECT_EQ(app.invoke("get_fpcalc_status")->dump(), R"({"available":false,"path":null,"bundled":false})");
  test::TempDir tmp;
  test::make_audio(tmp.path() / "a.mp3", {.seconds = 1});
  // The file is real audio, so the missing tool is the one thing that can fail.
  auto r = app.invoke("generate_fingerprint", {{"sourcePath", (tmp.path() / "a.mp3").string()}});
  EXPECT_EQ(r.error(), "fpcalc no encontrado. Usa el botón Instalar en la barra lateral.");
}

// Many callers find the tool missing at once: each one gets a whole, runnable tool.
TEST(MediaFpcalc, ConcurrentInstallsNeverExposeAPartialCopy) {
  // Each round has a fresh data folder, so all its threads start with the tool missing.
  for (int round = 0; round < 3; ++round) {
    test::TempDir data;
    test::TestHost host(data.path() / "app");
    shell::App app(host);
    std::vector<std::thread> threads;
    std::atomic<int> ran_ok{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Called directly rather than through a command, because commands run on one thread and
        // the calls would not overlap.
        auto path = find_fpcalc(app);
        // A failed lookup simply leaves the count below 8, which the check after the joins
        // reports.
        if (!path) return;
        auto v = test::run_tool(path->string(), {"-version"});
        if (v && v->success()) ++ran_ok;
      });
    }
    // The threads use `app` and `ran_ok` by reference, so they must end before the count is read
    // and the round's objects go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran_ok.load(), 8);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(data.path() / "app" / "tools")) ++entries, (void)e;
    EXPECT_EQ(entries, 1);  // no work file left behind
  }
}

// The install fails at each step of its copy: nothing under the tool's name, no work file
// left, and the next install puts the whole tool there, executable as `chmod +x` makes it.
TEST(MediaFpcalc, AnInstallCutShortLeavesNoToolAndNoWorkFile) {
  test::TempDir data;
  test::TestHost host(data.path() / "app");
  shell::App app(host);
  const fs::path tools = data.path() / "app" / "tools";
  auto shipped = shell::resolve_sidecar_bin(app, "fpcalc");
  // Without a shipped tool the install would return nothing for that reason, and the loop would
  // pass without testing a copy.
  ASSERT_TRUE(shipped);
  for (const auto& c : test::kFileStepFailures) {
    SCOPED_TRACE(c.name);
    {
      // Lives in its own block so that the fault is cleared before the next step's turn and before
      // the final install.
      test::PlantedFileFault fault(c.step, c.errnum);
      EXPECT_EQ(install_bundled_fpcalc(app), std::nullopt);
    }
    // The folder is created ahead of the copy, so it remains, empty, when the copy fails.
    ASSERT_TRUE(fs::is_directory(tools));
    // The text after << is evaluated on failure alone, when there is an entry to name.
    EXPECT_TRUE(fs::is_empty(tools)) << fs::directory_iterator(tools)->path();
  }
  ASSERT_EQ(install_bundled_fpcalc(app), tools / "fpcalc");
  // umask can be read just by setting it, so it is set to 0 and put back on the next statement.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat source {}, installed {};
  ASSERT_EQ(::stat(shipped->c_str(), &source), 0);
  ASSERT_EQ(::stat((tools / "fpcalc").c_str(), &installed), 0);
  // Execute bits are added as far as the mask allows. A source of 0644 under mask 022 gives 0755;
  // under mask 077 it gives 0744.
  EXPECT_EQ(installed.st_mode & 07777, (source.st_mode & 07777) | (0111 & ~mask));
  EXPECT_EQ(test::read_text(tools / "fpcalc"), test::read_text(*shipped));
  EXPECT_EQ(std::distance(fs::directory_iterator(tools), fs::directory_iterator()), 1);
}

TEST(MediaFpcalc, GeneratesWithTheRealTool) {
  test::AppFixture app({&register_media});
  test::TempDir tmp;
  fs::path a = tmp.path() / "noise.flac";
  test::make_audio(a);
  auto r = app.invoke("generate_fingerprint", {{"sourcePath", a.string()}});
  ASSERT_TRUE(r) << r.error();  // Debian's fpcalc ends with status 3 after a whole answer
  // The exact text depends on the tool's version, so a minimum length is all that is asked.
  EXPECT_GT((*r)["fingerprint"].get<std::string>().size(), 10u);
  // The audio was made with the helper's default length, and the tool's fractional seconds are cut
  // to a whole number.
  EXPECT_EQ((*r)["duration"], 4);

  std::string tool = (app.data_dir() / "tools" / "fpcalc").string();
  std::string missing = (tmp.path() / "missing.mp3").string();
  EXPECT_EQ(app.invoke("generate_fingerprint", {{"sourcePath", missing}}).error(),
            "El archivo no existe: " + missing + "\n(fpcalc: " + tool + ")");
  // A directory passes the existence check and is stopped by the one for a regular file.
  EXPECT_EQ(app.invoke("generate_fingerprint", {{"sourcePath", tmp.path().string()}}).error(),
            "La ruta no es un archivo: " + tmp.path().string());
}

// Runs fake tools, each printing one prepared answer, to fix how exit status, JSON and error
// output turn into a result or a message.
TEST(MediaFpcalc, ReadsTheToolsAnswer) {
  test::AppFixture app({&register_media});
  test::TempDir tmp;
  fs::path a = tmp.path() / "a.mp3";
  // The content does not matter to a fake tool; the file must merely exist to get past the path
  // checks.
  test::write_text(a, "x");
  std::string tool = (app.data_dir() / "tools" / "fpcalc").string();
  std::string where = "\n(ruta: " + a.string() + ", fpcalc: " + tool + ")";
  struct Case {
    std::string script;
    std::string answer;  // JSON, or the error text after "!"
  };
  // The durations cover truncation, a negative value and saturation. An empty fingerprint is
  // accepted with status 0, while status 3 needs a complete answer. The last script kills itself,
  // so there is no error output and the message has nothing between the colon and the path.
  const Case cases[] = {
      {R"(echo '{"duration": 187.93, "fingerprint": "ABC", "x": 1}')", R"({"fingerprint":"ABC","duration":187})"},
      {R"(echo '{"duration": -4, "fingerprint": ""}')", R"({"fingerprint":"","duration":0})"},
      {R"(echo '{"duration": 1e12, "fingerprint": "F"}')", R"({"fingerprint":"F","duration":4294967295})"},
      {R"(echo '{"duration": "187", "fingerprint": "ABC"}')", "!duration ausente"},
      {R"(echo '{"duration": 1, "fingerprint": 5}')", "!fingerprint ausente"},
      {R"(echo '[1]')", "!fingerprint ausente"},
      {R"(echo '{"duration": 2, "fingerprint": "Z"}'; echo 'End of file' >&2; exit 3)",
       R"({"fingerprint":"Z","duration":2})"},
      {R"(echo '{"duration": 2}'; echo ' Empty fingerprint ' >&2; exit 3)", "!fpcalc falló: Empty fingerprint" + where},
      {R"(echo 'boom' >&2; exit 1)", "!fpcalc falló: boom" + where},
      {R"(kill -9 $$)", "!fpcalc falló: " + where},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The tool can be swapped between cases without restarting the application, because its path
    // is looked up on each request.
    fake_fpcalc(app, c.script);
    auto r = app.invoke("generate_fingerprint", {{"sourcePath", a.string()}});
    if (c.answer[0] == '!') {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), c.answer.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), c.answer);
    }
  }
  fake_fpcalc(app, "echo 'not json'");
  auto bad = app.invoke("generate_fingerprint", {{"sourcePath", a.string()}});
  ASSERT_FALSE(bad);
  // Just the prefix is compared, since the rest is the parser's own wording.
  EXPECT_EQ(bad.error().rfind("JSON inválido de fpcalc: ", 0), 0u) << bad.error();

  // A relative source path reaches the tool with "./" in front.
  fake_fpcalc(app, R"([ "$2" = "./rel.mp3" ] && echo '{"duration": 1, "fingerprint": "R"}')");
  // The script looks at $2 because the tool is called with "-json" first and the path second. With
  // another path it prints nothing and ends with status 1.
  test::write_text(tmp.path() / "rel.mp3", "x");
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process. It is restored before the ASSERT, so a
  // failure cannot leave later tests inside a folder that is about to be deleted.
  fs::current_path(tmp.path());
  auto rel = app.invoke("generate_fingerprint", {{"sourcePath", "rel.mp3"}});
  fs::current_path(old);
  ASSERT_TRUE(rel) << rel.error();
  EXPECT_EQ((*rel)["fingerprint"], "R");
}

// Follows the map file from absent to empty to filled, then feeds it content that must be resolved
// or refused.
TEST(MediaFpcalc, FingerprintMapFile) {
  test::AppFixture app({&register_media});
  fs::path file = app.data_dir() / "fingerprints.json";
  EXPECT_EQ(app.invoke("load_fingerprints")->dump(), "{}");
  ASSERT_TRUE(app.invoke("save_fingerprints", {{"fingerprints", Json::object()}}));
  EXPECT_EQ(test::read_text(file), "{}");
  Json map = {{"track_b", "FP2"}, {"track_a", "FP \xC3\xA9"}};
  ASSERT_TRUE(app.invoke("save_fingerprints", {{"fingerprints", map}}));
  EXPECT_EQ(test::read_text(file), R"({"track_a":"FP é","track_b":"FP2"})");
  EXPECT_EQ(app.invoke("load_fingerprints")->dump(), R"({"track_a":"FP é","track_b":"FP2"})");
  for (const auto& e : fs::directory_iterator(app.data_dir()))
    EXPECT_EQ(e.path().filename().string().find("svt-work"), std::string::npos);

  // With a repeated key the last value wins.
  test::write_text(file, R"({"k":"1","k":"2"})");
  EXPECT_EQ(app.invoke("load_fingerprints")->dump(), R"({"k":"2"})");
  // One failure from the JSON parser, one from the UTF-8 check before it, and one from a value of
  // the wrong type.
  const std::pair<std::string, std::string> failures[] = {
      {"", "[json.exception.parse_error.101]"},
      {"{\"k\":\"\xFF\"}", "stream did not contain valid UTF-8"},
      {R"({"k":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [content, error] : failures) {
    test::write_text(file, content);
    auto r = app.invoke("load_fingerprints");
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().rfind(error, 0), 0u) << r.error();
  }
  // The number is refused while the command's arguments are being read, before save_fingerprints
  // is called.
  auto wrong = app.invoke("save_fingerprints", {{"fingerprints", {{"k", 1}}}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("invalid args `fingerprints` for command `save_fingerprints`: ", 0), 0u);
}

TEST(MediaFpcalc, SaveRemovesWorkFilesThatACrashLeft) {
  // A process that has ended: its work files are leftovers of a crash.
  pid_t dead = ::fork();
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied buffers.
  if (dead == 0) ::_exit(0);
  // fork gives -1 on failure. The wait that follows matters too: until it is reaped, an ended
  // child still occupies its process number and would look alive.
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  test::TempDir tmp;
  fs::path data = tmp.path() / "com.sorvanta.desktop";
  fs::create_directories(data);
  struct Case {
    std::string name;
    bool kept;
  };
  // A work name is a dot, the target's name, ".svt-work-", the writer's process number and a
  // counter. The covers.json entry shows that leftovers of other targets in the folder go too; the
  // last two names break the pattern, by the missing dot and by a counter that is not a number.
  const Case cases[] = {
      {".fingerprints.json.svt-work-" + std::to_string(dead) + "-0", false},
      {".covers.json.svt-work-" + std::to_string(dead) + "-17", false},
      {".fingerprints.json.svt-work-1-3", true},  // a live process's write in flight
      {".fingerprints.json.svt-work-" + std::to_string(::getpid()) + "-999", true},  // ours
      {"fingerprints.json.svt-work-" + std::to_string(dead) + "-0", true},  // not a work name
      {".fingerprints.json.svt-work-" + std::to_string(dead) + "-x", true},
  };
  for (const auto& c : cases) test::write_text(data / c.name, std::string(4096, 'x'));
  // Built after the leftovers are in place, so they are there from the application's start, as
  // after a real crash.
  test::AppFixture app({&register_media}, data);
  ASSERT_TRUE(app.invoke("save_fingerprints", {{"fingerprints", {{"track", "FP"}}}}));
  EXPECT_EQ(test::read_text(data / "fingerprints.json"), R"({"track":"FP"})");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(data / c.name), c.kept) << c.name;
}

// Builds a small archive shaped like the release, with one top folder holding the tool and a
// licence, for curl to read from disk.
class DownloadTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Initialised from `tmp`, so it has to be declared after it.
  fs::path archive = tmp.path() / "fpcalc-release.tar.gz";

  void SetUp() override {
    fs::path top = tmp.path() / "pkg" / "chromaprint-fpcalc-1.6.0";
    fs::create_directories(top);
    // Its output tells this tool apart from the shipped one once it is installed.
    test::write_script(top / "fpcalc", "echo downloaded");
    test::write_text(top / "LICENSE.md", "license");
    ::chmod((top / "fpcalc").c_str(), 0644);  // the download sets +x itself
    // -C makes the stored paths start at the release folder. The download strips exactly one
    // leading component, so a longer prefix would put the tool in the wrong place.
    auto tar = test::run_tool(
        "tar", {"czf", archive.string(), "-C", (tmp.path() / "pkg").string(), "chromaprint-fpcalc-1.6.0"});
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // archive.
    ASSERT_TRUE(tar && tar->success());
  }
  // The path is absolute, so the address gets its third slash from it.
  std::string url(const fs::path& p) { return "file://" + p.string(); }
};

TEST_F(DownloadTest, DownloadsChecksAndUnpacks) {
  test::ScopedEnv u("SVT_FPCALC_ARCHIVE_URL", url(archive));
  // The digest comes from the same function the download uses, so this checks the comparison and
  // not the hash itself.
  test::ScopedEnv d("SVT_FPCALC_ARCHIVE_SHA256", sha256_file(archive.string()).value());
  test::AppFixture app({&register_media});
  auto r = app.invoke("download_fpcalc");
  ASSERT_TRUE(r) << r.error();
  fs::path tools = app.data_dir() / "tools";
  EXPECT_EQ(*r, (tools / "fpcalc").string());
  EXPECT_TRUE(executable(tools / "fpcalc"));
  // The output proves that the unpacked script is in place, not the shipped tool.
  EXPECT_EQ(test::run_tool((tools / "fpcalc").string(), {})->out, "downloaded\n");
  // Everything under the release's top folder is unpacked, not the tool alone.
  EXPECT_TRUE(fs::exists(tools / "LICENSE.md"));
  EXPECT_FALSE(fs::exists(tools / "fpcalc.tar.gz"));
  EXPECT_EQ(app.invoke("get_fpcalc_status")->dump(),
            Json({{"available", true}, {"path", (tools / "fpcalc").string()}, {"bundled", true}}).dump());
}

// Each row stops the download at a different point: the digest, the fetch, the extraction or the
// search for the tool afterwards. An old tool must come through unchanged where one was placed.
TEST_F(DownloadTest, FailuresLeaveTheToolAlone) {
  const std::string mismatch = "El archivo descargado no coincide con la suma SHA-256 esperada";
  fs::path garbage = tmp.path() / "garbage.tar.gz";
  test::write_text(garbage, "not a tarball");
  // A proper archive with a matching digest but no fpcalc inside, so it gets as far as the final
  // check.
  fs::path no_tool = tmp.path() / "empty.tar.gz";
  fs::create_directories(tmp.path() / "e" / "top");
  test::write_text(tmp.path() / "e" / "top" / "README", "x");
  ASSERT_TRUE(test::run_tool("tar", {"czf", no_tool.string(), "-C", (tmp.path() / "e").string(), "top"}));
  struct Case {
    std::string url, digest, error;
    bool old_tool;
  };
  const Case cases[] = {
      {url(archive), std::string(64, '0'), mismatch, true},
      {url(archive), "", mismatch, true},  // no known digest: refused, nothing fetched
      {url(tmp.path() / "missing.tar.gz"), std::string(64, '0'), "Descarga fallida: curl: (37)", true},
      {url(garbage), sha256_file(garbage.string()).value(), "Extracción fallida: ", true},
      {url(no_tool), sha256_file(no_tool.string()).value(), "fpcalc no apareció tras la extracción", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.digest);
    test::ScopedEnv u("SVT_FPCALC_ARCHIVE_URL", c.url);
    // A lone space is trimmed away by the download, which makes it a blank digest while the
    // variable still has a value.
    test::ScopedEnv d("SVT_FPCALC_ARCHIVE_SHA256", c.digest.empty() ? " " : c.digest);
    test::TempDir empty;
    // Keeps the shipped tool from being installed, so the folder holds just what the test puts
    // there.
    test::ScopedEnv res("SVT_RESOURCE_DIR", empty.path().string());
    test::AppFixture app({&register_media});
    fs::path tools = app.data_dir() / "tools";
    fs::create_directories(tools);
    if (c.old_tool) test::write_script(tools / "fpcalc", "echo old");
    auto r = app.invoke("download_fpcalc");
    ASSERT_FALSE(r) << r->dump();
    // The messages of curl and tar follow the fixed beginning, so the beginning is what is
    // compared.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    // A checksum failure deletes the archive, and so does every extraction.
    if (c.error.rfind("Descarga", 0) != 0) {
      EXPECT_FALSE(fs::exists(tools / "fpcalc.tar.gz"));
    }
    if (c.old_tool) {
      // The whole script is compared, including the interpreter line that the helper puts in
      // front.
      EXPECT_EQ(test::read_text(tools / "fpcalc"), "#!/bin/sh\necho old\n");
    }
  }
}

}  // namespace
}  // namespace svt::media
