// Single-track conversion through the command, with the real ffmpeg and ffprobe on
// generated sources, and with stand-ins for the failure paths, the argument lists and
// cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "convert/module.hpp"
#include "convert/opus_caf.hpp"
#include "convert/presets.hpp"
#include "convert/tracked.hpp"
#include "media/identity.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "shell/custom_paths.hpp"
#include "shell/helpers.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace svt::convert {
namespace {

// A short noise source; with a cover of the given colour as its attached picture.
void make_source(const fs::path& path, const std::map<std::string, std::string>& tags = {},
                 const char* cover_colour = nullptr, double seconds = 1.5) {
  // The ASSERT below leaves only this helper, not the calling test, so a test goes on after a
  // failed source and then fails on the missing file. The failure message is the tool's error
  // output when it ran, or the start error when it did not.
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "anoisesrc=d=" + std::to_string(seconds) + ":c=pink:r=44100:a=0.3"};
  // With two inputs the streams have to be mapped by hand: sound from the first, picture from the
  // second. The colour input lasts a second and would give many frames, so one frame is kept, and
  // the disposition marks it as cover art instead of a video track.
  if (cover_colour) {
    args.insert(args.end(), {"-f", "lavfi", "-i", std::string("color=c=") + cover_colour + ":s=64x48:d=1", "-map", "0:a",
                             "-map", "1:v", "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic"});
  }
  for (const auto& [k, v] : tags) args.insert(args.end(), {"-metadata", k + "=" + v});
  args.push_back(path.string());
  auto ran = test::run_tool("ffmpeg", args);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
}

std::string jpeg_data_uri(const fs::path& dir, const char* colour) {
  // The colour names the file, so "blue" writes blue.jpg into the folder and a second call with
  // the same colour overwrites it. The text returned contains ";base64,", the marker the converter
  // searches for before it decodes.
  fs::path jpg = dir / (std::string(colour) + ".jpg");
  auto ran = test::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=32x32:d=1",
                                       "-frames:v", "1", jpg.string()});
  EXPECT_TRUE(ran && ran->success());
  return "data:image/jpeg;base64," + base64_encode(test::read_text(jpg));
}

