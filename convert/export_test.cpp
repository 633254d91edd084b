/*
 * Runs the two export commands through an app fixture on real files in a temporary folder, then
 * checks the answer or error text together with what is left on disk. Package contents are read by
 * python3 and unzip, so the archive is judged by readers other than the exporter. Output names
 * carry the Unix second of the export, unknown in advance: success cases read it back from the
 * name, while collision cases occupy the names of the coming seconds beforehand. Failure cases are
 * tables run in a loop, and rows that create a folder use a destination of their own.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "convert/export.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace svt::convert {
namespace {

namespace fs = std::filesystem;

// Loads the whole file and hashes it in one call, giving lower-case hex that can be compared with
// the digests in the archive listing.
std::string sha256_file_hex(const fs::path& p) {
  const std::string data = test::read_text(p);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first: 0xAB gives hex[10] and hex[11], so "ab". SHA-256 sets
  // len to 32, hence 64 digits.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The script prints the archive's listing as JSON. When the run fails, the failure is recorded
// without ending the test, and an empty entry list is answered because there is no output to
// parse; the callers' size assertions then stop the test.
Json python_listing(const fs::path& archive) {
  auto run = test::run_tool("python3", {(test::support_dir() / "zip_listing.py").string(), archive.string()});
  if (!run || !run->success()) {
    ADD_FAILURE() << "zipfile could not read " << archive << ": " << (run ? run->err : run.error());
    return Json::object({{"entries", Json::array()}});
  }
  return Json::parse(run->out);
}

// With -p unzip writes the entry's bare content to standard output, without headings, so the text
// can be compared byte for byte.
std::string entry_text(const fs::path& archive, const std::string& name) {
  auto run = test::run_tool("unzip", {"-p", archive.string(), name});
  EXPECT_TRUE(run && run->success());
  return run ? run->out : "";
}

// Directory iteration has no defined order, so names are gathered in a set; comparing whole sets
// also catches a leftover file that no case expects.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A converted track as the page passes it: the conversion record's other keys come along.
Json track(const std::string& id, const std::string& title, const fs::path& path, const std::string& file_name) {
  // The size is read just for a regular file, as file_size can throw on the missing and special
  // paths some cases pass; those get 0. The digest "ab" is not the file's own: the manifest is
  // expected to repeat the given text.
  return {{"id", id},
          {"title", title},
          {"artist", "Artista"},
          {"outputPath", path.string()},
          {"fileName", file_name},
          {"fileSizeBytes", fs::exists(path) && fs::is_regular_file(path) ? fs::file_size(path) : 0},
          {"sha256", "ab"},
          {"codec", "aac"},
          {"bitrateKbps", 256},
          {"presetId", "aac_256"},
          {"convertedAt", 1700000000}};
}

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Members are destroyed in reverse order, so the app goes first and the temporary folder is
// removed after it.
struct ExportTest : ::testing::Test {
  test::TempDir dir;
  test::AppFixture app{{&register_export}};
  // Sources live under "src", apart from the destinations, so a listing of a destination shows
  // nothing but output. Different lengths in seconds give files with different content.
  fs::path audio(const std::string& name, double seconds = 1) {
    const fs::path p = dir.path() / "src" / name;
    fs::create_directories(p.parent_path());
    test::make_audio(p, {.seconds = seconds});
    return p;
  }
  // Forms the path without creating it, so a successful export also shows that the command makes
  // the folder.
  fs::path dest(const std::string& name = "out") { return dir.path() / name; }
};

TEST_F(ExportTest, PackageHoldsTheManifestAndTheTracksInOrder) {
  const fs::path a = audio("a.m4a"), b = audio("b.mp3", 2);
  // The slash in the id and the colon in the file name must turn into underscores in the entry
  // name but stay as they are in the manifest. The quotes and the newline in the title exercise
  // JSON escaping.
  Json t1 = track("trk/1", "Say \"Hi\"\n", a, "Song: One.m4a");
  Json t2 = track("t\xC3\xA9", "\xE6\x97\xA5", b, "b.mp3");
  t2["album"] = "\xC3\x81lbum";
  t2["year"] = 1999;
  t2["genres"] = {"Rock", "Pop"};
  t2.erase("artist");  // reads as the empty text
  // The id is given last here yet expected first in the manifest, whose keys come out in
  // alphabetical order.
  const Json playlists = Json::array({{{"name", "Mix"}, {"trackIds", {"trk/1", "t\xC3\xA9"}}, {"id", "p1"}}});

  const std::uint64_t before = now();
  auto r = app.invoke("create_manual_export",
                      {{"request", {{"destinationDirectory", dest().string()}, {"tracks", {t1, t2}}, {"playlists", playlists}}}});
  const std::uint64_t after = now();
  ASSERT_TRUE(r) << r.error();
  const std::uint64_t total = fs::file_size(a) + fs::file_size(b);
  const std::string path = (*r)["outputPath"];
  EXPECT_EQ(r->dump(), Json({{"outputPath", path}, {"trackCount", 2}, {"totalBytes", total}}).dump());
  // "Sorvanta-" has 9 characters, and stoull stops at the dot: "Sorvanta-1700000000.svtexport"
  // reads as 1700000000.
  const std::uint64_t stamp = std::stoull(fs::path(path).filename().string().substr(9));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(path, (dest() / ("Sorvanta-" + std::to_string(stamp) + ".svtexport")).string());
  EXPECT_EQ(names_in(dest()), std::set<std::string>{fs::path(path).filename().string()});  // no work file left

  Json listing = python_listing(path);
  EXPECT_TRUE(listing["bad"].is_null());
  EXPECT_FALSE(listing["zip64"]);
  const std::vector<std::string> names = {"manifest.json", "tracks/trk_1_Song_ One.m4a", "tracks/t\xC3\xA9_b.mp3"};
  ASSERT_EQ(listing["entries"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json& e = listing["entries"][i];
    EXPECT_EQ(e["name"], names[i]);
    // Method 8 is deflate.
    EXPECT_EQ(e["method"], 8);
    // The earliest moment a ZIP date can express. A fixed date keeps the entries independent of
    // the clock and of the source files' times.
    EXPECT_EQ(e["date"], Json::array({1980, 1, 1, 0, 0, 0}));
    // Octal mode of a regular file with rw-r--r-- permissions, whatever the source's own; it is
    // meaningful because system 3 below marks the entry as made on Unix.
    EXPECT_EQ(e["mode"], 0100644);
    EXPECT_EQ(e["system"], 3);
    // Bit 0x800 declares the entry name to be UTF-8. Of the three names, the one at index 2 holds
    // a non-ASCII letter, so the flag is expected there and nowhere else.
    EXPECT_EQ(e["flags"], i == 2 ? 0x800 : 0);
  }
  EXPECT_EQ(listing["entries"][1]["sha256"], sha256_file_hex(a));
  EXPECT_EQ(listing["entries"][2]["sha256"], sha256_file_hex(b));

  const std::string manifest = entry_text(path, "manifest.json");
  // The manifest's time may be a second or more later than the one in the file name, so it is
  // bounded by that stamp and the end of the call, not required to be equal.
  const auto created_at = Json::parse(manifest)["createdAt"].get<std::uint64_t>();
  EXPECT_GE(created_at, stamp);
  EXPECT_LE(created_at, after);
  // The exact text matters: two-space indent, sorted keys, null for an absent album, year or
  // genres, an empty string for the erased artist, UTF-8 letters left unescaped and no newline
  // after the last brace.
  const std::string expected =
      "{\n"
      "  \"createdAt\": " + std::to_string(created_at) + ",\n"
      "  \"playlists\": [\n"
      "    {\n"
      "      \"id\": \"p1\",\n"
      "      \"name\": \"Mix\",\n"
      "      \"trackIds\": [\n"
      "        \"trk/1\",\n"
      "        \"t\xC3\xA9\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"schemaVersion\": 1,\n"
      "  \"tracks\": [\n"
      "    {\n"
      "      \"album\": null,\n"
      "      \"artist\": \"Artista\",\n"
      "      \"bitrateKbps\": 256,\n"
      "      \"codec\": \"aac\",\n"
      "      \"fileName\": \"Song: One.m4a\",\n"
      "      \"fileSizeBytes\": " + std::to_string(fs::file_size(a)) + ",\n"
      "      \"genres\": null,\n"
      "      \"id\": \"trk/1\",\n"
      "      \"outputPath\": \"" + a.string() + "\",\n"
      "      \"sha256\": \"ab\",\n"
      "      \"title\": \"Say \\\"Hi\\\"\\n\",\n"
      "      \"year\": null\n"
      "    },\n"
      "    {\n"
      "      \"album\": \"\xC3\x81lbum\",\n"
      "      \"artist\": \"\",\n"
      "      \"bitrateKbps\": 256,\n"
      "      \"codec\": \"aac\",\n"
      "      \"fileName\": \"b.mp3\",\n"
      "      \"fileSizeBytes\": " + std::to_string(fs::file_size(b)) + ",\n"
      "      \"genres\": [\n"
      "        \"Rock\",\n"
      "        \"Pop\"\n"
      "      ],\n"
      "      \"id\": \"t\xC3\xA9\",\n"
      "      \"outputPath\": \"" + b.string() + "\",\n"
      "      \"sha256\": \"ab\",\n"
      "      \"title\": \"\xE6\x97\xA5\",\n"
      "      \"year\": 1999\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(manifest, expected);
}

TEST_F(ExportTest, EmptyPackageHoldsOnlyTheManifest) {
  // "playlists" is left out altogether, which its defaulted field allows, and an empty track list
  // is still a valid export.
  auto r = app.invoke("create_manual_export", {{"request", {{"destinationDirectory", dest().string()}, {"tracks", Json::array()}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["trackCount"], 0);
  EXPECT_EQ((*r)["totalBytes"], 0);
  Json listing = python_listing((*r)["outputPath"].get<std::string>());
  ASSERT_EQ(listing["entries"].size(), 1u);
  const std::string manifest = entry_text((*r)["outputPath"].get<std::string>(), "manifest.json");
  const auto created_at = Json::parse(manifest)["createdAt"].get<std::uint64_t>();
  // Empty lists are written as [] on the key's own line, unlike filled ones, which take a line per
  // element.
  EXPECT_EQ(manifest, "{\n  \"createdAt\": " + std::to_string(created_at) +
                          ",\n  \"playlists\": [],\n  \"schemaVersion\": 1,\n  \"tracks\": []\n}");
}

TEST_F(ExportTest, RecordsReadByKeyOrByPosition) {
  const fs::path a = audio("a.m4a");
  // Values follow the order of ExportTrack's fields: the null after "Artist" is the album, the
  // last two are year and genres. The declared size of 10 is not the file's real size, and the
  // export still succeeds.
  const Json positional = Json::array({"id1", "Title", "Artist", nullptr, a.string(), "a.m4a", 10, "ab", "aac", 256,
                                       nullptr, nullptr});
  // The request itself is positional too: destination, tracks, playlists.
  auto ok = app.invoke("create_manual_export",
                       {{"request", Json::array({dest().string(), Json::array({positional}), Json::array()})}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["trackCount"], 1);

  Json no_path = track("x", "T", a, "a.m4a");
  no_path.erase("outputPath");
  Json wide = track("x", "T", a, "a.m4a");
  // Above 65535, the largest 16-bit value. It must be refused with an error, not wrapped to 70000
  // - 65536 = 4464.
  wide["bitrateKbps"] = 70000;
  // The expected texts tell two failures apart: an argument missing from the call names the
  // command and the required key, while a gap inside a given record names the field.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"create_manual_export", Json::object(), "invalid args `request` for command `create_manual_export`: command create_manual_export missing required key request"},
      {"create_manual_export", {{"request", {{"tracks", Json::array()}}}}, "invalid args `request` for command `create_manual_export`: missing field `destinationDirectory`"},
      {"create_manual_export", {{"request", {{"destinationDirectory", "d"}, {"tracks", {no_path}}}}}, "invalid args `request` for command `create_manual_export`: missing field `outputPath`"},
      {"create_manual_export", {{"request", {{"destinationDirectory", "d"}, {"tracks", {wide}}}}}, "invalid args `request` for command `create_manual_export`: invalid value: integer `70000`, expected u16"},
      {"export_compatible_tracks", {{"tracks", Json::array()}}, "invalid args `destinationDirectory` for command `export_compatible_tracks`: command export_compatible_tracks missing required key destinationDirectory"},
      {"export_compatible_tracks", {{"destinationDirectory", "d"}, {"tracks", {no_path}}}, "invalid args `tracks` for command `export_compatible_tracks`: missing field `outputPath`"},
  };
  for (const auto& c : cases) {
    auto r = app.invoke(c.command, c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ExportTest, NullReadsAsAbsent) {
  const fs::path a = audio("a.m4a");
  Json keyed = track("k", "T", a, "a.m4a");
  keyed["artist"] = nullptr;
  // The third place is the artist, where null must read as empty text; the fourth is the album,
  // where null is simply no value.
  const Json positional = Json::array({"p", "T", nullptr, nullptr, a.string(), "a.m4a", 10, "ab", "aac", 256,
                                       nullptr, nullptr});
  // Each form gets its own destination: names change once a second, so two exports into one folder
  // within the same second would aim at the same file.
  struct Case {
    std::string name;
    Json request;
  } cases[] = {
      {"object form", {{"destinationDirectory", dest("o").string()}, {"tracks", {keyed}}, {"playlists", nullptr}}},
      {"array form", Json::array({dest("a").string(), Json::array({positional}), nullptr})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app.invoke("create_manual_export", {{"request", c.request}});
    ASSERT_TRUE(r) << r.error();
    Json manifest = Json::parse(entry_text((*r)["outputPath"].get<std::string>(), "manifest.json"));
    EXPECT_EQ(manifest["playlists"], Json::array());
    EXPECT_EQ(manifest["tracks"][0]["artist"], "");
  }
  // This command takes the tracks as a direct argument instead of inside a request, so null
  // handling is checked on that path as well.
  auto folder = app.invoke("export_compatible_tracks", {{"destinationDirectory", dest("c").string()}, {"tracks", {keyed}}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ((*folder)["trackCount"], 1);
}

// Each failure ends the command with its text; the work file stays with what was
// written, and nothing carries the final name.
TEST_F(ExportTest, PackageFailures) {
  const fs::path a = audio("a.m4a");
  fs::create_directories(dir.path() / "folder-as-track");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe-as-track").c_str(), 0600), 0);
  test::write_text(dir.path() / "plain-file", "x");
  // Incompressible, past the deflater's output buffer: the write itself meets the limit.
  const fs::path big = dir.path() / "src" / "big.m4a";
  test::write_text(big, [] {
    std::string s(400000, '\0');
    // Unsigned arithmetic wraps modulo 2^32, and the fixed start value gives the same bytes on
    // each run. The top byte of each state is kept.
    std::uint32_t x = 1;
    for (auto& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return s;
  }());
  // The second the command will use is not known yet, so the coming ten are listed; the setup then
  // blocks the name for whichever one is hit. The bound reads the clock again at each step, so a
  // slow pass lengthens the list.
  auto stamps = [] {
    std::vector<std::string> s;
    for (std::uint64_t t = now(); t < now() + 10; ++t) s.push_back(std::to_string(t));
    return s;
  };
  struct Case {
    std::string name;
    std::string destination;
    Json tracks;
    std::string error;
    // Whether a non-empty work file must remain: true where the failure comes after the package
    // was begun, false where the destination or the work file itself could not be made.
    bool work_file_left;
    std::function<void(const fs::path&)> prepare = nullptr;
    // Largest file size the process may write during the call; unlimited unless a case lowers it.
    rlim_t file_limit = RLIM_INFINITY;
  } cases[] = {
      {"empty", "", Json::array(), "Elige una carpeta de exportación", false},
      {"blank", " \t\xC2\xA0\n", Json::array(), "Elige una carpeta de exportación", false},
      {"under a file", (dir.path() / "plain-file" / "sub").string(), Json::array(), "Not a directory (os error 20)", false},
      {"a file", (dir.path() / "plain-file").string(), Json::array(), "File exists (os error 17)", false},
      {"missing track", dest("m").string(), {track("a", "A", a, "a.m4a"), track("m", "M", dir.path() / "gone.m4a", "gone.m4a")},
       "No se pudo abrir " + (dir.path() / "gone.m4a").string() + ": No such file or directory (os error 2)", true},
      {"path with NUL", dest("n").string(), {track("n", "N", std::string("/tmp/a\0b", 8), "n.m4a")},
       std::string("No se pudo abrir /tmp/a\0b", 25) + ": No such file or directory (os error 2)", true},
      {"same track twice", dest("d").string(), {track("a", "A", a, "a.m4a"), track("a", "A", a, "a.m4a")},
       "invalid Zip archive: Duplicate filename", true},
      {"track is a folder", dest("f").string(), {track("f", "F", dir.path() / "folder-as-track", "f.m4a")},
       "Is a directory (os error 21)", true},
      // Neither waited on (a pipe without a writer) nor read without end (a device).
      {"track is a named pipe", dest("p").string(), {track("p", "P", dir.path() / "pipe-as-track", "p.m4a")},
       "No se pudo abrir " + (dir.path() / "pipe-as-track").string() + ": Invalid argument (os error 22)", true},
      {"track is a device", dest("z").string(), {track("z", "Z", "/dev/zero", "z.m4a")},
       "No se pudo abrir /dev/zero: Invalid argument (os error 22)", true},
      {"work file cannot be made", dest("w").string(), Json::array(), "Is a directory (os error 21)", false,
       [&](const fs::path& d) {
         // A folder under the work name makes opening it for writing fail. Being folders, these do
         // not count as a work file in the check below.
         for (const auto& s : stamps()) fs::create_directories(d / ("Sorvanta-" + s + ".part.svtexport"));
       }},
      {"package cannot be renamed", dest("r").string(), {track("a", "A", a, "a.m4a")}, "Is a directory (os error 21)", true,
       [&](const fs::path& d) {
         // A file cannot be renamed onto a folder, so the failure comes at the last step, when the
         // work file is already complete.
         for (const auto& s : stamps()) {
           fs::create_directories(d / ("Sorvanta-" + s + ".svtexport"));
           test::write_text(d / ("Sorvanta-" + s + ".svtexport") / "keep", "k");
         }
       }},
      {"writing into an entry fails", dest("l").string(), {track("big", "B", big, "big.m4a")},
       "File too large (os error 27)", true, nullptr, 16384},
  };
  // Writing past the size limit raises this signal, whose default action ends the process. Once
  // ignored, the write fails with error 27 instead, which the command can report.
  signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(c.destination);
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // The soft limit alone is lowered; the hard limit stays, so the old value can be restored
    // without privileges.
    lim.rlim_cur = c.file_limit;
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = app.invoke("create_manual_export", {{"request", {{"destinationDirectory", c.destination}, {"tracks", c.tracks}}}});
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // otherwise keep the limit for later tests. The limit covers the whole process, including the
    // pool thread that writes.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Cases refused for their destination leave no folder to inspect.
    if (!fs::is_directory(c.destination)) continue;
    bool work = false;
    for (const auto& e : fs::directory_iterator(c.destination)) {
      const std::string n = e.path().filename().string();
      // Both conditions are needed: one case makes folders under this very suffix. A regular file
      // with any other name, a finished package included, fails the branch below.
      if (n.ends_with(".part.svtexport") && e.is_regular_file()) {
        work = true;
        EXPECT_GT(fs::file_size(e.path()), 0u);
      } else {
        EXPECT_TRUE(e.is_directory()) << n;  // only what the case made itself
      }
    }
    EXPECT_EQ(work, c.work_file_left);
  }
}

TEST_F(ExportTest, DestinationIsUsedUntrimmed) {
  // Spaces at both ends of the last folder name must survive into the path. Its parent "deep" does
  // not exist either, so missing parents have to be made as well.
  const std::string spaced = (dir.path() / "deep" / " spaced  ").string();
  auto r = app.invoke("create_manual_export", {{"request", {{"destinationDirectory", spaced}, {"tracks", Json::array()}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["outputPath"].get<std::string>().starts_with(spaced + "/Sorvanta-"));
  EXPECT_TRUE(fs::is_directory(spaced));
  // The folder now exists from the first export, so this also shows that an existing destination
  // is accepted.
  auto c = app.invoke("export_compatible_tracks", {{"destinationDirectory", spaced}, {"tracks", Json::array()}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE((*c)["outputPath"].get<std::string>().starts_with(spaced + "/Sorvanta Compatible "));
}

TEST_F(ExportTest, CompatibleFolderHoldsNamedCopies) {
  // c1 and c2 differ in length so that their contents differ; both will be exported under one
  // name, and the test must tell which copy remained.
  const fs::path a = audio("a.m4a"), b = audio("b.mp3"), c1 = audio("c1.m4a", 1), c2 = audio("c2.m4a", 2);
  // Neither this path nor its file name has an extension, yet the copy is expected to end in .m4a.
  const fs::path bare = dir.path() / "src" / "bare";
  fs::copy_file(a, bare);
  // Mode 0640, set so that the check at the end can show the copy takes the source's permissions.
  fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Json ta = track("1", "Back: In", a, "a.m4a");
  ta["artist"] = "AC/DC";
  Json tb = track("2", "Solo", b, "b.mp3");
  // With no artist the name is expected to begin with the "Sin título" fallback.
  tb.erase("artist");
  Json tbare = track("3", "T", bare, "bare");
  tbare["artist"] = "A";
  Json tc1 = track("4", "Y", c1, "c1.m4a"), tc2 = track("5", "Y", c2, "c2.m4a");
  // Same artist and same title: both tracks map to "X - Y.m4a".
  tc1["artist"] = tc2["artist"] = "X";

  const std::uint64_t before = now();
  auto r = app.invoke("export_compatible_tracks",
                      {{"destinationDirectory", dest().string()}, {"tracks", {ta, tb, tbare, tc1, tc2}}});
  ASSERT_TRUE(r) << r.error();
  const fs::path folder = (*r)["outputPath"].get<std::string>();
  // "Sorvanta Compatible " with its final space has 20 characters; the digits after it are the
  // second.
  const std::uint64_t stamp = std::stoull(folder.filename().string().substr(20));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(folder, dest() / ("Sorvanta Compatible " + std::to_string(stamp)));
  // The answer counts tracks processed, not files left: c1 is included although c2 replaces its
  // copy, so five tracks leave four files.
  const std::uint64_t total =
      fs::file_size(a) + fs::file_size(b) + fs::file_size(bare) + fs::file_size(c1) + fs::file_size(c2);
  EXPECT_EQ(r->dump(), Json({{"outputPath", folder.string()}, {"trackCount", 5}, {"totalBytes", total}}).dump());
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"AC_DC - Back_ In.m4a", "Sin t\xC3\xADtulo - Solo.mp3", "A - T.m4a",
                                                     "X - Y.m4a"}));
  EXPECT_EQ(test::read_text(folder / "AC_DC - Back_ In.m4a"), test::read_text(a));
  EXPECT_EQ(test::read_text(folder / "A - T.m4a"), test::read_text(bare));
  EXPECT_EQ(test::read_text(folder / "X - Y.m4a"), test::read_text(c2));  // the later one wins
  EXPECT_EQ(fs::status(folder / "AC_DC - Back_ In.m4a").permissions(), fs::status(a).permissions());

  // An empty list still creates the stamped folder and answers its path.
  auto empty = app.invoke("export_compatible_tracks", {{"destinationDirectory", dest("e").string()}, {"tracks", Json::array()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["trackCount"], 0);
  EXPECT_TRUE(fs::is_empty((*empty)["outputPath"].get<std::string>()));
}

TEST_F(ExportTest, CompatibleFailuresKeepEarlierCopies) {
  const fs::path a = audio("a.m4a");
  fs::create_directories(dir.path() / "a-folder.m4a");
  Json first = track("1", "First", a, "a.m4a");
  struct Case {
    std::string name;
    std::string destination;
    Json tracks;
    std::string error;
    // Exact names expected in the export folder after the failure; empty where no folder is made,
    // which skips the search for it.
    std::set<std::string> left;
    std::function<void(const fs::path&)> prepare = nullptr;
  } cases[] = {
      {"blank", "  ", Json::array(), "Elige una carpeta de exportación", {}},
      {"missing", dest("m").string(), {first, track("2", "Gone", dir.path() / "gone.m4a", "gone.m4a")},
       "No se encuentra " + (dir.path() / "gone.m4a").string(), {"Artista - First.m4a"}},
      {"a folder", dest("f").string(), {first, track("2", "F", dir.path() / "a-folder.m4a", "f.m4a")},
       "No se encuentra " + (dir.path() / "a-folder.m4a").string(), {"Artista - First.m4a"}},
      {"copy cannot be renamed", dest("r").string(), {first}, "Is a directory (os error 21)",
       {"Artista - First.m4a", "Artista - First.part.m4a"},
       [](const fs::path& d) {
         for (std::uint64_t t = now(); t < now() + 10; ++t) {
           // A folder already holds the copy's final name, so the copy is written in full under
           // its work name and then fails at the rename. That is why the expected names include
           // "Artista - First.part.m4a".
           const fs::path taken = d / ("Sorvanta Compatible " + std::to_string(t)) / "Artista - First.m4a";
           fs::create_directories(taken);
           test::write_text(taken / "keep", "k");
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(c.destination);
    const std::uint64_t before = now();
    auto r = app.invoke("export_compatible_tracks", {{"destinationDirectory", c.destination}, {"tracks", c.tracks}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    if (c.left.empty()) continue;
    fs::path folder;
    // A failed command answers no path, so the folder is looked for under each second since just
    // before the call.
    for (std::uint64_t t = before; t <= now(); ++t)
      if (fs::exists(fs::path(c.destination) / ("Sorvanta Compatible " + std::to_string(t))))
        folder = fs::path(c.destination) / ("Sorvanta Compatible " + std::to_string(t));
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(names_in(folder), c.left);
  }
}

// Past 65,535 entries the classic end record cannot count them: ZIP64 end records do.
TEST_F(ExportTest, PackageWithMoreEntriesThanTheClassicFormatCounts) {
  const fs::path tiny = dir.path() / "tiny";
  test::write_text(tiny, "t");
  Json tracks = Json::array();
  // Distinct ids keep the entry names distinct, as a repeated name is refused; the one-byte source
  // they share keeps the run small.
  for (int i = 0; i < 65536; ++i) tracks.push_back(track("t" + std::to_string(i), "T", tiny, "x"));
  auto r = app.invoke("create_manual_export", {{"request", {{"destinationDirectory", dest().string()}, {"tracks", tracks}}}});
  ASSERT_TRUE(r) << r.error();
  // 65536 tracks of one byte each.
  EXPECT_EQ((*r)["totalBytes"], 65536);
  Json listing = python_listing((*r)["outputPath"].get<std::string>());
  EXPECT_TRUE(listing["zip64"]);
  // One more than the tracks, for the manifest. It takes index 0, so index 65536 is the track
  // numbered 65535.
  ASSERT_EQ(listing["entries"].size(), 65537u);
  EXPECT_EQ(listing["entries"][65536]["name"], "tracks/t65535_x");
  // With -t unzip reads each entry back and checks its CRC, so a listing that merely looks right
  // is not enough.
  auto test = test::run_tool("unzip", {"-tq", (*r)["outputPath"].get<std::string>()});
  ASSERT_TRUE(test);
  EXPECT_EQ(test->exit_code, 0) << test->out << test->err;
}

}  // namespace
}  // namespace svt::convert
