#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"

namespace svt {
namespace {

Json sample() {
  // Insertion order differs from byte order; "Z" < "a" < "é" by bytes.
  Json v = Json::object();
  v["b"] = Json::array({1, Json::object(), Json::array()});
  v["a"] = Json::object({{"y", nullptr}, {"x", true}});
  v["\xC3\xA9"] = "caf\xC3\xA9";
  v["Z"] = -3;
  v["e"] = Json::array();
  return v;
}

TEST(JsonWriter, LayoutsAndKeyOrders) {
  struct Case {
    JsonLayout layout;
    JsonKeyOrder order;
    std::string text;
  } cases[] = {
      {JsonLayout::compact, JsonKeyOrder::insertion,
       "{\"b\":[1,{},[]],\"a\":{\"y\":null,\"x\":true},\"\xC3\xA9\":\"caf\xC3\xA9\",\"Z\":-3,\"e\":[]}"},
      {JsonLayout::compact, JsonKeyOrder::sorted,
       "{\"Z\":-3,\"a\":{\"x\":true,\"y\":null},\"b\":[1,{},[]],\"e\":[],\"\xC3\xA9\":\"caf\xC3\xA9\"}"},
      {JsonLayout::pretty, JsonKeyOrder::sorted,
       "{\n"
       "  \"Z\": -3,\n"
       "  \"a\": {\n"
       "    \"x\": true,\n"
       "    \"y\": null\n"
       "  },\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {},\n"
       "    []\n"
       "  ],\n"
       "  \"e\": [],\n"
       "  \"\xC3\xA9\": \"caf\xC3\xA9\"\n"
       "}"},
      {JsonLayout::pretty, JsonKeyOrder::insertion,
       "{\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {},\n"
       "    []\n"
       "  ],\n"
       "  \"a\": {\n"
       "    \"y\": null,\n"
       "    \"x\": true\n"
       "  },\n"
       "  \"\xC3\xA9\": \"caf\xC3\xA9\",\n"
       "  \"Z\": -3,\n"
       "  \"e\": []\n"
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(sample(), c.layout, c.order), c.text);
}

TEST(JsonWriter, ScalarsAtTopLevel) {
  EXPECT_EQ(write_json(Json::array(), JsonLayout::pretty, JsonKeyOrder::sorted), "[]");
  EXPECT_EQ(write_json(Json::object(), JsonLayout::pretty, JsonKeyOrder::sorted), "{}");
  EXPECT_EQ(write_json(Json(nullptr), JsonLayout::pretty, JsonKeyOrder::sorted), "null");
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::uint64_t>::max()), JsonLayout::compact,
                       JsonKeyOrder::sorted),
            "18446744073709551615");
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::int64_t>::min()), JsonLayout::compact,
                       JsonKeyOrder::sorted),
            "-9223372036854775808");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},  // the solidus stays as it is
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character for JSON
      {"\xE6\x97\xA5\xF0\x9F\x8E\xB5", "\"\xE6\x97\xA5\xF0\x9F\x8E\xB5\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // line separator written as it is
      // Bytes that are not UTF-8: each longest invalid start becomes one U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE6\x97" "a", "\"\xEF\xBF\xBD" "a\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is three
      {"\xC0\xAF\n", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\""},  // an overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(Json(c.in), JsonLayout::compact, JsonKeyOrder::sorted), c.out) << c.out;
    // The same text as the `Json` type's own replacement gives.
    EXPECT_EQ(write_json(Json(c.in), JsonLayout::compact, JsonKeyOrder::sorted),
              Json(c.in).dump(-1, ' ', false, Json::error_handler_t::replace)) << c.out;
  }
  // A pipe that wants its bytes back keeps them.
  std::string kept;
  write_json_string_keeping_bytes(kept, "a\xFF\n");
  EXPECT_EQ(kept, "\"a\xFF\\n\"");
  // Keys take the same escapes.
  EXPECT_EQ(write_json(Json::object({{"a\nb", 1}}), JsonLayout::compact, JsonKeyOrder::sorted),
            "{\"a\\nb\":1}");
}

TEST(JsonWriter, FloatsShortestAndReadBack) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {180.0, "180.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float_text(c.in), c.out) << c.out;
    if (std::string(c.out) != "null") {
      EXPECT_EQ(std::strtod(c.out, nullptr), c.in) << c.out;
    }
  }
  EXPECT_EQ(write_json(Json::object({{"d", 3.0}}), JsonLayout::pretty, JsonKeyOrder::sorted),
            "{\n  \"d\": 3.0\n}");
}

TEST(JsonWriter, NestedIndentation) {
  Json v = Json::object({{"a", Json::array({Json::object({{"b", Json::array({1})}})})}});
  EXPECT_EQ(write_json(v, JsonLayout::pretty, JsonKeyOrder::insertion),
            "{\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"b\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Texts are scanned several bytes at a time: a byte that must be escaped, or that breaks
// UTF-8, is found at every offset of a word, and the text written is the `Json` type's.
TEST(JsonText, StringsMatchTheJsonTypeAtEveryOffset) {
  const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "\x7f", " ", "\xC3\xA9",
                                  "\xF0\x9F\x8E\xB5", "\xFF", "\xC3", "\xED\xA0\x80"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string s = std::string(at, 'a') + special + std::string(17 - at, 'b');
      JsonText out;
      out.string(s);
      auto bytes = out.take();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Json(s).dump(-1, ' ', false, Json::error_handler_t::replace))
          << at << " " << special;
      EXPECT_EQ(write_json(Json(s)), std::string(bytes.begin(), bytes.end())) << at << " " << special;
      EXPECT_EQ(is_valid_utf8(s), !utf8_error_text(s).has_value()) << at << " " << special;
    }
  }
}

// Answers, large or not, write numbers as the files do, so that a number reads the same in
// an answer and in the file it went into.
TEST(JsonText, NumbersAsTheFilesWriteThem) {
  const double doubles[] = {0.0, -0.0, 215.0, 0.1 + 0.2, 1e15, 1e16, 0.00001, 1.25e-7, 5e-324,
                            std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    JsonText out;
    out.number(d);
    auto bytes = out.take();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), json_float_text(d)) << d;
    EXPECT_EQ(write_json(Json::array({d})), "[" + json_float_text(d) + "]") << d;
  }
  JsonText out;
  out.number(std::numeric_limits<std::int64_t>::min());
  out.raw(',');
  out.number(std::numeric_limits<std::uint64_t>::max());
  auto bytes = out.take();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "-9223372036854775808,18446744073709551615");
}

}  // namespace
}  // namespace svt
