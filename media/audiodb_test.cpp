// TheAudioDB lookups: the reply reader on its own (many bodies), then the six commands
// through the router with the real curl against a loopback fake.
#include "media/audiodb.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "media/enrich.hpp"
#include "tests/support/fake_audiodb.hpp"
#include "tests/support/fixture.hpp"

namespace {

using svt::Json;
using svt::media::AudioDbCommand;

// Finds a row by name so the tests use the same table as the program. The reference points into
// that static table and stays valid; a misspelt name throws, which fails the test instead of
// testing the wrong row.
const AudioDbCommand& command(const std::string& name) {
  for (const auto& c : svt::media::audiodb_commands()) {
    if (name == c.name) return c;
  }
  throw std::logic_error("no command " + name);
}

// Goes straight to the reply reader, so the tests that use it need neither curl nor a server.
Json answer(const std::string& name, const std::string& body) { return svt::media::audiodb_answer(command(name), body); }

// Gives "" for a null error, which lets the tables write "no error" as an empty text. The object
// is const, so the "error" key must exist.
std::string error_of(const Json& r) { return r["error"].is_string() ? r["error"].get<std::string>() : ""; }

// Keeps lookups on this machine. curl takes proxies from environment variables, and with one set a
// request meant for the loopback fake could go to the proxy instead.
void keep_proxies_away() {
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
}

// Pins down how a missing, null or empty list is answered for list commands and for the lookup by
// id. The two kinds differ in their data, [] against null, and in whether an empty list is a
// success.
TEST(AudioDbReply, OutcomeTable) {
  const std::string two = R"({"artists":[{"idArtist":"1","strArtist":"A"},{"idArtist":"2","strArtist":"B"}]})";
  struct Case {
    std::string command, body;
    bool success;
    // Compared as text, so "[]" and "null" cannot be mistaken for each other.
    std::string data;  // the data as compact JSON
    std::string error;
  };
  // The same {"artists":[]} appears twice on purpose: the search succeeds with [], while the
  // lookup by id fails with its missing text. The {"albums":[]} row has the wrong key for its
  // command, so the reader skips that value and finds no list.
  const Case cases[] = {
      {"audiodb_search_artist", R"({"artists":null})", false, "[]", "No artists found"},
      {"audiodb_search_artist", R"({"other":1})", false, "[]", "No artists found"},
      {"audiodb_search_artist", R"({"artists":[]})", true, "[]", ""},
      {"audiodb_get_artist_by_id", R"({"artists":null})", false, "null", "Artist not found"},
      {"audiodb_get_artist_by_id", R"({})", false, "null", "Artist not found"},
      {"audiodb_get_artist_by_id", R"({"artists":[]})", false, "null", "Artist not found"},
      {"audiodb_search_albums_by_artist", R"({"album":null})", false, "[]", "No albums found"},
      {"audiodb_search_album", R"({"albums":[]})", false, "[]", "No albums found"},
      {"audiodb_search_track", R"({"track":null})", false, "[]", "No tracks found"},
      {"audiodb_get_album_tracks", R"({"track":null})", false, "[]", "No tracks found for this album"},
      {"audiodb_get_album_tracks", R"({"track":[]})", true, "[]", ""},
  };
  for (const auto& c : cases) {
    Json r = answer(c.command, c.body);
    EXPECT_EQ(r["success"], c.success) << c.command << " " << c.body;
    EXPECT_EQ(r["data"].dump(), c.data) << c.command << " " << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.command << " " << c.body;
    EXPECT_EQ(r.size(), 3u);
    // Callers see the keys in a fixed order, with success first, and nothing beyond the three.
    EXPECT_EQ(r.begin().key(), "success");
  }

  // One body with two records goes through both kinds of command: the search must keep both in
  // order, and the lookup by id must give the first as a bare object.
  Json list = answer("audiodb_search_artist", two);
  ASSERT_TRUE(list["data"].is_array());
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][1]["strArtist"], "B");
  Json first = answer("audiodb_get_artist_by_id", two);
  EXPECT_EQ(first["success"], true);
  ASSERT_TRUE(first["data"].is_object()) << "one record, not a list";
  EXPECT_EQ(first["data"]["idArtist"], "1");
  EXPECT_TRUE(first["error"].is_null());
}