Json probe(const fs::path& file) {
  auto ran = test::run_tool("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
  EXPECT_TRUE(ran && ran->success());
  return Json::parse(ran->out);
}

// The format tags, keys lower-cased (FLAC's comments come upper-case).
std::map<std::string, std::string> tags_of(const Json& probed) {
  // A file without format tags gives an empty map, so a test can check that a tag is absent with
  // count() and need not know whether the tag section exists.
  std::map<std::string, std::string> out;
  if (probed["format"].contains("tags")) {
    for (auto it = probed["format"]["tags"].begin(); it != probed["format"]["tags"].end(); ++it)
      out[text::unicode_lower(it.key())] = it.value();
  }
  return out;
}

// Cover art is reported as a video stream, so the stream type alone would also match a real video
// track. The attached_pic flag tells them apart.
bool has_attached_picture(const Json& probed) {
  for (const auto& s : probed["streams"]) {
    if (s["codec_type"] == "video" && s["disposition"]["attached_pic"] == 1) return true;
  }
  return false;
}

// Takes the first audio stream and answers with an empty text when there is none, which then fails
// the caller's comparison with a codec name.
std::string audio_codec(const Json& probed) {
  for (const auto& s : probed["streams"]) {
    if (s["codec_type"] == "audio") return s["codec_name"];
  }
  return "";
}

// The mean colour of the file's picture as three bytes.
std::string picture_rgb(const fs::path& file) {
  // Scaling the picture to a single pixel does the averaging, and raw rgb24 output is then exactly
  // three bytes: red, green, blue. A file without a picture makes the mapping fail and gives an
  // empty text, so callers check the size before they index.
  auto ran = test::run_tool("ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:v:0", "-frames:v", "1", "-s", "1x1",
                                       "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return ran && ran->success() ? ran->out : "";
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list. A missing folder gives an empty list, the same as an empty one. Subfolders appear as a
// single name and are not entered.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A final newline adds no empty entry, while blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". Without a final newline the end of the text closes the last line, and start
// then passes the size and ends the loop.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Gives every test its own folder and its own app with the conversion commands installed. The
// order of the members matters: converted is computed from app and args_log from tmp, so both must
// be declared after what they use.
class ConvertTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_convert}};
  fs::path converted = app.data_dir() / "converted";
  fs::path args_log = tmp.path() / "ffmpeg-args.txt";

  void TearDown() override {
    // The custom tool paths are not part of the app fixture, so they would outlast it. Without
    // this reset the next test would start with the script the last one installed.
    shell::set_custom_ffmpeg_path(std::nullopt);
    shell::set_custom_ffprobe_path(std::nullopt);
  }

  // Goes through the registered command and not the function behind it, so request parsing, the
  // job and the turning of the record into JSON are covered too.
  tl::expected<Json, std::string> convert(const Json& request) {
    return app.invoke("convert_audio_file", {{"request", request}});
  }

  // Repeats the converter's rule for the id: "track_" and the first 16 characters of the source's
  // hash. It depends on the file's content alone, so a source must not be rewritten between this
  // call and the conversion whose names are checked.
  std::string track_id(const fs::path& source) {
    return "track_" + media::sha256_file(source.string()).value().substr(0, 16);
  }

  // The real ffmpeg behind a script that records the encoder's arguments, one a line
  // (probes and the cover extraction pass through unrecorded). `encode` replaces the
  // encoder run when given.
  void recording_ffmpeg(const std::string& encode = "") {
    // The script sorts its calls by their arguments. A first argument of -encoders or -version, or
    // a -vframes anywhere, goes straight to the real tool, so probes keep working even when the
    // encoder run is replaced. Whatever else arrives counts as an encoder run and is logged.
    fs::path script = tmp.path() / "ffmpeg";
    std::string real = "/usr/bin/ffmpeg";
    // The log is opened with ">", so it holds only the latest encoder run. The printf repeats its
    // format for each argument, which puts one on a line and keeps spaces inside an argument. The
    // positional parameters stay untouched, so a replacement body can still use "$@".
    test::write_script(script,
                       "case \"$1\" in -encoders|-version) exec " + real + " \"$@\" ;; esac\n"
                       "case \" $* \" in *' -vframes '*) exec " + real + " \"$@\" ;; esac\n"
                       "printf '%s\\n' \"$@\" > '" + args_log.string() + "'\n" +
                           (encode.empty() ? "exec " + real + " \"$@\"" : encode));
    // Installed through the command, as a user's choice would be. Calling the helper again
    // rewrites the same script, which lets a loop give each case its own encoder body.
    ASSERT_TRUE(app.invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", script.string()}}}}));
  }
  std::vector<std::string> recorded() { return lines(test::read_text(args_log)); }
};

// Converts one source with each offered preset and checks the record against the file on disk.
// Title, year and genres come from the request, while artist and album are left out and have to be
// filled from the source's tags.
TEST_F(ConvertTest, EveryOfferedPresetWithTheRealTools) {
  fs::path source = tmp.path() / "Fuente.flac";
  make_source(source, {{"title", "Canción"}, {"artist", "Grupo"}, {"album", "Disco"}}, "red");
  const std::string id = track_id(source);
  auto presets = app.invoke("get_converter_presets");
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 9u) << presets->dump();

  std::vector<std::string> expected_files;
  for (const auto& preset : *presets) {
    const std::string pid = preset["id"];
    auto r = convert({{"sourcePath", source.string()}, {"presetId", pid}, {"title", "Título"}, {"year", 2001},
                      {"genres", {"Rock", "Pop"}}});
    ASSERT_TRUE(r) << pid << ": " << r.error();
    const Json& t = *r;
    // In the default folder the name is built from the id and the preset, not from the title. This
    // lets the results of one source lie side by side without replacing each other.
    const std::string name = id + "_" + pid + "." + std::string(preset["outputExt"]);
    expected_files.push_back(name);
    fs::path out = converted / name;
    // The 22 keys are the 15 compared by value below and the 7 checked to be null. A new field in
    // the record has to be added here as well.
    ASSERT_EQ(t.size(), 22u);
    EXPECT_EQ(t["id"], id);
    EXPECT_EQ(t["title"], "Título");
    EXPECT_EQ(t["artist"], "Grupo");
    EXPECT_EQ(t["album"], "Disco");
    EXPECT_NEAR(double(t["durationSeconds"]), 1.5, 0.1);
    EXPECT_EQ(t["codec"], preset["codec"]);
    EXPECT_EQ(t["bitrateKbps"], preset["bitrateKbps"]);
    EXPECT_EQ(t["sourcePath"], source.string());
    EXPECT_EQ(t["outputPath"], out.string());
    EXPECT_EQ(t["fileName"], name);
    EXPECT_EQ(t["fileSizeBytes"], fs::file_size(out));
    EXPECT_EQ(t["sha256"], media::sha256_file(out.string()).value());
    EXPECT_EQ(t["year"], 2001);
    EXPECT_EQ(t["genre"], "Rock");
    EXPECT_EQ(t["genres"], (Json{"Rock", "Pop"}));
    for (const char* k : {"mbRecordingId", "mbArtistId", "mbReleaseGroupId", "country", "label", "artistBio", "chromaprint"})
      EXPECT_TRUE(t[k].is_null()) << k;

    Json probed = probe(out);
    auto tags = tags_of(probed);
    // The Opus branch hands its encoder only the source, the work name, the bitrate, the folder
    // and the id. Tags and cover therefore never reach the file, though the record above still
    // carries the chosen texts.
    if (pid.rfind("opus-caf-", 0) == 0) {
      EXPECT_EQ(audio_codec(probed), "opus");
      EXPECT_EQ(tags.count("title"), 0u) << "the Opus path writes no tags";
      EXPECT_FALSE(has_attached_picture(probed));
      // The probed rate is in bits per second and covers the whole file, container included. On a
      // source of 1.5 seconds that can only be compared loosely, hence the margin of 40 kbit/s.
      EXPECT_NEAR(std::stod(std::string(probed["format"]["bit_rate"])) / 1000.0, double(preset["bitrateKbps"]), 40) << pid;
    } else {
      EXPECT_EQ(audio_codec(probed), pid == "flac" ? "flac" : "aac") << pid;
      EXPECT_EQ(tags["title"], "Título") << pid;
      EXPECT_EQ(tags["artist"], "Grupo") << pid;
      EXPECT_EQ(tags["album"], "Disco") << pid;
      EXPECT_EQ(tags["date"], "2001") << pid;
      EXPECT_EQ(tags["genre"], "Rock; Pop") << pid;
      EXPECT_TRUE(has_attached_picture(probed)) << pid;
    }
  }
  // The presets are not listed in name order, but names() sorts, so the expected list has to be
  // sorted too. Comparing the whole folder also catches any extra file, hidden ones included.
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(names(converted), expected_files) << "no work, cover or temporary file remains";
}

