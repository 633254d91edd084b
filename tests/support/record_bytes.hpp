#pragma once
// A record's JSON bytes as the program writes them, checked for both writers (the value
// tree and the text writer), and the same bytes read back by key and as an array in
// field order. Key order and member mapping both show: give every field a distinct value.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_writer.hpp"
#include "shell/record.hpp"
#include "shell/track_identification.hpp"

namespace svt::test {

template <class T>
void expect_written_as(const T& value, const std::string& expected) {
  EXPECT_EQ(write_json(to_json(value)), expected) << "written through the value tree";
  JsonText text;
  write_text(text, value);
  EXPECT_EQ(std::string(text.bytes().begin(), text.bytes().end()), expected) << "written as text";
}

// The record read from `expected` by key, and from its values as an array, writes
// `expected` again.
template <class T>
void expect_reads_back(const std::string& expected) {
  auto by_key = from_json_text<T>(expected);
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(write_json(to_json(*by_key)), expected) << "read by key";
  Json values = Json::array();
  for (const auto& value : Json::parse(expected)) values.push_back(value);
  auto by_position = from_json_text<T>(write_json(values));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(write_json(to_json(*by_position)), expected) << "read as an array";
}

// What identification learns, each field with a value of its own: "rec", "art", "rg", "ES",
// "L" and "bio", in field order.
inline void fill_identification(TrackIdentification& t) {
  t.mb_recording_id = "rec";
  t.mb_artist_id = "art";
  t.mb_release_group_id = "rg";
  t.country = "ES";
  t.label = "L";
  t.artist_bio = "bio";
}

}  // namespace svt::test
