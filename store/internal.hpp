#pragma once
// What the store's own sources share: the operation connection, the clock, and the
// genres and digest helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace svt::store {

// A new operation connection on the anchored database file (or the reason there is none).
Result<sql::Conn> get_conn();

// A record written as JSON from its field list, its texts moved instead of copied (for
// big listings whose records are thrown away once written).
inline Json moved_json(std::string&& s) { return Json(std::move(s)); }
inline Json moved_json(std::optional<std::string>&& s) { return s ? Json(std::move(*s)) : Json(nullptr); }
inline Json moved_json(std::vector<std::string>&& v) {
  Json a = Json::array();
  auto& items = a.get_ref<Json::array_t&>();
  items.reserve(v.size());
  for (auto& s : v) items.emplace_back(std::move(s));
  return a;
}
template <class T>
Json moved_json(T&& v) {
  return to_json(v);
}
template <class R>
Json to_json_moving(R&& r) {
  Json o = Json::object();
  auto& members = o.get_ref<Json::object_t&>();
  members.reserve(std::tuple_size_v<std::decay_t<decltype(R::fields)>>);
  std::apply([&](const auto&... f) { (members.emplace_back(f.key, moved_json(std::move(r.*(f.member)))), ...); },
             R::fields);
  return o;
}

// The catalog listing as the command answers it, written as it is read.
Result<Json> list_catalog_tracks_json();

// Whole Unix seconds / milliseconds now; 0 for a clock before 1970.
std::int64_t now_seconds();
std::int64_t now_millis();

// Compact JSON array text of the genres.
std::string genres_text(const std::vector<std::string>& genres);
// A stored genres text: a JSON array of texts, anything else reads as no genres.
std::vector<std::string> parse_genres(const std::string& text);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The unexpected value of another result, for early returns.
inline tl::unexpected<std::string> fail(const std::string& text) { return tl::unexpected(text); }

// The one number a statement answers (a count or a sum); 0 when it answers no row.
Result<std::int64_t> count(sql::Conn& conn, const char* statement);

}  // namespace svt::store

// Reads one column result into `target`, or returns its error from the enclosing function.
#define SVT_READ(expr, target)                                     \
  do {                                                             \
    auto svt_read_ = (expr);                                       \
    if (!svt_read_) return ::svt::store::fail(svt_read_.error()); \
    target = std::move(*svt_read_);                                \
  } while (0)