// Compares the whole argument list in order, because ffmpeg applies options to the next file
// named: an option on the wrong side of an input or output changes its meaning.
TEST_F(ConvertTest, EncoderArgumentLists) {
  fs::path plain = tmp.path() / "plain.flac";
  fs::path pictured = tmp.path() / "pictured.flac";
  make_source(plain, {{"title", "Own"}, {"artist", "Own Artist"}});
  make_source(pictured, {}, "red");
  const std::string blue = jpeg_data_uri(tmp.path(), "blue");
  recording_ffmpeg();

  struct Case {
    const char* what;
    Json request;
    bool cover;
    std::vector<std::string> metadata;  // after "-map_metadata", "0"
    // Says whether the record's single genre is null. The record takes the first entry of the
    // list, so it is null for a missing or an empty list, but not for a list that starts with an
    // empty text.
    bool genre_null = true;
  };
  // A blank title counts as not given and falls back to the tags, here the file's stem "pictured",
  // while " Spaced " is given and kept with its blanks. Genres are joined with "; " before every
  // entry but the first, so "" and "Jazz" give "; Jazz". A data URI that decodes to no bytes is
  // treated as absent, so the embedded picture is used.
  const Case cases[] = {
      {"no cover, no album, genres",
       {{"sourcePath", plain.string()}, {"title", "TITLE"}, {"artist", "ARTIST"}, {"genres", {"Rock", "Pop"}}},
       false,
       {"-metadata", "title=TITLE", "-metadata", "artist=ARTIST", "-metadata", "genre=Rock; Pop"},
       false},
      {"cover from the data URI", {{"sourcePath", plain.string()}, {"coverArtDataUri", blue}}, true,
       {"-metadata", "title=Own", "-metadata", "artist=Own Artist"}},
      {"no marker, no picture: no cover", {{"sourcePath", plain.string()}, {"coverArtDataUri", "data:image/jpeg,xyz"}},
       false, {"-metadata", "title=Own", "-metadata", "artist=Own Artist"}},
      {"nothing decodable: the embedded picture",
       {{"sourcePath", pictured.string()}, {"coverArtDataUri", "data:image/jpeg;base64,!!!"}, {"title", "  "}}, true,
       {"-metadata", "title=pictured", "-metadata", "artist=Unknown artist"}},
      {"album, year, blanks kept, empty genre list",
       {{"sourcePath", plain.string()}, {"title", " Spaced "}, {"album", "A"}, {"year", 1999}, {"genres", Json::array()}},
       false,
       {"-metadata", "title= Spaced ", "-metadata", "artist=Own Artist", "-metadata", "album=A", "-metadata", "date=1999"}},
      {"empty genre kept in the join", {{"sourcePath", plain.string()}, {"genres", {"", "Jazz"}}}, false,
       {"-metadata", "title=Own", "-metadata", "artist=Own Artist", "-metadata", "genre=; Jazz"}, false},
  };
  for (const auto& c : cases) {
    // The case table is const and names no preset, so each request is copied and completed here.
    // One preset for all cases keeps the tail of the expected list the same.
    Json request = c.request;
    request["presetId"] = "aac-lc-256";
    auto r = convert(request);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    const fs::path source = request["sourcePath"].get<std::string>();
    const std::string stem = track_id(source) + "_aac-lc-256";
    std::vector<std::string> expected = {"-y", "-i", source.string()};
    // The cover is a second input, which makes explicit mapping necessary. Its name starts with a
    // dot and carries the id and the preset, so conversions of other tracks into the same folder
    // use other names.
    if (c.cover) {
      expected.insert(expected.end(), {"-i", (converted / ("." + stem + ".cover.jpg")).string(), "-map", "0:a:0", "-map", "1:v:0"});
    }
    expected.insert(expected.end(), {"-map_metadata", "0"});
    expected.insert(expected.end(), c.metadata.begin(), c.metadata.end());
    // The preset's own arguments contain -vn, which would drop the picture. The converter leaves
    // it out when there is a cover and adds the copy and disposition options after the preset's
    // arguments instead.
    if (!c.cover) expected.push_back("-vn");
    expected.insert(expected.end(), {"-c:a", "aac", "-b:a", "256k"});
    if (c.cover) expected.insert(expected.end(), {"-c:v", "copy", "-disposition:v:0", "attached_pic"});
    // The encoder is only ever given the ".part" name. The final name comes into being by the
    // rename after a successful run.
    expected.push_back((converted / (stem + ".part.m4a")).string());
    EXPECT_EQ(recorded(), expected) << c.what;
    EXPECT_EQ((*r)["genre"].is_null(), c.genre_null) << c.what;
    EXPECT_EQ(has_attached_picture(probe((*r)["outputPath"].get<std::string>())), c.cover) << c.what;
  }
  // An empty list is not the same as no list: the record keeps it as an empty array, while the
  // single genre is null because there is no first entry.
  auto empty_genres = convert({{"sourcePath", plain.string()}, {"presetId", "flac"}, {"genres", Json::array()}});
  ASSERT_TRUE(empty_genres);
  EXPECT_TRUE((*empty_genres)["genre"].is_null());
  EXPECT_EQ((*empty_genres)["genres"], Json::array());
}

