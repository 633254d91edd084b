#include "platform/streamed_array.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <utility>
#include <thread>

namespace svt::platform {
namespace {

// Items with every kind of text a cutter could misread, and nested values.
Json tricky_items(int count) {
  const std::string texts[] = {"q\"uo\"te", "back\\slash\\", "],{\"k\":[", "}}]},", "日本語 ✓ 🎵", "\\\"", "",
                               std::string(3000, 'x')};
  Json items = Json::array();
  for (int i = 0; i < count; ++i)
    items.push_back({{"n", i}, {"text", texts[i % std::size(texts)]}, {"nested", {{"a", {1, {{"b", "]"}}}}}}});
  return items;
}

struct Fed {
  Json items = Json::array();
  bool sound = false;
};

// Feeds `line` to a stream in pieces of random size, as a growing buffer, while another
// thread takes the batches.
Fed feed(const std::string& line, unsigned seed) {
  auto head = read_streamed_head(line.substr(0, 200));
  EXPECT_TRUE(head.has_value());
  StreamedArray stream(head ? head->items_start : 0);
  Fed out;
  std::thread taker([&] {
    while (const ParsedJson* batch = stream.next()) {
      JsonRef root = batch->root();
      for (auto item : root.elements()) out.items.push_back(item.to_json());
    }
    out.sound = stream.sound();
  });
  std::mt19937 random(seed);
  std::string buffer;
  buffer.reserve(line.size());
  while (buffer.size() < line.size()) {
    const std::size_t n = std::min<std::size_t>(line.size() - buffer.size(), 1 + random() % 300000);
    // Appended in place: the reserve keeps the buffer where it is.
    buffer.append(line, buffer.size(), n);
    stream.grew(buffer.data(), buffer.size());
  }
  stream.ended(std::make_shared<const std::string>(line));
  taker.join();
  return out;
}

std::string line_of(const std::string& items_text, const std::string& tail = "]}}") {
  return R"({"id":12,"cmd":"catalog_upsert_tracks","args":{"tracks":[)" + items_text + tail;
}

TEST(StreamedArray, HandsOverEveryItemOfASoundLineInOrder) {
  const Json items = tricky_items(10000);  // several batches
  std::string spaced;  // the same items with blanks around the commas
  for (std::size_t i = 0; i < items.size(); ++i) spaced += (i ? " ,\n " : " ") + items[i].dump();
  for (const auto& text : {items.dump().substr(1, items.dump().size() - 2), spaced + " "}) {
    for (unsigned seed : {1u, 2u}) {
      Fed fed = feed(line_of(text), seed);
      EXPECT_TRUE(fed.sound);
      EXPECT_TRUE(fed.items == items) << fed.items.size();
    }
  }
  Fed empty = feed(line_of(""), 3);
  EXPECT_TRUE(empty.sound);
  EXPECT_EQ(empty.items.size(), 0u);
  // White space between the head's and the tail's tokens, and around the line.
  const std::string items_text = items.dump().substr(1, items.dump().size() - 2);
  for (const auto& [head, tail] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"({"id": 12, "cmd": "catalog_upsert_tracks", "args": {"tracks": [)", "]}}"},
           {"\t{ \"id\" :\t12 ,\"cmd\"\r: \"catalog_upsert_tracks\" , \"args\":\n{ \"tracks\" : [ ", " ] \t}\r\n} \t"},
           {R"({"id":12,"cmd":"catalog_upsert_tracks","args":{"tracks":[)", " ]}} "},
       }) {
    Fed fed = feed(head + items_text + tail, 4);
    EXPECT_TRUE(fed.sound) << head << tail;
    EXPECT_TRUE(fed.items == items) << head << tail;
  }
}

TEST(StreamedArray, AnythingButTheOneFormIsUnsound) {
  const std::string items = tricky_items(1500).dump().substr(1);
  const std::string body = items.substr(0, items.size() - 1);  // without the array's ']'
  Json deep = Json::array();
  for (int i = 0; i < 80; ++i) deep = Json::array({deep});
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"another member after the array", line_of(body, R"(],"more":1}})")},
      {"text after the line", line_of(body, "]}} x")},
      {"a bracket missing behind blanks", line_of(body, "] }")},
      {"a bracket too many", line_of(body, "]}}}")},
      {"the line ends inside the array", line_of(body, "")},
      {"a comma after the last item", line_of(body, ",]}}")},
      {"an empty item", line_of(body + ",," + body, "]}}")},
      {"an item that is no JSON", line_of(body + ",{nope}", "]}}")},
      {"a stray closing brace", line_of(body + "}", "]}}")},
      {"nesting past the cutter's depth", line_of(body + "," + deep.dump(), "]}}")},
      {"only a comma", line_of(",", "]}}")},
  };
  for (const auto& c : cases) EXPECT_FALSE(feed(c.line, 7).sound) << c.what;
}