// Checks that a record is written with all its listed keys, in the order of its fields tuple,
// however few keys the reply holds and in whatever order they come.
TEST(AudioDbReply, RecordsCarryEveryKeyInOrder) {
  // strStyle comes first here but last in the answer. The unlisted "extra" appears twice, once as
  // nested containers and once as a number; it must be skipped both times without upsetting the
  // fields around it.
  Json artist = answer("audiodb_search_artist",
                       R"({"artists":[{"strStyle":"x","strBiographyEN":"bio","strBiographyES":null,"strMood":"",)"
                       R"("STRGENRE":"skipped","extra":{"deep":[1,{"a":2}]},"extra":3}]})");
  ASSERT_EQ(artist["success"], true) << artist.dump();
  const Json& a = artist["data"][0];
  const std::vector<std::string> artist_keys = {
      "idArtist",       "strArtist",      "strArtistAlternate", "strGenre",        "strMood",         "strWebsite",
      "strFacebook",    "strTwitter",     "strBiographyEN",     "strBiographyES",  "strCountry",      "strCountryCode",
      "strArtistThumb", "strArtistLogo",  "strArtistCutout",    "strArtistFanart", "strArtistBanner", "intFormedYear",
      "intDiedYear",    "strDisbanded",   "strStyle"};
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // Comparing the whole vector checks order, completeness and the absence of "STRGENRE" and
  // "extra" at once.
  EXPECT_EQ(keys, artist_keys);
  EXPECT_EQ(a["strBiographyEN"], "bio");
  // A null in the reply and a key that is not in the reply both end as null in the answer.
  EXPECT_TRUE(a["strBiographyES"].is_null());
  EXPECT_EQ(a["strMood"], "") << "the empty text stays";
  EXPECT_TRUE(a["strGenre"].is_null()) << "a key in other letter case is not the field";
  EXPECT_EQ(a["strStyle"], "x");

  // A single field is enough to show that the other 18 album keys are still written.
  Json album = answer("audiodb_search_album", R"({"album":[{"strAlbum3dthumb":"t"}]})");
  keys.clear();
  for (auto it = album["data"][0].begin(); it != album["data"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"idAlbum", "idArtist", "strAlbum", "strArtist", "intYearReleased",
                                            "strGenre", "strLabel", "strReleaseFormat", "strDescriptionEN",
                                            "strDescriptionES", "strAlbumThumb", "strAlbumCdart", "strAlbumSpine",
                                            "strAlbum3dflat", "strAlbum3dface", "strAlbum3dthumb", "strLocation",
                                            "intScore", "intSales"}));
  Json track = answer("audiodb_search_track", R"({"track":[{"strMusicvidDir":"d","intCd":"1"}]})");
  keys.clear();
  for (auto it = track["data"][0].begin(); it != track["data"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"idTrack", "idAlbum", "idArtist", "idLyric", "idImvdb", "strTrack",
                                            "strAlbum", "strArtist", "strArtistAlternate", "intCd", "intDuration",
                                            "strGenre", "strMood", "strStyle", "strTheme", "strDescriptionEN",
                                            "strDescriptionES", "strTrackThumb", "strTrack3dCase", "strTrackLyrics",
                                            "strMusicvid", "strMusicvidDir", "intScore"}));
  EXPECT_EQ(track["data"][0]["strMusicvidDir"], "d");
}