TEST_F(ConvertTest, OutputFoldersAndNames) {
  fs::path source = tmp.path() / "s.flac";
  make_source(source, {{"title", "Song"}, {"artist", "AC/DC"}});
  // In a chosen folder, file names end in the first 8 characters of the source's hash, so two
  // sources with the same title do not overwrite each other there.
  const std::string hash8 = media::sha256_file(source.string()).value().substr(0, 8);
  const std::string id = track_id(source);
  fs::path chosen = tmp.path() / "chosen";
  fs::path flat_dir = tmp.path() / "flat";

  struct Case {
    const char* what;
    Json extra;
    fs::path path;
    Json album;
  };
  const std::string long_title(150 * 3, 'x');
  // The ideographic space U+3000 counts as blank, so the first case falls back to the default
  // folder, where the structure setting is ignored. "Flat" differs from "flat" in case and
  // therefore gets artist and album folders. Slashes become underscores in each component, so
  // "AC/DC" is the one folder "AC_DC".
  const Case cases[] = {
      {"blank folder means the default one", {{"outputDirectory", " \u3000 "}, {"outputStructure", "flat"}},
       converted / (id + "_aac-lc-128.m4a"), nullptr},
      {"flat", {{"outputDirectory", flat_dir.string()}, {"outputStructure", "flat"}}, flat_dir / ("Song_" + hash8 + ".m4a"), nullptr},
      {"only exact flat is flat", {{"outputDirectory", chosen.string()}, {"outputStructure", "Flat"}, {"album", "Back/In Black"}},
       chosen / "AC_DC" / "Back_In Black" / ("Song_" + hash8 + ".m4a"), "Back/In Black"},
      {"no album: its folder", {{"outputDirectory", chosen.string()}, {"title", " Trimmed. "}},
       chosen / "AC_DC" / "Sin álbum" / ("Trimmed_" + hash8 + ".m4a"), nullptr},
  };
  for (const auto& c : cases) {
    Json request = c.extra;
    request["sourcePath"] = source.string();
    request["presetId"] = "aac-lc-128";
    auto r = convert(request);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    // Only the path is cleaned. The record keeps the album as it was sent, so "Back/In Black"
    // still has its slash there.
    EXPECT_EQ((*r)["outputPath"], c.path.string()) << c.what;
    EXPECT_EQ((*r)["fileName"], c.path.filename().string()) << c.what;
    EXPECT_EQ((*r)["album"], c.album) << c.what;
    EXPECT_TRUE(fs::is_regular_file(c.path)) << c.what;
    // "Sin álbum" is only a folder name. A track without an album must not get it as a tag, so the
    // count is 0 when the expected album is null.
    EXPECT_EQ(tags_of(probe(c.path)).count("album"), c.album.is_null() ? 0u : 1u) << c.what;
  }

  // A title of 150 three-byte characters: the rule keeps 120 (360 bytes), and the name is
  // shortened at a character boundary to fit the file system.
  std::string cjk;
  // This makes 450 bytes. The 120 characters the name rule keeps still take 360, more than the 255
  // a file name may have, so the second shortening has to act as well.
  for (int i = 0; i < 150; ++i) cjk += "曲";
  auto r = convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-64"}, {"outputDirectory", flat_dir.string()},
                    {"outputStructure", "flat"}, {"title", cjk}});
  ASSERT_TRUE(r) << r.error();
  std::string name = (*r)["fileName"];
  EXPECT_LE(name.size(), 255u);
  // The suffix takes 13 bytes: the underscore, 8 hash characters and ".m4a". That leaves 242 bytes
  // for the title, room for at most 80 whole characters, or 240 bytes.
  const std::string suffix = "_" + hash8 + ".m4a";
  // The sizes are unsigned, so the subtraction below would wrap round if the name were shorter
  // than its suffix. This check has to stop the test first.
  ASSERT_GT(name.size(), suffix.size());
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  // Each character is three bytes long, so a remainder other than 0 would mean that a character
  // was cut in the middle.
  EXPECT_EQ((name.size() - suffix.size()) % 3, 0u);
  EXPECT_EQ((*r)["title"], cjk) << "the tag keeps the whole title";
  EXPECT_TRUE(fs::is_regular_file((*r)["outputPath"].get<std::string>()));
}

