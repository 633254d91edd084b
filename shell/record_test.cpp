// Records and arguments as the page sends them: by key or by position, a key given twice,
// nesting, and many keys. Driven through the router with JSON text in, as a host hands it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "tests/support/fixture.hpp"

namespace svt::shell {
namespace {

struct Preset {
  std::string id;
  std::optional<std::string> label;
  std::int64_t bitrate = 0;
  std::vector<std::string> tags;
  static constexpr const char* record_name = "Preset";
  static constexpr auto fields = std::make_tuple(field("id", &Preset::id), field("label", &Preset::label),
                                                 defaulted_field("bitrate", &Preset::bitrate),
                                                 defaulted_field("tags", &Preset::tags));
};

// The same fields, read the way the first records of the program were: a repeat keeps the
// last value.
struct OldPreset {
  std::string id;
  std::optional<std::string> label;
  std::int64_t bitrate = 0;
  std::vector<std::string> tags;
  static constexpr const char* record_name = "OldPreset";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(field("id", &OldPreset::id), field("label", &OldPreset::label),
                                                 defaulted_field("bitrate", &OldPreset::bitrate),
                                                 defaulted_field("tags", &OldPreset::tags));
};

// Fields declared once in a part and carried by two records: spliced between a record's
// own fields, written as null or left out while absent, under camelCase or snake_case keys.
struct Credits {
  std::optional<std::string> record_label;
  std::optional<std::string> artist_bio;
  static constexpr auto fields =
      std::make_tuple(field("recordLabel", &Credits::record_label), field("artistBio", &Credits::artist_bio));
};

struct Album : Credits {
  std::string id;
  std::optional<std::int64_t> year;
  static constexpr const char* record_name = "Album";
  static constexpr auto fields = std::tuple_cat(std::make_tuple(field("id", &Album::id)), Credits::fields,
                                                std::make_tuple(field("year", &Album::year)));
};

struct AlbumFile : Credits {
  std::string id;
  std::optional<std::int64_t> year;
  static constexpr const char* record_name = "AlbumFile";
  static constexpr auto fields = std::tuple_cat(std::make_tuple(field("id", &AlbumFile::id)),
                                                left_out_when_absent(Credits::fields),
                                                std::make_tuple(field("year", &AlbumFile::year)));
};

struct SnakeAlbum : Credits {
  std::string id;
  static constexpr const char* record_name = "SnakeAlbum";
  static constexpr auto fields =
      std::tuple_cat(snake_case_fields<Credits>(), std::make_tuple(field("id", &SnakeAlbum::id)));
};

void register_record_commands(Registry& r) {
  r.commands.add_sync("read_album", [](CommandCall& c) -> Answer { return to_json(c.required<Album>("album")); });
  r.commands.add_sync("read_album_file",
                      [](CommandCall& c) -> Answer { return to_json(c.required<AlbumFile>("album")); });
  r.commands.add_sync("read_snake_album",
                      [](CommandCall& c) -> Answer { return to_json(c.required<SnakeAlbum>("album")); });
  r.commands.add_sync("read_album_as_text", [](CommandCall& c) -> Answer {
    JsonText text;
    write_text(text, c.required<Album>("album"));
    write_text(text, c.required<AlbumFile>("file"));
    write_text(text, c.required<SnakeAlbum>("snake"));
    return std::string(text.bytes().begin(), text.bytes().end());
  });
  r.commands.add_sync("read_preset_record", [](CommandCall& c) -> Answer {
    return to_json(c.required<std::vector<Preset>>("presets"));
  });
  r.commands.add_sync("read_old_preset_record", [](CommandCall& c) -> Answer {
    return to_json(c.required<OldPreset>("preset"));
  });
  r.commands.add_sync("read_any_value", [](CommandCall& c) -> Answer { return c.required<Json>("value"); });
  r.commands.add_sync("read_text_map_size", [](CommandCall& c) -> Answer {
    return c.required<std::map<std::string, std::string>>("map").size();
  });
  r.commands.add_sync("read_text_list_size", [](CommandCall& c) -> Answer {
    return c.required<std::vector<std::string>>("list").size();
  });
}

class RecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new test::AppFixture({&register_record_commands}); }
  static void TearDownTestSuite() { delete app; }
  static test::AppFixture* app;
};
test::AppFixture* RecordTest::app = nullptr;