// Each body must fail as a whole: success false, null data and a text that starts with the parse
// prefix. No partly read records may come through.
TEST(AudioDbReply, UnreadableReplies) {
  struct Case {
    std::string command, body, mentions;
  };
  // The rows cover a wrong type at each level (field, record, list, whole reply), repeated listed
  // keys, and text that is not one complete JSON value. In the row with {"idArtist":"1"} followed
  // by 7, the good first record does not save the reply.
  const Case cases[] = {
      {"audiodb_search_artist", R"({"artists":[{"intFormedYear":1990}]})", "expected a string"},
      {"audiodb_search_artist", R"({"artists":[{"strArtist":true}]})", "expected a string"},
      {"audiodb_search_artist", R"({"artists":[{"strArtist":["x"]}]})", "expected a string"},
      {"audiodb_search_artist", R"({"artists":[{"strArtist":{"x":1}}]})", "expected a string"},
      {"audiodb_search_artist", R"({"artists":[{"strArtist":"a","strArtist":"b"}]})", "duplicate field `strArtist`"},
      {"audiodb_search_artist", R"({"artists":[{"strArtist":"a","strArtist":null}]})", "duplicate field `strArtist`"},
      {"audiodb_search_artist", R"({"artists":[],"artists":[]})", "duplicate field `artists`"},
      {"audiodb_search_artist", R"({"artists":null,"artists":null})", "duplicate field `artists`"},
      {"audiodb_search_artist", R"({"artists":[{"idArtist":"1"},7]})", "struct AudioDbArtist"},
      {"audiodb_search_artist", R"({"artists":[[]]})", "struct AudioDbArtist"},
      {"audiodb_search_artist", R"({"artists":{"idArtist":"1"}})", "sequence"},
      {"audiodb_search_artist", R"({"artists":"none"})", "sequence"},
      {"audiodb_search_artist", R"([{"artists":[]}])", "struct AudioDbArtistResponse"},
      {"audiodb_search_artist", R"("text")", "struct AudioDbArtistResponse"},
      {"audiodb_search_album", R"({"album":[1]})", "struct AudioDbAlbum"},
      {"audiodb_search_album", R"(null)", "struct AudioDbAlbumResponse"},
      {"audiodb_search_track", R"({"track":[{"intDuration":215000}]})", "expected a string"},
      {"audiodb_search_track", R"({"track":[true]})", "struct AudioDbTrack"},
      {"audiodb_get_album_tracks", R"(42)", "struct AudioDbTrackResponse"},
      {"audiodb_get_artist_by_id", R"({"artists":[{"intFormedYear":1990}]})", "expected a string"},
      {"audiodb_search_artist", "<html><body>Service unavailable</body></html>", ""},
      {"audiodb_search_artist", "", ""},
      {"audiodb_search_artist", R"({"artists":[]} trailing)", ""},
      {"audiodb_search_artist", R"({"artists":[)", ""},
  };
  for (const auto& c : cases) {
    Json r = answer(c.command, c.body);
    EXPECT_EQ(r["success"], false) << c.body;
    EXPECT_TRUE(r["data"].is_null()) << c.body;
    std::string e = error_of(r);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(e.rfind("JSON parse error: ", 0), 0u) << c.body << " -> " << e;
    // An empty mentions is found in any text; the rows for malformed JSON leave the parser's
    // wording open this way.
    EXPECT_NE(e.find(c.mentions), std::string::npos) << c.body << " -> " << e;
    // Makes sure some description follows the prefix, which matters most for the rows with an
    // empty mentions.
    EXPECT_GT(e.size(), std::string("JSON parse error: ").size()) << c.body;
  }
  // Repeats are faults only for listed keys; white space around the value is fine.
  Json fine = answer("audiodb_search_artist", " \n{\"x\":1,\"x\":2,\"artists\":[{\"y\":1,\"y\":[true]}]}\n ");
  // "x" repeats in the reply and "y" in the record, the second "y" as an array. Neither key is
  // listed, so no flag is set for them and the values are skipped.
  EXPECT_EQ(fine["success"], true) << fine.dump();
}

// Runs the commands through the router against a fake server. The server and the app are made once
// for the suite and shared, so a test that changes the environment must put it back for the next
// one.
class AudioDbCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Done before anything can start curl, since the child inherits this environment.
    keep_proxies_away();
    fake_ = new svt::test::FakeAudioDb();
    ::setenv("SVT_AUDIODB_BASE_URL", fake_->base_url().c_str(), 1);
    ::setenv("SVT_AUDIODB_API_KEY", "2", 1);
    app_ = new svt::test::AppFixture({&svt::media::register_enrichment});
  }
  // Deletes in the reverse order of creation, so the fake server outlives the app that talks to
  // it.
  static void TearDownTestSuite() {
    delete app_;
    delete fake_;
  }
  // Forgets the recorded requests and restores the default reply. Tests that expect no request at
  // all depend on this, as an earlier test's targets would otherwise still be there.
  void SetUp() override {
    fake_->clear();
    fake_->set_reply({});
  }
  // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite, and valid in between.
  static inline svt::test::FakeAudioDb* fake_ = nullptr;
  static inline svt::test::AppFixture* app_ = nullptr;
};