TEST_F(ConvertTest, RequestsThatFailBeforeAnythingIsWritten) {
  fs::path source = tmp.path() / "s.flac";
  make_source(source, {}, "red");  // its picture is extracted while the preset is looked up
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `request` for command `convert_audio_file`: ";
  // The first three cases are refused by the conversion itself, the other four while the request
  // is being read. Preset ids are compared exactly, so upper case is unknown, and 65536 is one
  // more than a 16-bit year can hold.
  const Case cases[] = {
      {"a folder", {{"request", {{"sourcePath", tmp.path().string()}, {"presetId", "flac"}}}},
       "Source file not found: " + tmp.path().string()},
      {"missing", {{"request", {{"sourcePath", "/nonexistent.flac"}, {"presetId", "flac"}}}}, "Source file not found: /nonexistent.flac"},
      {"unknown preset", {{"request", {{"sourcePath", source.string()}, {"presetId", "AAC-LC-256"}}}}, "Unknown preset: AAC-LC-256"},
      {"missing key", {{"request", {{"sourcePath", source.string()}}}}, prefix + "missing field `presetId`"},
      {"year out of range", {{"request", {{"sourcePath", source.string()}, {"presetId", "flac"}, {"year", 65536}}}},
       prefix + "invalid value: integer `65536`, expected u16"},
      {"not a record", {{"request", 5}}, prefix + "invalid type: integer `5`, expected struct ConvertAudioRequest"},
      {"no request", {{"sourcePath", source.string()}}, prefix + "command convert_audio_file missing required key request"},
  };
  for (const auto& c : cases) {
    auto r = app.invoke("convert_audio_file", c.args);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The folder is created only after the source, the preset, the hash and the tags have been dealt
  // with. Moving that step earlier would break this check.
  EXPECT_FALSE(fs::exists(converted)) << "no folder was made";
  auto work_dir = platform::private_temp_dir();
  ASSERT_TRUE(work_dir);
  // A search from position 0 only matches at the start of the name. The check relies on the early
  // cover's destructor, which waits for an extraction already running and removes its file before
  // the conversion answers.
  for (const auto& n : names(*work_dir)) EXPECT_NE(n.rfind("svt_", 0), 0u) << n << ": no early cover is left behind";

  // A key given twice, in the request or in the arguments around it.
  const std::string src = Json(source.string()).dump();
  // The arguments are sent as raw text because a Json object cannot hold the same key twice. The
  // path goes in through dump(), which adds the quotes and escapes it.
  auto twice = app.invoke_text("convert_audio_file",
                                R"({"request":{"sourcePath":)" + src + R"(,"presetId":"flac","presetId":"nope"}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), prefix + "duplicate field `presetId`");

  // The array form, in field order.
  auto arr = app.invoke("convert_audio_file",
                        {{"request", Json::array({source.string(), "aac-lc-64", nullptr, nullptr, "T", nullptr, nullptr, 7, nullptr, nullptr})}});
  // Positions follow the record's field table: "T" is the fifth entry, the title, and 7 the
  // eighth, the year. Inserting a field in the middle of that table would shift every later entry.
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ((*arr)["title"], "T");
  EXPECT_EQ((*arr)["year"], 7);

  // A folder that cannot be made.
  test::write_text(tmp.path() / "file", "x");
  auto blocked = convert({{"sourcePath", source.string()}, {"presetId", "flac"},
                          {"outputDirectory", (tmp.path() / "file" / "sub").string()}, {"outputStructure", "flat"}});
  ASSERT_FALSE(blocked);
  // A path component that is a regular file makes the folder creation fail. The answer is the bare
  // system error text, with no mention of the path.
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST_F(ConvertTest, FailedEncodesLeaveNoWorkFiles) {
  fs::path source = tmp.path() / "s.flac";
  make_source(source, {}, "red");
  const std::string stem = track_id(source) + "_aac-lc-256";
  fs::path final_path = converted / (stem + ".m4a");
  fs::create_directories(converted);
  // Stands for the result of an earlier conversion. The encoder writes to another name, so a
  // failed run must leave this file exactly as it was.
  test::write_text(final_path, "older result");

  struct Case {
    const char* what;
    std::string encode;
    std::string error;
  };
  // The first body finds its last argument, the work file, and writes to it, so there is a partial
  // file to clean up. Its error output comes back with the surrounding blanks removed. A silent
  // exit and a death by signal both leave no error output and get the fallback text.
  const Case cases[] = {
      {"error output", "echo 'partial' > \"$(eval echo \\${$#})\"; printf '  Conversion failed!\\n\\n' >&2; exit 1",
       "Conversion failed!"},
      {"silent", "exit 1", "FFmpeg conversion failed without stderr"},
      {"killed", "kill -9 $$", "FFmpeg conversion failed without stderr"},
  };
  for (const auto& c : cases) {
    recording_ffmpeg(c.encode);
    auto r = convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-256"}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The source has a picture, so a cover file may lie beside the work file during the run. Both
    // have to be gone, and only the older result may remain.
    EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".m4a"}) << c.what;
    EXPECT_EQ(test::read_text(final_path), "older result") << c.what;
  }

  // A missing encoder: the start error.
  ASSERT_TRUE(app.invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", (tmp.path() / "none").string()}}}}));
  // The preset is still found although the tool is absent, otherwise the answer would be "Unknown
  // preset". The error therefore comes from starting the encoder.
  auto missing = convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-256"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The file layer's rename failing: the older result stays whole and the work file goes.
  ASSERT_TRUE(app.invoke("reset_ffmpeg_custom_path"));
  {
    // The braces limit the planted fault to this one conversion, because the case after it needs
    // the system's own rename error.
    test::PlantedFileFault fault(platform::FileStep::rename, EXDEV);
    auto unrenamed = convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-256"}});
    ASSERT_FALSE(unrenamed);
    EXPECT_EQ(unrenamed.error(), "No se pudo finalizar el archivo convertido: " + io_error_text(EXDEV));
    EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".m4a"});
    EXPECT_EQ(test::read_text(final_path), "older result");
  }

  // The final name taken by a folder: the rename fails and the work file goes.
  fs::remove(final_path);
  // A file cannot be renamed onto a folder. Listing the conversion folder then shows the blocking
  // folder under the final name, with no ".part" file beside it.
  fs::create_directories(final_path / "inside");
  auto blocked = convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-256"}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "No se pudo finalizar el archivo convertido: Is a directory (os error 21)");
  EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".m4a"});
}

