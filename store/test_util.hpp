#pragma once
// Shared by the store's tests: answers as values or texts, and a direct look into the
// database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/ipc.hpp"
#include "store/sqlite.hpp"

namespace svt::store::testing {

inline Json ok(const platform::Answer& a) {
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
  return a ? *a : Json();
}

inline std::string err(const platform::Answer& a) {
  EXPECT_FALSE(a.has_value()) << (a ? a->dump() : "");
  return a ? std::string() : a.error();
}

// A connection of the test's own on the program's database file.
inline sql::Conn open_file(const std::filesystem::path& data_dir) {
  auto c = sql::Conn::open((data_dir / "sorvanta_metadata.db").string());
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

inline void exec(sql::Conn& c, const std::string& statement) {
  auto r = c.exec(statement.c_str());
  ASSERT_TRUE(r.has_value()) << r.error();
}

inline std::int64_t scalar(sql::Conn& c, const std::string& query) {
  auto st = sql::Stmt::prepare(c, query);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  if (!st) return -1;
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->int64(0).value_or(-1);
}

inline std::string text(sql::Conn& c, const std::string& query) {
  auto st = sql::Stmt::prepare(c, query);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row) return "<no row>";
  if (st->is_null(0)) return "<null>";
  return st->text(0).value_or("<not text>");
}

}  // namespace svt::store::testing
