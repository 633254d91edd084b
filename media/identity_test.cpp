// File identity, tag reading and the plain imports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "media/identity.hpp"
#include "media/import.hpp"
#include "shell/custom_paths.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// The two short inputs are checked against their well-known digests, and the large one against
// openssl as a second, independent reader. The error cases pin the exact text, because a caller
// gets it as the answer's error.
TEST(MediaIdentity, Sha256OfContentAndItsFailures) {
  test::TempDir tmp;
  test::write_text(tmp.path() / "empty", "");
  test::write_text(tmp.path() / "abc", "abc");
  // 200 * 1024 + 7 is 204807 bytes: three full 64 KiB blocks (196608) and a last partial one of
  // 8199, so both the carrying over between blocks and the short final read are exercised.
  std::string big(200 * 1024 + 7, 'q');  // crosses several 64 KiB blocks
  test::write_text(tmp.path() / "big", big);
  EXPECT_EQ(sha256_file((tmp.path() / "empty").string()).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file((tmp.path() / "abc").string()).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // With -r the digest comes first on the output line, so its first 64 characters are all that is
  // compared.
  auto openssl = test::run_tool("openssl", {"dgst", "-sha256", "-r", (tmp.path() / "big").string()});
  ASSERT_TRUE(openssl);
  EXPECT_EQ(sha256_file((tmp.path() / "big").string()).value(), openssl->out.substr(0, 64));
  EXPECT_EQ(sha256_file((tmp.path() / "none").string()).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(sha256_file(tmp.path().string()).error(), "Is a directory (os error 21)");
  // The explicit length 3 keeps the NUL inside the name. Without it the string would end at "a"
  // and the case would only repeat the missing file above.
  EXPECT_EQ(sha256_file(std::string("a\0b", 3)).error(), "No such file or directory (os error 2)");
  // Neither waited on (a named pipe without a writer) nor read without end (a device).
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.mp3").c_str(), 0600), 0);
  EXPECT_EQ(sha256_file((tmp.path() / "pipe.mp3").string()).error(), "Invalid argument (os error 22)");
  // This device never reports an end, so a reader that merely looped until end of file would hang
  // the test here instead of failing it.
  EXPECT_EQ(sha256_file("/dev/zero").error(), "Invalid argument (os error 22)");
}

// Each case feeds an answer text straight to the reading, so no ffprobe runs and the path need not
// exist.
TEST(MediaIdentity, TagLookupRules) {
  struct Case {
    const char* what;
    std::string out;
    std::string title, artist;
    std::optional<std::string> album;
    double duration;
  };
  // The path matters only for the fallback title: folder and extension go, and `_` and `-` become
  // spaces, which gives "My Song x" wherever no usable title is found.
  const std::string p = "/m/My_Song-x.mp3";
  // Two steps are kept apart here: a key is first picked within one tag set, then judged usable.
  // With "title" blank and "TITLE" set to "Up", the exact key is picked, found blank, and "Up" is
  // never tried; only the stream's tags or the file title can follow. For the artist, both places
  // are asked for `artist` before `album_artist` counts. The duration is taken from text only, so
  // the number 12.5 gives 0, while "-1.5e1" gives -15, sign kept.
  const Case cases[] = {
      {"plain tags", R"({"format":{"duration":"187.402000","tags":{"title":" T ","artist":"A","album":"B"}}})", "T",
       "A", "B", 187.402},
      {"upper-case keys only", R"({"format":{"tags":{"TITLE":"Up","ARTIST":"UA"}}})", "Up", "UA", std::nullopt, 0},
      {"blank exact key hides the upper one", R"({"format":{"tags":{"title":"  ","TITLE":"Up"}}})", "My Song x",
       "Unknown artist", std::nullopt, 0},
      {"mixed case is found", R"({"format":{"tags":{"Title":"Mixed","aRtIsT":"MA"}}})", "Mixed", "MA", std::nullopt,
       0},
      {"exact key, then upper case, then any case", R"({"format":{"tags":{"Album":"c","ALBUM":"b","album":"a"}}})",
       "My Song x", "Unknown artist", "a", 0},
      {"upper case before mixed case", R"({"format":{"tags":{"Album":"c","ALBUM":"b"}}})", "My Song x",
       "Unknown artist", "b", 0},
      {"stream tags stand in for each missing key",
       R"({"streams":[{"tags":{"title":"ST","ARTIST":"SA","album":"SB"}}],"format":{"tags":{"album":"FB"}}})", "ST",
       "SA", "FB", 0},
      {"a blank container tag gives way to the stream's",
       R"({"streams":[{"tags":{"Title":"ST"}}],"format":{"tags":{"title":" "}}})", "ST", "Unknown artist",
       std::nullopt, 0},
      {"the stream's artist before the container's album artist",
       R"({"streams":[{"tags":{"artist":"SA"}}],"format":{"tags":{"album_artist":"FAA"}}})", "My Song x", "SA",
       std::nullopt, 0},
      {"only the first stream counts", R"({"streams":[{},{"tags":{"title":"2nd"}}]})", "My Song x",
       "Unknown artist", std::nullopt, 0},
      {"streams not an array", R"({"streams":{"tags":{"title":"x"}}})", "My Song x", "Unknown artist",
       std::nullopt, 0},
      {"bytes that are not UTF-8 read as Windows-1252",
       "{\"format\":{\"tags\":{\"title\":\"Caf\xE9 \\\"del\\\" Mar\",\"artist\":\"\x80\x81\x9F\xA0x\"}}}",
       "Caf\u00E9 \"del\" Mar", "\u20AC\u0081\u0178\u00A0x", std::nullopt, 0},
      {"valid UTF-8 never reinterpreted", "{\"format\":{\"tags\":{\"title\":\"Caf\u00C3\u00A9\"}}}",
       "Caf\u00C3\u00A9", "Unknown artist", std::nullopt, 0},
      {"album artist stands in", R"({"format":{"tags":{"album_artist":"AA","album":"   "}}})", "My Song x", "AA",
       std::nullopt, 0},
      {"non-string tag", R"({"format":{"tags":{"title":5,"artist":["x"]}}})", "My Song x", "Unknown artist",
       std::nullopt, 0},
      {"duration N/A", R"({"format":{"duration":"N/A"}})", "My Song x", "Unknown artist", std::nullopt, 0},
      {"duration as a number", R"({"format":{"duration":12.5}})", "My Song x", "Unknown artist", std::nullopt, 0},
      {"tags not an object", R"({"format":{"tags":"x","duration":"-1.5e1"}})", "My Song x", "Unknown artist",
       std::nullopt, -15},
      {"not JSON", "oops", "My Song x", "Unknown artist", std::nullopt, 0},
      {"JSON with white space", " \n{\"format\":{\"duration\":\"2\"}}\n ", "My Song x", "Unknown artist",
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the same expectation lines.
    SCOPED_TRACE(c.what);
    AudioTags t = tags_from_ffprobe_output(p, c.out);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.artist, c.artist);
    EXPECT_EQ(t.album, c.album);
    EXPECT_DOUBLE_EQ(t.duration, c.duration);
  }
  // The whole text must be a number with at least one digit, and an exponent needs digits of its
  // own. Hexadecimal and "inf" are refused too, although the C library's strtod would take them.
  for (const char* bad : {"", " 1", "1 ", "1.2.3", "e5", ".", "1e", "0x10", "inf"}) EXPECT_FALSE(parse_decimal(bad)) << bad;
  // Digits on one side of the point are enough, and a leading plus is allowed.
  EXPECT_DOUBLE_EQ(parse_decimal("+.5").value(), 0.5);
  EXPECT_DOUBLE_EQ(parse_decimal("5.").value(), 5.0);
}

// Whatever the reader, the shape handed over is read alike: the parsed answer (a text
// kept as its bytes included) gives what the text would.
TEST(MediaIdentity, ParsedAnswerReadsAsItsText) {
  // The extra braces around the tags object make "streams" an array of one object. One pair fewer
  // would make it a plain object, which the reading passes over, and the title would fall back to
  // the file name.
  Json probe = {{"streams", {{{"tags", {{"TITLE", "T\xE9"}}}}}}, {"format", {{"duration", "3.5"}}}};
  AudioTags t = tags_from_probe("/x/a.ogg", probe);
  EXPECT_EQ(t.title, "T\u00E9");
  EXPECT_EQ(t.artist, "Unknown artist");
  EXPECT_DOUBLE_EQ(t.duration, 3.5);
}

// Runs the imports through their registered commands, so argument decoding and the JSON form of
// the answer are tested along with the reading.
class ImportTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_media}};
  // The custom path is set through a free function and not held by the fixture, so it has to be
  // cleared here. TearDown also runs after a failed ASSERT, which keeps one test's setting from
  // reaching the next.
  void TearDown() override { shell::set_custom_ffprobe_path(std::nullopt); }
};