// The cover from the data URI written through the work-name layer, failing at each step of
// its write (an open failing stops the conversion earlier, at the source's hash): no work
// file is left beside the conversion, and the encode runs without a cover (the source has
// no picture of its own). A failed rename fails the final move too, leaving nothing.
TEST_F(ConvertTest, ACoverWriteCutShortLeavesNoWorkFile) {
  fs::path source = tmp.path() / "plain.flac";
  make_source(source, {{"title", "Own"}, {"artist", "Own Artist"}});
  const std::string blue = jpeg_data_uri(tmp.path(), "blue");
  const fs::path during = tmp.path() / "during-encode.txt";
  // Lists the folder just before the real encoder starts, so the work file does not exist yet and
  // only the cover can appear. The -A is needed because the cover's name starts with a dot.
  recording_ffmpeg("ls -A '" + converted.string() + "' > '" + during.string() + "'; exec /usr/bin/ffmpeg \"$@\"");
  const std::string stem = track_id(source) + "_aac-lc-256";
  for (const auto& c : test::kFileStepFailures) {
    if (c.step == platform::FileStep::open) continue;
    SCOPED_TRACE(c.name);
    // Each step needs an empty folder, since the result of the step before would otherwise show up
    // in the listing taken during the encode.
    fs::remove_all(converted);
    tl::expected<Json, std::string> r;
    {
      test::PlantedFileFault fault(c.step, c.errnum);
      r = convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-256"}, {"coverArtDataUri", blue}});
    }
    EXPECT_EQ(lines(test::read_text(during)), std::vector<std::string>{});
    const auto args = recorded();
    EXPECT_EQ(std::count(args.begin(), args.end(), "attached_pic"), 0);
    // A cover is optional, so a failure at another step costs the picture and not the conversion.
    // The rename is the exception because the final move uses the same step.
    if (c.step == platform::FileStep::rename) {
      ASSERT_FALSE(r);
      EXPECT_EQ(names(converted), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".m4a"});
    }
  }
  // Unhindered, the cover is there whole for the encode, and only it.
  fs::remove_all(converted);
  ASSERT_TRUE(convert({{"sourcePath", source.string()}, {"presetId", "aac-lc-256"}, {"coverArtDataUri", blue}}));
  EXPECT_EQ(lines(test::read_text(during)), std::vector<std::string>{"." + stem + ".cover.jpg"});
  EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".m4a"});
}

TEST_F(ConvertTest, LeftoversAreRemovedAndRepeatsReplace) {
  fs::path source = tmp.path() / "s.flac";
  make_source(source);
  const std::string stem = track_id(source) + "_flac";
  fs::create_directories(converted);
  // Both leftovers carry the names this track and preset will use again. An encoder that takes a
  // cover looks for it under exactly this name, so a stale one has to go before the new cover is
  // decided on.
  test::write_text(converted / (stem + ".part.flac"), "crashed run");
  test::write_text(converted / ("." + stem + ".cover.jpg"), "stale cover");
  recording_ffmpeg();
  auto first = convert({{"sourcePath", source.string()}, {"presetId", "flac"}});
  ASSERT_TRUE(first) << first.error();
  auto args = recorded();
  // A single -i means the source was the only input. A cover would have added a second.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1) << "the stale cover is not used";
  EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".flac"});

  // The same track and preset again, now with a cover: the file is replaced and the
  // answer describes the new one.
  auto second = convert({{"sourcePath", source.string()}, {"presetId", "flac"}, {"coverArtDataUri", jpeg_data_uri(tmp.path(), "green")}});
  ASSERT_TRUE(second) << second.error();
  fs::path out = converted / (stem + ".flac");
  // The id comes from the source and stays the same, so both runs share one file name. The added
  // picture changes the bytes, and size and hash have to be read again from the new file.
  EXPECT_NE((*second)["sha256"], (*first)["sha256"]);
  EXPECT_EQ((*second)["sha256"], media::sha256_file(out.string()).value());
  EXPECT_EQ((*second)["fileSizeBytes"], fs::file_size(out));
  EXPECT_EQ(names(converted), std::vector<std::string>{stem + ".flac"});
}

// Four at once: the first conversions probe the source beside the preset lookup, later ones
// at their steps; every result carries its own source's picture either way.
TEST_F(ConvertTest, ParallelSourcesWithTheSameStemKeepTheirOwnCovers) {
  // All four files are called 01.flac and are converted into the same default folder. Only the
  // hash of their content keeps the work, cover and result names apart.
  struct Source {
    fs::path path;
    bool red;
  };
  std::vector<Source> sources;
  for (const char* dir : {"A", "B", "C", "D"}) {
    fs::create_directories(tmp.path() / dir);
    // The size is read before the new entry is added, so it runs 0, 1, 2, 3 and the sources come
    // out red, blue, red, blue.
    sources.push_back({tmp.path() / dir / "01.flac", sources.size() % 2 == 0});
    make_source(sources.back().path, {}, sources.back().red ? "red" : "blue");
  }
  for (int round = 0; round < 2; ++round) {
    std::vector<test::PendingAnswer> answers;
    // All four are sent before the first answer is waited for, otherwise they would run one after
    // another and never overlap. The second round replaces the results of the first.
    for (const auto& source : sources)
      answers.push_back(app.invoke_later(
          "convert_audio_file", {{"request", {{"sourcePath", source.path.string()}, {"presetId", "aac-lc-64"}}}}));
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto r = answers[i].get();
      ASSERT_TRUE(r) << r.error();
      std::string rgb = picture_rgb((*r)["outputPath"].get<std::string>());
      ASSERT_EQ(rgb.size(), 3u) << i;
      // A red source should be strong in the first byte and weak in the third, a blue one the
      // other way round. The cast is needed where char is signed: a red of 254 would read as -2
      // and fail the comparison. The limits of 180 and 80 leave room for JPEG loss.
      auto main = static_cast<unsigned char>(sources[i].red ? rgb[0] : rgb[2]);
      auto other = static_cast<unsigned char>(sources[i].red ? rgb[2] : rgb[0]);
      EXPECT_GT(main, 180) << i;
      EXPECT_LT(other, 80) << i;
    }
  }
  auto work_dir = platform::private_temp_dir();
  ASSERT_TRUE(work_dir);
  for (const auto& n : names(*work_dir)) EXPECT_NE(n.rfind("svt_", 0), 0u) << n << ": no early cover is left behind";
}