TEST(StreamedArray, AbandonedItStopsAndLetsItsTakerGo) {
  // The reader never gets past the start and the taker gives up: nothing waits forever,
  // and the stream can be destroyed while its cutter waits for more.
  auto stream = std::make_unique<StreamedArray>(10);
  std::string start = line_of("{\"a\":1},");
  stream->grew(start.data(), start.size());
  std::thread taker([&] { EXPECT_EQ(stream->next(), nullptr); });
  stream->abandon();
  taker.join();
  EXPECT_FALSE(stream->sound());
  stream.reset();
}

// Whether `at` is just past the array's bracket: blanks of the items' own, then the first one.
bool items_follow(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  return rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t\r\n"))) == "{";
}

TEST(StreamedArray, ReadsOnlyTheOneHead) {
  const std::string good = R"({"id":12,"cmd":"catalog_upsert_tracks","args":{"tracks":[{)";
  auto head = read_streamed_head(good);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->id_text, "12");
  EXPECT_EQ(head->name, "catalog_upsert_tracks");
  EXPECT_EQ(head->key, "tracks");
  EXPECT_EQ(good[head->items_start], '{');
  EXPECT_TRUE(read_streamed_head(R"({"id":0,"cmd":"x_y","args":{"k":[)"));
  // White space before and between the tokens, never inside them.
  for (const char* spaced : {
           R"( {"id":12,"cmd":"catalog_upsert_tracks","args":{"tracks":[{)",
           R"({"id": 12, "cmd": "catalog_upsert_tracks", "args": {"tracks": [{)",
           "\t{\r\n\"id\"\t:\n12\t,\r\"cmd\" :\"catalog_upsert_tracks\"\n, \"args\"\t: {\n  \"tracks\" :\t[ \n{",
       }) {
    auto h = read_streamed_head(spaced);
    ASSERT_TRUE(h.has_value()) << spaced;
    EXPECT_EQ(h->id_text, "12");
    EXPECT_EQ(h->name, "catalog_upsert_tracks");
    EXPECT_EQ(h->key, "tracks");
    EXPECT_TRUE(items_follow(spaced, h->items_start)) << spaced;
  }
  for (const char* refused : {
           R"({"id":1 2,"cmd":"c","args":{"k":[)",         // a blank inside the id
           R"({"id":1,"cmd":" c","args":{"k":[)",          // a blank inside the name
           R"({"id":1,"cmd":"c ","args":{"k":[)",
           R"({"id":1,"cmd":"c","args":{" k":[)",          // a blank inside the key
           R"({"id":1,"cmd":"c","args":{"k"[)",            // a colon missing
           "{\f\"id\":1,\"cmd\":\"c\",\"args\":{\"k\":[",  // no JSON white space
           R"({"id":012,"cmd":"c","args":{"k":[)",         // a leading zero
           R"({"id":-1,"cmd":"c","args":{"k":[)",          // a negative id
           R"({"id":1.5,"cmd":"c","args":{"k":[)",         // not an integer
           R"({"id":"a","cmd":"c","args":{"k":[)",         // a text id
           R"({"id":1234567890123456789,"cmd":"c","args":{"k":[)",  // past 18 digits
           R"({"id":1,"cmd":"c\u0061","args":{"k":[)",     // an escape in the name
           R"({"id":1,"cmd":"c","args":{"k":{)",           // not an array
           R"({"id":1,"args":{"k":[],"cmd":"c"})",          // another order
           R"({"cmd":"c","id":1,"args":{"k":[)",
       })
    EXPECT_FALSE(read_streamed_head(refused)) << refused;
}

TEST(StreamedArray, ReadsOnlyTheOneBodyHead) {
  const std::string good = R"({"tracks":[{)";
  auto head = read_streamed_body_head(good);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->key, "tracks");
  EXPECT_EQ(good[head->items_start], '{');
  for (const char* spaced : {R"( {"tracks":[{)", R"({ "tracks": [{)", "\r\n{\n\t\"tracks\"\t:\n [ {"}) {
    auto h = read_streamed_body_head(spaced);
    ASSERT_TRUE(h.has_value()) << spaced;
    EXPECT_EQ(h->key, "tracks");
    EXPECT_TRUE(items_follow(spaced, h->items_start)) << spaced;
  }
  for (const char* refused : {
           R"({" tracks":[)",        // a blank inside the key
           R"({"tracks ":[)",
           "\f{\"tracks\":[",         // no JSON white space
           R"({"tracks" [)",         // no colon
           R"({"tr\u0061cks":[)",   // an escape in the key
           R"({"tracks":{)",         // not an array
           R"({"other":1,"tracks":[)",  // another member first
           R"([{"tracks":[)",
       })
    EXPECT_FALSE(read_streamed_body_head(refused)) << refused;
}

}  // namespace
}  // namespace svt::platform