// Four files cover a fully tagged one, one with upper-case keys, a byte-for-byte copy under
// another name, and one with no content at all.
TEST_F(ImportTest, ImportsFilesWithRealTags) {
  fs::path a = tmp.path() / "Tagged.mp3";
  test::make_audio(a, {.seconds = 1, .tags = {{"title", "Noise One"}, {"artist", "Lab"}, {"album", "Tests"}}});
  fs::path b = tmp.path() / "upper_case.flac";
  test::make_audio(b, {.seconds = 1, .tags = {{"TITLE", "Loud"}, {"ALBUM_ARTIST", "Band"}}});
  fs::copy_file(a, tmp.path() / "copy.MP3");
  test::write_text(tmp.path() / "empty.wav", "");

  std::vector<std::string> paths = {a.string(), b.string(), (tmp.path() / "copy.MP3").string(),
                                    (tmp.path() / "empty.wav").string()};
  auto r = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(r) << r.error();
  // An ASSERT, because the indexing below relies on four entries.
  ASSERT_EQ(r->size(), 4u);
  const Json& t = (*r)[0];
  std::string sha = sha256_file(a.string()).value();
  // The duration is the batch import's, read the same way.
  auto batch = app.invoke("batch_import_with_fingerprint", {{"paths", {a.string()}}});
  ASSERT_TRUE(batch && batch->size() == 1u);
  // Guards the comparison below: had both imports fallen back to 0, the durations would still
  // agree.
  EXPECT_GT((*batch)[0]["duration"].get<double>(), 0.5);
  // Comparing the serialized text catches a missing, additional or renamed member, which checks on
  // single fields would let through.
  EXPECT_EQ(t.dump(), Json({{"id", "track_" + sha.substr(0, 16)},
                            {"title", "Noise One"},
                            {"artist", "Lab"},
                            {"album", "Tests"},
                            {"sourcePath", a.string()},
                            {"fileName", "Tagged.mp3"},
                            {"extension", "mp3"},
                            {"fileSizeBytes", fs::file_size(a)},
                            {"sha256", sha},
                            {"duration", (*batch)[0]["duration"]}})
                          .dump());
  EXPECT_EQ((*r)[1]["title"], "Loud");
  EXPECT_EQ((*r)[1]["artist"], "Band");
  EXPECT_TRUE((*r)[1]["album"].is_null());
  // The id comes from the content's digest alone, so the copy shares it; two tracks of one answer
  // may therefore have equal ids.
  EXPECT_EQ((*r)[2]["id"], t["id"]);
  EXPECT_EQ((*r)[2]["fileName"], "copy.MP3");
  // The extension is lower-cased while the file name above keeps its own case.
  EXPECT_EQ((*r)[2]["extension"], "mp3");
  // These are the first 16 digits of the digest of empty content. An empty file is thus imported
  // like any other, with the default tags.
  EXPECT_EQ((*r)[3]["id"], "track_e3b0c44298fc1c14");
  EXPECT_EQ((*r)[3]["title"], "empty");
  EXPECT_EQ((*r)[3]["artist"], "Unknown artist");
  EXPECT_EQ((*r)[3]["duration"], 0.0);

  auto one = app.invoke("import_audio_file", {{"path", a.string()}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->dump(), t.dump());

  auto folder = app.invoke("import_audio_folder", {{"folderPath", tmp.path().string()}});
  ASSERT_TRUE(folder) << folder.error();
  std::vector<std::string> names;
  for (const auto& x : *folder) names.push_back(x["fileName"]);
  // The order is by byte value and not alphabetical: the capital T sorts before the lower-case c.
  EXPECT_EQ(names, (std::vector<std::string>{"Tagged.mp3", "copy.MP3", "empty.wav", "upper_case.flac"}));
}

TEST_F(ImportTest, FailuresEndTheWholeImport) {
  fs::path a = tmp.path() / "a.mp3";
  // A regular file that holds no audio is still importable, so in the first case below the
  // directory alone causes the error.
  test::write_text(a, "not audio");
  std::string dir = tmp.path().string();
  std::string gone = (tmp.path() / "gone.mp3").string();
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  // A directory and a missing path give the same message. The last case fails while the arguments
  // are decoded, before any path is looked at.
  const Case cases[] = {
      {"import_audio_files", {{"paths", {a.string(), dir}}}, dir + " is not a file"},
      {"import_audio_files", {{"paths", {gone}}}, gone + " is not a file"},
      {"import_audio_file", {{"path", dir}}, dir + " is not a file"},
      {"import_audio_folder", {{"folderPath", a.string()}}, a.string() + " is not a directory"},
      {"import_audio_files", {{"paths", "x"}},
       "invalid args `paths` for command `import_audio_files`: invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = app.invoke(c.cmd, c.args);
    // Must end the test on an unexpected success, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ImportTest, MissingFfprobeGivesDefaults) {
  fs::path a = tmp.path() / "Some_Title.ogg";
  // The file does carry a title, so "Some Title" below can only come from the file name, not from
  // a tag that was read after all.
  test::make_audio(a, {.seconds = 1, .tags = {{"title", "Real"}}});
  shell::set_custom_ffprobe_path((tmp.path() / "no-such-ffprobe").string());
  auto r = app.invoke("import_audio_file", {{"path", a.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["title"], "Some Title");
  EXPECT_EQ((*r)["artist"], "Unknown artist");
  EXPECT_TRUE((*r)["album"].is_null());
}

// Takes numbers so that zero bytes and values above 127 can be written plainly; a string literal
// would end at its first zero.
std::string bytes_of(std::initializer_list<int> b) { return std::string(b.begin(), b.end()); }

// A tag block of ID3v2.4 text frames (UTF-8), as a tagger puts before the audio.
std::string id3v24(const std::vector<std::pair<std::string, std::string>>& frames) {
  // ID3v2.4 sizes use four bytes of seven bits, the top bit clear: 200 becomes 0, 0, 1, 72. Sizes
  // must stay below 2^28, as higher bits are dropped.
  auto syncsafe = [](std::size_t n) {
    return bytes_of({int((n >> 21) & 127), int((n >> 14) & 127), int((n >> 7) & 127), int(n & 127)});
  };
  std::string body;
  // A frame is its id, size, two flag bytes and content. The size counts the encoding byte (3,
  // UTF-8) as well as the text, hence the + 1: "Block T" has size 8 and takes 18 bytes with its
  // 10-byte header.
  for (const auto& [id, text] : frames) body += id + syncsafe(text.size() + 1) + std::string(2, '\0') + "\x03" + text;
  // The size in the tag header leaves out these ten header bytes and covers the frames only.
  return "ID3" + bytes_of({4, 0, 0}) + syncsafe(body.size()) + body;
}

// The 128-byte ID3v1 trailer, its texts given as the Latin-1 bytes it holds.
std::string id3v1(const std::string& title, const std::string& artist, const std::string& album) {
  // Each text must be at most 30 bytes; a longer one would make the unsigned subtraction wrap to a
  // huge padding length.
  auto field = [](const std::string& v) { return v + std::string(30 - v.size(), '\0'); };
  // 3 + 3 * 30 + 4 + 30 + 1 makes the 128 bytes: marker, three texts, year, blank comment and
  // genre, where 255 means none.
  return "TAG" + field(title) + field(artist) + field(album) + "1999" + field("") + bytes_of({255});
}

// Files as taggers and encoders write them, read through the import command.
TEST_F(ImportTest, TagsFromWhereTheFileKeepsThem) {
  const fs::path d = tmp.path();
  test::make_audio_with(d / "vorbis.ogg", {"-c:a", "libvorbis", "-metadata", "title=Ogg T", "-metadata", "artist=Ogg A",
                            "-metadata", "album=Ogg B"});
  test::make_audio_with(d / "opus.opus", {"-c:a", "libopus", "-metadata", "TITLE=Opus T", "-metadata", "Album_Artist=Opus AA"});
  test::make_audio_with(d / "mixed.flac", {"-metadata", "Title=Flac T", "-metadata", "aRtIsT=Flac A", "-metadata", "Album=Flac B"});
  // Neither kind of ID3 tag is written and the source's metadata is dropped, so the trailer
  // appended next is the only tag in the file.
  test::make_audio_with(d / "v1.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_id3v1", "0", "-map_metadata", "-1"});
  {
    // The trailer is recognised only as the last 128 bytes, so it goes after everything else. Its
    // \x80 tells the encodings apart: a euro sign in Windows-1252, a control character in Latin-1.
    std::string bytes = test::read_text(d / "v1.mp3") + id3v1("Caf\xE9 del Mar", "Se\xF1or \x80", "\xC1lbum");
    test::write_text(d / "v1.mp3", bytes);
  }
  // The artist is valid UTF-8 that merely looks wrongly decoded; it has to come through unchanged
  // and not be "repaired" to an n with a tilde.
  test::make_audio_with(d / "v24.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "4", "-metadata", "title=Caf\u00E9 \u2713",
                         "-metadata", "artist=Ni\u00C3\u00B1o", "-metadata", "album=\u00C1lbum"});
  // An Ogg file with an ID3v2 block before it: the block's tags are the container's.
  test::make_audio_with(d / "plain.ogg", {"-c:a", "libvorbis", "-metadata:s:a:0", "title=Stream T", "-metadata:s:a:0",
                           "artist=Stream A"});
  // The block has no artist on purpose: title and album must come from it and the artist from the
  // stream, which shows that the choice is made per key.
  test::write_text(d / "both.ogg", id3v24({{"TIT2", "Block T"}, {"TALB", "Block B"}}) +
                                       test::read_text(d / "plain.ogg"));
  struct Case {
    const char* file;
    std::string title, artist;
    Json album;
  };
  const Case cases[] = {
      {"vorbis.ogg", "Ogg T", "Ogg A", "Ogg B"},
      {"opus.opus", "Opus T", "Opus AA", nullptr},
      {"mixed.flac", "Flac T", "Flac A", "Flac B"},
      {"v1.mp3", "Caf\u00E9 del Mar", "Se\u00F1or \u20AC", "\u00C1lbum"},
      {"v24.mp3", "Caf\u00E9 \u2713", "Ni\u00C3\u00B1o", "\u00C1lbum"},
      {"both.ogg", "Block T", "Stream A", "Block B"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back((d / c.file).string());
  auto r = app.invoke("import_audio_files", {{"paths", paths}});
  ASSERT_TRUE(r) << r.error();
  // Results are matched to cases by index, which works because the import answers in the order of
  // its paths.
  ASSERT_EQ(r->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ((*r)[i]["title"], cases[i].title);
    EXPECT_EQ((*r)[i]["artist"], cases[i].artist);
    EXPECT_EQ((*r)[i]["album"], cases[i].album);
    // The tolerance leaves room for encoders that pad the audio to whole frames.
    EXPECT_NEAR((*r)[i]["duration"].get<double>(), 1.0, 0.1);
  }
}

// A relative name that looks like an option still reaches ffprobe as a file.
TEST_F(ImportTest, RelativePathIsNotReadAsAnOption) {
  test::make_audio(tmp.path() / "-i.mp3", {.seconds = 1, .tags = {{"title", "Dash"}}});
  fs::path old = fs::current_path();
  // The name has to be passed bare to start with a dash, so the directory is changed instead. It
  // belongs to the whole process and is put back before the checks.
  fs::current_path(tmp.path());
  AudioTags tags = read_audio_tags("-i.mp3");
  fs::current_path(old);
  EXPECT_EQ(tags.title, "Dash");
  // A failed reading would give 0 here, as it never reports an error.
  EXPECT_GT(tags.duration, 0.5);
}

}  // namespace
}  // namespace svt::media