// Checks the exact request target the server receives, so building the address, handing it to curl
// and sending it are tested together.
TEST_F(AudioDbCommands, ValuesAreEncodedIntoTheEndpoint) {
  struct Case {
    std::string command, argument, value, target;
  };
  // Encoding works on UTF-8 bytes with upper-case hex: "ó" is C3 B3 and becomes %C3%B3. A space
  // becomes %20 and "+" becomes %2B, while letters, digits and - . _ ~ stay. Outer spaces are not
  // trimmed, and an empty value still sends a request.
  const Case cases[] = {
      {"audiodb_search_artist", "name", "AC/DC", "/api/v1/json/2/search.php?s=AC%2FDC"},
      {"audiodb_search_artist", "name", "Sigur Rós", "/api/v1/json/2/search.php?s=Sigur%20R%C3%B3s"},
      {"audiodb_search_artist", "name", "", "/api/v1/json/2/search.php?s="},
      {"audiodb_search_artist", "name", " a+b ", "/api/v1/json/2/search.php?s=%20a%2Bb%20"},
      {"audiodb_search_albums_by_artist", "artist", "Röyksopp", "/api/v1/json/2/album.php?artist=R%C3%B6yksopp"},
      {"audiodb_search_album", "album", "a-b.c_d~e", "/api/v1/json/2/searchalbum.php?s=a-b.c_d~e"},
      {"audiodb_search_track", "track", "100%", "/api/v1/json/2/searchtrack.php?s=100%25"},
      {"audiodb_get_album_tracks", "albumId", "2115888", "/api/v1/json/2/track.php?m=2115888"},
      {"audiodb_get_artist_by_id", "artistId", "1 &[x]", "/api/v1/json/2/artist.php?i=1%20%26%5Bx%5D"},
  };
  for (const auto& c : cases) {
    // Leaves only this row's request in the list, so the comparison below also proves that exactly
    // one was sent.
    fake_->clear();
    auto r = app_->invoke(c.command, Json{{c.argument, c.value}});
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    EXPECT_EQ(fake_->targets(), std::vector<std::string>{c.target}) << c.command;
  }
}

// Covers what the body-only tests cannot: HTTP status, bytes that are not UTF-8 and a connection
// that breaks. In each row the command itself returns a value; failures show inside the answer.
TEST_F(AudioDbCommands, RepliesOverTheWire) {
  struct Case {
    std::string name;
    svt::test::FakeReply reply;
    bool success;
    std::string error_prefix;
  };
  // The 500 row succeeds because the status is not looked at and an empty list is a success for a
  // search. The 404 row fails on its HTML body, not on its status.
  std::vector<Case> cases = {
      {"records", {200, R"({"artists":[{"idArtist":"111239","strArtist":"Coldplay"}]})"}, true, ""},
      {"an error status with a JSON body is read", {500, R"({"artists":[]})"}, true, ""},
      {"an HTML error page", {404, "<html>Not Found</html>", {}, false, "text/html"}, false, "JSON parse error: "},
      {"no list", {200, R"({"artists":null})"}, false, "No artists found"},
      {"not UTF-8", {200, "{\"artists\":[{\"strArtist\":\"Bj\xf6rk\"}]}"}, true, ""},
      {"a closed connection", {200, "", {}, true}, false, "Failed to fetch data from TheAudioDB"},
  };
  for (const auto& c : cases) {
    fake_->set_reply(c.reply);
    auto r = app_->invoke("audiodb_search_artist", Json{{"name", "x"}});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["success"], c.success) << c.name << ": " << r->dump();
    // An empty prefix matches any error text, so those rows are decided by success and the data
    // checks below.
    EXPECT_EQ(error_of(*r).rfind(c.error_prefix, 0), 0u) << c.name << ": " << r->dump();
    if (c.name == "not UTF-8") {
      // The single byte F6 is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD;
      // the letters around it survive.
      EXPECT_EQ((*r)["data"][0]["strArtist"], "Bj\xEF\xBF\xBD" "rk");
    }
    if (c.name == "records") {
      EXPECT_EQ((*r)["data"][0]["strArtist"], "Coldplay");
    }
    if (c.name == "a closed connection") {
      // A failed fetch gives null data even for a search, unlike a reply without a list, which
      // gives [].
      EXPECT_TRUE((*r)["data"].is_null());
    }
  }
}