std::string text_of(const platform::Answer& a) { return a ? a->dump() : "error: " + a.error(); }

TEST_F(RecordTest, RecordsReadByKeyOrPositionAndRefuseRepeatedKeys) {
  const std::string pre = "error: invalid args `presets` for command `read_preset_record`: ";
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"presets":[{"id":"a","label":null,"x":1}]})", R"([{"id":"a","label":null,"bitrate":0,"tags":[]}])"},
      {R"({"presets":[["a","L",96,["t"]],["b",null]]})",
       R"([{"id":"a","label":"L","bitrate":96,"tags":["t"]},{"id":"b","label":null,"bitrate":0,"tags":[]}])"},
      // Keys in any order.
      {R"({"presets":[{"tags":["x"],"bitrate":1,"id":"z"}]})", R"([{"id":"z","label":null,"bitrate":1,"tags":["x"]}])"},
      {R"({"presets":[{"id":"a","id":"b"}]})", pre + "duplicate field `id`"},
      {R"({"presets":[{"id":"a","bitrate":1,"label":"x","bitrate":2}]})", pre + "duplicate field `bitrate`"},
      // A repeated key the record does not have is ignored like any unknown key.
      {R"({"presets":[{"id":"a","other":1,"other":2}]})", R"([{"id":"a","label":null,"bitrate":0,"tags":[]}])"},
      {R"({"presets":[{"label":"x"}]})", pre + "missing field `id`"},
      {R"({"presets":[["a"]]})", pre + "invalid length 1, expected struct Preset with 4 elements"},
      {R"({"presets":[["a",null,1,[],5]]})", pre + "invalid length 5, expected struct Preset with 4 elements"},
      {R"({"presets":[{"id":"a","bitrate":"9"}]})", pre + "invalid type: string \"9\", expected i64"},
      {R"({"presets":[7]})", pre + "invalid type: integer `7`, expected struct Preset"},
      // The first failing field in field order is the one reported.
      {R"({"presets":[{"bitrate":"9"}]})", pre + "missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(app->invoke_text("read_preset_record", c.body)), c.expected) << c.body;
}