TEST_F(ConvertTest, CancelStopsEveryRunningConversion) {
  fs::path a = tmp.path() / "a.flac";
  fs::path b = tmp.path() / "b.flac";
  make_source(a);
  // The title makes this file differ from the first one, so it has its own hash and its own cover
  // and work names.
  make_source(b, {{"title", "other"}});
  const std::string cover = jpeg_data_uri(tmp.path(), "red");
  // Each encoder says so on its error output, then marks that it has, before it waits.
  const fs::path marks = tmp.path() / "marks";
  fs::create_directories(marks);
  // The mark is named after the script's own pid, so two encoders leave two marks. The exec keeps
  // that pid for the sleep, so killing the tracked process ends the wait itself and not just a
  // shell around it.
  recording_ffmpeg("echo 'encoder running' >&2; : > '" + marks.string() + "/'$$; exec sleep 30");
  std::promise<platform::Answer> pa, pb;
  app.invoke_async("convert_audio_file", {{"request", {{"sourcePath", a.string()}, {"presetId", "aac-lc-96"}, {"coverArtDataUri", cover}}}},
                   [&](platform::Answer x) { pa.set_value(std::move(x)); });
  app.invoke_async("convert_audio_file", {{"request", {{"sourcePath", b.string()}, {"presetId", "aac-lc-96"}, {"coverArtDataUri", cover}}}},
                   [&](platform::Answer x) { pb.set_value(std::move(x)); });
  // Waits at most 2000 times 5 ms, about 10 seconds. Both conditions are needed: the pid list
  // shows that a cancel can reach the encoders, the marks show that their error output has been
  // written.
  for (int i = 0; i < 2000 && (active_conversion_pids().size() < 2 || names(marks).size() < 2); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(active_conversion_pids().size(), 2u);
  ASSERT_EQ(names(marks).size(), 2u) << "both encoders have written their error output";
  EXPECT_EQ(names(converted).size(), 2u) << "both covers are in place while the encoders run";

  auto cancelled = app.invoke("cancel_conversion");
  ASSERT_TRUE(cancelled);
  auto fa = pa.get_future(), fb = pb.get_future();
  // The limit of 10 seconds is well below the encoder's 30 second sleep, so an encoder that simply
  // ran to its end could not pass here.
  ASSERT_EQ(fa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(10s), std::future_status::ready);
  for (auto r : {fa.get(), fb.get()}) {
    ASSERT_FALSE(r);
    // A cancelled conversion takes the ordinary path of a failed encoder, so its error is whatever
    // the encoder had printed. With no output it would be the fallback text.
    EXPECT_EQ(r.error(), "encoder running");
  }
  EXPECT_TRUE(active_conversion_pids().empty());
  EXPECT_TRUE(names(converted).empty()) << "no work or cover file remains";
}

// The Opus path with stand-ins: a recording afconvert in the resource directory.
TEST_F(ConvertTest, OpusPathFailures) {
  fs::path source = tmp.path() / "s.flac";
  make_source(source, {{"title", "Chosen"}});
  const std::string id = track_id(source);
  fs::path resources = tmp.path() / "res";
  fs::create_directories(resources);
  fs::path af_log = tmp.path() / "afconvert-args.txt";
  auto afconvert = [&](const std::string& body) {
    // A call with -h leaves before the log is written, so the log holds the encode call only. Each
    // call of this helper replaces the body for the next conversion.
    test::write_script(resources / "afconvert",
                       "[ \"$1\" = -h ] && exit 0\nprintf '%s\\n' \"$@\" > '" + af_log.string() + "'\n" + body);
  };
  test::ScopedEnv env("SVT_RESOURCE_DIR", resources.string());
  // The decoded sound is named after the track alone, without the preset, and lies in the output
  // folder.
  fs::path wav = converted / (id + "_opus_tmp.wav");

  struct Case {
    const char* what;
    std::string body;
    std::string preset;
    std::string error;
  };
  // When afconvert prints nothing, the Opus path has its own fallback text, different from
  // ffmpeg's. The escaped bytes in it are a dash in UTF-8.
  const Case cases[] = {
      {"silent", "exit 1", "opus-caf-48",
       "afconvert failed \xE2\x80\x94 Opus/CAF encoding requires macOS 13 Ventura or later"},
      {"with a message", "printf 'Error: unsupported\\n' >&2; exit 1", "opus-caf-128", "Error: unsupported"},
  };
  for (const auto& c : cases) {
    afconvert(c.body);
    fs::create_directories(converted);
    test::write_text(wav, "stale");  // overwritten by the decode, removed afterwards
    auto r = convert({{"sourcePath", source.string()}, {"presetId", c.preset}, {"coverArtDataUri", jpeg_data_uri(tmp.path(), "red")}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The number after the last dash is the rate in kbit/s, and afconvert wants bits per second:
    // "opus-caf-48" gives "48000".
    std::string kbits = c.preset.substr(c.preset.rfind('-') + 1) + "000";
    EXPECT_EQ(lines(test::read_text(af_log)),
              (std::vector<std::string>{"-f", "caff", "-d", "opus", "-b", kbits, wav.string(),
                                        (converted / (id + "_" + c.preset + ".part.caf")).string()}))
        << c.what;
    // The request brought a cover, which is written before the encode although this path has no
    // use for it. The cover, the decoded sound and the work file all have to be gone.
    EXPECT_TRUE(names(converted).empty()) << c.what;
  }

  // A working stand-in: the record carries the chosen texts though the file has no tags.
  afconvert("exec \"$SVT_AFCONVERT_FFMPEG\" -v error -y -i \"$7\" -c:a libopus -b:a \"$6\" -f caf \"$8\"");
  auto ok = convert({{"sourcePath", source.string()}, {"presetId", "opus-caf-64"}, {"artist", "Chosen Artist"}, {"album", "LP"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["title"], "Chosen");
  EXPECT_EQ((*ok)["artist"], "Chosen Artist");
  EXPECT_EQ((*ok)["album"], "LP");
  EXPECT_EQ(names(converted), std::vector<std::string>{id + "_opus-caf-64.caf"});

  // The decode failing.
  recording_ffmpeg("exit 1");
  // The decode runs through ffmpeg before afconvert is started, so its failure gives ffmpeg's
  // fallback text. The result of the conversion before stays in the folder.
  auto decode = convert({{"sourcePath", source.string()}, {"presetId", "opus-caf-64"}});
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error(), "FFmpeg conversion failed without stderr");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"-y", "-i", source.string(), "-vn", "-c:a", "pcm_s16le", "-ar", "48000", wav.string()}));
  EXPECT_EQ(names(converted), std::vector<std::string>{id + "_opus-caf-64.caf"});
}

TEST_F(ConvertTest, OpusPathWithoutAfconvert) {
  fs::path source = tmp.path() / "s.flac";
  make_source(source);
  fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  test::ScopedEnv env("SVT_RESOURCE_DIR", empty.string());
  // The short search path still offers the system's ffmpeg for the decode, and with the empty
  // resource folder there is no afconvert to be found.
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  // Calls the Opus step directly, with 96 as the rate in kbit/s, the test's folder for the decoded
  // sound and a made-up id that gives that file its name.
  auto r = convert_to_opus_caf(source.string(), (tmp.path() / "out.caf").string(), 96, tmp.path().string(), "track_x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // The decoded sound must not remain even when the encoder cannot be started at all.
  EXPECT_FALSE(fs::exists(tmp.path() / "track_x_opus_tmp.wav"));
  EXPECT_FALSE(fs::exists(tmp.path() / "out.caf"));
}

// Our afconvert stand-in: "-h" starts nothing; the encode form becomes the active ffmpeg
// itself (same pid), so a cancel reaches the encoder.
TEST_F(ConvertTest, AfconvertStandIn) {
  fs::path marker = tmp.path() / "ran";
  fs::path fake = tmp.path() / "fake-ffmpeg";
  // Stands in for ffmpeg: it leaves a marker when it is started, then prints its pid and its
  // arguments, one on a line.
  test::write_script(fake, "touch '" + marker.string() + "'; echo \"$$\"; printf '%s\\n' \"$@\"");
  ASSERT_TRUE(app.invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", fake.string()}}}}));
  platform::ProcessSpec help = afconvert_cmd();
  // Makes sure the command resolves to our script, since the checks below would otherwise describe
  // another program.
  ASSERT_NE(help.program.find("lib/sorvanta/afconvert"), std::string::npos) << help.program;
  help.args = {"-h"};
  auto h = platform::run_process(help);
  ASSERT_TRUE(h && h->success());
  EXPECT_FALSE(fs::exists(marker));

  platform::ProcessSpec enc = afconvert_cmd();
  enc.args = {"-f", "caff", "-d", "opus", "-b", "96000", "in put.wav", "/abs/out.caf"};
  pid_t pid = 0;
  enc.on_start = [&](pid_t p) { pid = p; };
  auto e = platform::run_process(enc);
  ASSERT_TRUE(e && e->success()) << (e ? e->err : e.error());
  auto out = lines(e->out);
  ASSERT_FALSE(out.empty());
  // The pid reported at the start and the one printed by the fake ffmpeg agree only if the script
  // replaced itself and did not start a child. A kill sent to a child's parent would leave the
  // encoder running.
  EXPECT_EQ(out[0], std::to_string(pid));
  // The rate moves from -b to -b:a, and the relative input gets "./" in front so that it is
  // plainly a path. Its blank stays inside one argument, and the absolute output is passed on as
  // it is.
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
            (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", "./in put.wav", "-vn",
                                      "-map_metadata", "-1", "-c:a", "libopus", "-b:a", "96000", "-f", "caf", "/abs/out.caf"}));

  // The three bad forms are another codec, a rate that is not a number, and a call with the rate
  // and its option missing. Each has to start, exit with 1 and say something on its error output,
  // which is the text the converter would pass on.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"-f", "caff", "-d", "aac", "-b", "1", "a", "b"},
                                                               {"-f", "caff", "-d", "opus", "-b", "x", "a", "b"},
                                                               {"-f", "caff", "-d", "opus", "a"}}) {
    platform::ProcessSpec s = afconvert_cmd();
    s.args = bad;
    auto r = platform::run_process(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_FALSE(r->err.empty());
  }
}

}  // namespace
}  // namespace svt::convert