// A missing, numeric or null argument must be refused before the lookup starts. These come back as
// command errors, not as answers with success false.
TEST_F(AudioDbCommands, ArgumentErrorsSendNothing) {
  for (const Json& args : {Json::object(), Json{{"name", 7}}, Json{{"name", nullptr}}}) {
    auto r = app_->invoke("audiodb_search_artist", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().rfind("invalid args `name` for command `audiodb_search_artist`: ", 0), 0u) << r.error();
  }
  // Checked after the loop, so it covers all three refused calls.
  EXPECT_TRUE(fake_->targets().empty());
}

TEST_F(AudioDbCommands, KeyStaysOutOfCurlsArguments) {
  // A curl first on PATH that records its arguments and hands everything, standard input
  // included, to the real one.
  std::string real = "/usr/bin/curl";
  // The script below passes control to this path, so the test cannot work without a curl there.
  ASSERT_TRUE(std::filesystem::exists(real));
  svt::test::TempDir bin;
  const auto record = bin.path() / "arguments";
  {
    // The inner scope closes the stream before the script is used: the text is then written out,
    // and Linux refuses to execute a file that is still open for writing.
    std::ofstream script(bin.path() / "curl");
    // Writes one argument per line, then exec replaces the shell with the real curl. The quoted
    // "$@" keeps arguments with spaces whole, and standard input is left unread for curl.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\nexec "
           << real << " \"$@\"\n";
  }
  std::filesystem::permissions(bin.path() / "curl", std::filesystem::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  // A distinctive key is needed: the usual "2" is too short for a search in the arguments to mean
  // much.
  const std::string key = "k3y-s3cret";
  ::setenv("SVT_AUDIODB_API_KEY", key.c_str(), 1);
  fake_->set_reply({200, R"({"artists":[{"idArtist":"1","strArtist":"AC/DC"}]})"});
  // The key and PATH are put back right after this call, before any check. A failing ASSERT leaves
  // the test at once and would otherwise pass the changed values on to later tests.
  auto r = app_->invoke("audiodb_search_artist", Json{{"name", "AC/DC"}});
  ::setenv("SVT_AUDIODB_API_KEY", "2", 1);
  ::setenv("PATH", path.c_str(), 1);

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["data"][0]["strArtist"], "AC/DC") << r->dump();
  // The request on the wire is the one the address names, key and all.
  EXPECT_EQ(fake_->targets(), std::vector<std::string>{"/api/v1/json/" + key + "/search.php?s=AC%2FDC"});
  std::ifstream in(record);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The checks below look for absent text and would pass on an empty record, so first make sure
  // the script ran.
  ASSERT_FALSE(arguments.empty()) << "the recording curl did not run";
  EXPECT_EQ(arguments.find("k3y"), std::string::npos) << arguments;
  // Not just the key but the whole address must be missing from the arguments.
  EXPECT_EQ(arguments.find("/api/"), std::string::npos) << arguments;
}

// Covers the two ways in which curl is not run at all. Both make the command fail, in contrast to
// a curl that runs and ends badly.
TEST_F(AudioDbCommands, NoCurlAndRefusedAddressesFailTheCommand) {
  std::string path = std::getenv("PATH");
  // With an empty directory as the whole PATH, no curl can be found.
  svt::test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  auto r = app_->invoke("audiodb_search_artist", Json{{"name", "x"}});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("curl error: ", 0), 0u) << r.error();
  // Error 2 is ENOENT, no such file, which shows that the start itself failed.
  EXPECT_NE(r.error().find("os error 2"), std::string::npos) << r.error();

  // The safety net: a real service's address is never handed to curl in a test.
  ::setenv("SVT_AUDIODB_BASE_URL", "https://www.theaudiodb.com", 1);
  r = app_->invoke("audiodb_get_artist_by_id", Json{{"artistId", "111239"}});
  ::setenv("SVT_AUDIODB_BASE_URL", fake_->base_url().c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("curl error: SVT_LOOPBACK_ONLY", 0), 0u) << r.error();
  // Neither call may have reached the fake server.
  EXPECT_TRUE(fake_->targets().empty());
}

}  // namespace
