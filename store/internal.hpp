#pragma once
// What the store's own sources share: the operation connection, the clock, and the
// genres and digest helpers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_writer.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace svt::store {

// A new operation connection on the anchored database file (or the reason there is none).
Result<sql::Conn> get_conn();

// Runs a passive checkpoint of the log on a connection of its own, on the blocking pool:
// the one a large write left due (sql::DeferredCheckpoint). Nothing waits for it, and it
// waits for no one: readers and writers go on meanwhile, and what it cannot copy yet is
// left to the next checkpoint.
void checkpoint_in_background();

// The catalog listing as the command answers it: ready JSON text, written as it is read.
Result<Json> list_catalog_tracks_text();

// The page cache (KiB) the catalog upsert gives its connection once it has written
// `tracks` tracks; none while the engine's own 2 MB is larger. With the engine's size alone
// the indexes' pages are read back from the file again and again, more often the larger the
// library. The cache holds the written pages until it is full, so a small write's pages
// reach the log as before.
std::optional<std::int64_t> catalog_upsert_cache_kib(std::size_t tracks);

// Whole Unix seconds / milliseconds now; 0 for a clock before 1970.
std::int64_t now_seconds();
std::int64_t now_millis();

// Compact JSON array text of the genres (texts or views of texts). Always written: bytes
// that are not UTF-8 are replaced, as everywhere else.
template <class Texts>
std::string genres_text(const Texts& genres) {
  std::string text = "[";
  for (const auto& g : genres) {
    if (text.size() > 1) text.push_back(',');
    write_json_string(text, g);
  }
  text.push_back(']');
  return text;
}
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