TEST_F(RecordTest, FieldsOfAPartStandWhereTheRecordPutsThem) {
  struct Case {
    const char* command;
    std::string body;
    std::string expected;
  } cases[] = {
      {"read_album", R"({"album":{"year":1,"artistBio":"b","id":"a","recordLabel":"l"}})",
       R"({"id":"a","recordLabel":"l","artistBio":"b","year":1})"},
      {"read_album", R"({"album":["a","l","b",1]})", R"({"id":"a","recordLabel":"l","artistBio":"b","year":1})"},
      {"read_album", R"({"album":{"id":"a"}})", R"({"id":"a","recordLabel":null,"artistBio":null,"year":null})"},
      // Left out while absent, in the record's own place while present.
      {"read_album_file", R"({"album":{"id":"a"}})", R"({"id":"a","year":null})"},
      {"read_album_file", R"({"album":{"id":"a","artistBio":"b"}})", R"({"id":"a","artistBio":"b","year":null})"},
      {"read_album_file", R"({"album":["a","l",null,2]})", R"({"id":"a","recordLabel":"l","year":2})"},
      {"read_snake_album", R"({"album":{"id":"a","record_label":"l","recordLabel":"x"}})",
       R"({"record_label":"l","artist_bio":null,"id":"a"})"},
      {"read_snake_album", R"({"album":[null,"b","a"]})", R"({"record_label":null,"artist_bio":"b","id":"a"})"},
      {"read_snake_album", R"({"album":{"id":"a","artist_bio":1}})",
       "error: invalid args `album` for command `read_snake_album`: invalid type: integer `1`, expected a string"},
      // The text writer writes the same bytes as the value's.
      {"read_album_as_text",
       R"({"album":{"id":"a","artistBio":"b"},"file":{"id":"f","recordLabel":"l"},"snake":{"id":"s"}})",
       R"("{\"id\":\"a\",\"recordLabel\":null,\"artistBio\":\"b\",\"year\":null})"
       R"({\"id\":\"f\",\"recordLabel\":\"l\",\"year\":null})"
       R"({\"record_label\":null,\"artist_bio\":null,\"id\":\"s\"}")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(app->invoke_text(c.command, c.body)), c.expected) << c.command << " " << c.body;
}

TEST_F(RecordTest, RecordsOfTheFirstCommandsKeepTheLastRepeatedValue) {
  EXPECT_EQ(text_of(app->invoke_text("read_old_preset_record", R"({"preset":{"id":"a","bitrate":1,"id":"b"}})")),
            R"({"id":"b","label":null,"bitrate":1,"tags":[]})");
}

TEST_F(RecordTest, ArgumentKeysGivenTwiceCountWithTheirLastValue) {
  EXPECT_EQ(text_of(app->invoke_text("read_any_value", R"({"value":1,"other":[],"value":{"b":2,"a":1}})")),
            R"({"b":2,"a":1})");
  EXPECT_EQ(text_of(app->invoke_text("read_text_map_size", R"({"map":{"k":"1","k":"2","j":"3"}})")), "2");
}

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(RecordTest, NestingHasABoundAndTheProgramGoesOn) {
  // At the bound the value arrives whole; one level deeper it is refused with a clear text,
  // whichever host it came through, and the next call is served.
  auto at_bound = app->invoke_text("read_any_value", "{\"value\":" + nested(kJsonMaxDepth - 1) + "}");
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error();
  EXPECT_EQ(at_bound->dump(), nested(kJsonMaxDepth - 1));
  for (std::size_t depth : {kJsonMaxDepth, std::size_t(20000)}) {
    EXPECT_EQ(text_of(app->invoke_text("read_any_value", "{\"value\":" + nested(depth) + "}")),
              "error: invalid args `value` for command `read_any_value`: " + json_depth_error());
    EXPECT_EQ(text_of(app->invoke_text("read_any_value", "{\"value\":" + std::string(depth, '{') + "}")).substr(0, 7),
              "error: ");
  }
  EXPECT_EQ(text_of(app->invoke_text("read_any_value", R"({"value":[1]})")), "[1]");
  // A command that reads no argument is not held up by them.
  EXPECT_TRUE(app->invoke_text("get_build_info", nested(30000)).has_value());
}

// The best of five reads of the same 100,000 texts, once as the keys of an object and
// once as an array: both pay the same first touch of memory and the same string work.
std::pair<double, double> seconds_to_read_keys_and_list(test::AppFixture& app) {
  constexpr int kKeys = 100000;
  std::string map = "{\"map\":{", list = "{\"list\":[";
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "\"" + std::to_string((i * 7919) % kKeys) + "/track.flac\"";
    map += (i ? "," : "") + key + ":\"fp\"";
    list += (i ? "," : "") + key + ",\"fp\"";
  }
  map += "}}";
  list += "]}";
  auto best_map = std::chrono::duration<double>::max(), best_list = best_map;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(app.invoke_text("read_text_map_size", map)), std::to_string(kKeys));
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(app.invoke_text("read_text_list_size", list)), std::to_string(2 * kKeys));
    auto t2 = std::chrono::steady_clock::now();
    best_map = std::min(best_map, std::chrono::duration<double>(t1 - t0));
    best_list = std::min(best_list, std::chrono::duration<double>(t2 - t1));
  }
  return {best_map.count(), best_list.count()};
}

TEST_F(RecordTest, ReadingIsLinearInTheNumberOfKeys) {
  // A sorted map costs a few times an array of the same texts; a search per key over
  // 100,000 keys costs a thousand times. The bound sits far from both, so that a loaded
  // machine cannot cross it.
  auto [map, list] = seconds_to_read_keys_and_list(*app);
  EXPECT_LT(map / list, 40.0) << "100,000 keys " << map << " s, the same texts as an array " << list << " s";
}

}  // namespace
}  // namespace svt::shell
