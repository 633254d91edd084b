// De-duplicated covers: each cover text once under its SHA-256, mapped from fingerprints.
#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"
#include "store/internal.hpp"

namespace svt::store {
namespace {

Result<std::optional<std::string>> one_text(const char* statement, const std::string& value) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, statement);
  if (!st) return fail(st.error());
  st->bind(1, value);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto v = st->text(0);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

// SHA-256s per statement run: the engine's default limit on parameters of older builds.
constexpr std::size_t kCoverChunk = 999;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

std::string cover_key(const std::string& cover_data) { return sha256_hex(cover_data); }

Result<std::string> save_cover_dedup(const std::string& cover_data) {
  const std::string key = cover_key(cover_data);
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  bool stored = false;
  {
    auto st = sql::Stmt::prepare(*conn, "SELECT EXISTS(SELECT 1 FROM cover_hashes WHERE cover_hash = ?1)");
    if (!st) return fail(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto v = st->int64(0);
      if (!v) return fail(v.error());
      stored = *v != 0;
    }
  }
  if (!stored) {
    const auto size = static_cast<std::int64_t>(static_cast<double>(cover_data.size()) * 0.75);
    auto st = sql::Stmt::prepare(
        *conn, "INSERT OR IGNORE INTO cover_hashes (cover_hash, cover_data, cover_size) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind(1, key).bind(2, cover_data).bind(3, size);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  return key;
}

Result<void> assign_cover_to_track(const std::string& fingerprint, const std::string& cover_hash) {
  const std::int64_t now = now_seconds();
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(
      *conn, "INSERT OR REPLACE INTO track_cover_map (fingerprint, cover_hash, assigned_at) VALUES (?1, ?2, ?3)");
  if (!st) return fail(st.error());
  st->bind(1, fingerprint).bind(2, cover_hash).bind(3, now);
  return st->run();
}

Result<std::optional<std::string>> get_track_cover_hash(const std::string& fingerprint) {
  return one_text("SELECT cover_hash FROM track_cover_map WHERE fingerprint = ?1", fingerprint);
}

Result<std::optional<std::string>> get_cover_by_hash(const std::string& cover_hash) {
  return one_text("SELECT cover_data FROM cover_hashes WHERE cover_hash = ?1", cover_hash);
}

Result<CoverDedupStats> get_cover_dedup_stats() {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  CoverDedupStats s;
  SVT_READ(count(*conn, "SELECT COUNT(*) FROM track_cover_map"), s.total_covers);
  SVT_READ(count(*conn, "SELECT COUNT(*) FROM cover_hashes"), s.unique_covers);
  s.duplicated = saturating_sub(s.total_covers, s.unique_covers);
  SVT_READ(count(*conn, "SELECT COALESCE(SUM(cover_size), 0) FROM cover_hashes"), s.total_size_bytes);
  if (s.unique_covers >= 1) {
    std::int64_t average = s.total_size_bytes / s.unique_covers;
    // 64-bit two's-complement arithmetic (wrapping instead of undefined on overflow).
    s.saved_size_bytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(average) *
                                                   static_cast<std::uint64_t>(s.duplicated));
  }
  return s;
}

namespace {

// What one chunk's statement read: its rows in order, and whether an error ended it.
struct ChunkRows {
  std::vector<std::pair<std::string, std::string>> rows;
  bool ended_by_error = false;
};

// Runs the chunks `first`, `first + stride`, ... of `sha256s` on a connection of its own,
// each chunk's rows kept apart; stops at the first chunk an error ends.
Result<void> read_chunks(const std::vector<std::string>& sha256s, std::size_t chunk, std::size_t first,
                         std::size_t stride, std::vector<ChunkRows>& out) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  std::string placeholders;
  placeholders.reserve(chunk * 2);
  for (std::size_t i = 0; i < chunk; ++i) placeholders += i > 0 ? ",?" : "?";
  auto st = sql::Stmt::prepare(*conn,
                               "SELECT t.sha256, ch.cover_data FROM enriched_tracks t "
                               "LEFT JOIN track_cover_map tcm ON tcm.fingerprint = t.fingerprint "
                               "LEFT JOIN cover_hashes ch ON ch.cover_hash = tcm.cover_hash "
                               "WHERE t.sha256 IN (" +
                                   placeholders + ") AND ch.cover_data IS NOT NULL AND ch.cover_data != ''");
  if (!st) return fail(st.error());
  for (std::size_t c = first; c < out.size(); c += stride) {
    const std::size_t start = c * chunk;
    const std::size_t n = std::min(chunk, sha256s.size() - start);
    for (std::size_t i = 0; i < chunk; ++i) st->bind(static_cast<int>(i + 1), sha256s[start + (i < n ? i : 0)]);
    for (;;) {
      auto row = st->step();
      if (!row) {
        out[c].ended_by_error = true;
        return {};
      }
      if (!*row) break;
      auto sha = st->text(0);
      auto data = st->text(1);
      if (sha && data) out[c].rows.emplace_back(std::move(*sha), std::move(*data));
    }
    st->reset();
  }
  return {};
}

// Connections reading chunks side by side for a long list: a whole library's covers are
// read on several cores while every other command waits behind them.
constexpr std::size_t kCoverReaders = 4;

}  // namespace

Result<std::map<std::string, std::string>> batch_get_covers_by_sha256(const std::vector<std::string>& sha256s) {
  std::map<std::string, std::string> out;
  if (sha256s.empty()) return out;
  // Chunks of plain "?" placeholders, one statement prepared for all of them: numbered
  // ones cost the engine a lookup each at preparation, which grows with the list. Every
  // chunk has the same size (the last one repeats its first element, which the IN list
  // ignores), so that each runs the same plan and reads a shared SHA-256's rows in the
  // same order.
  const std::size_t chunk = std::min(kCoverChunk, sha256s.size());
  std::vector<ChunkRows> chunks((sha256s.size() + chunk - 1) / chunk);
  auto& pool = platform::runtime::data_parallel();
  const std::size_t readers = std::min({kCoverReaders, std::max<std::size_t>(1, pool.size()), chunks.size()});
  std::vector<Result<void>> results(readers);
  if (readers == 1) {
    results[0] = read_chunks(sha256s, chunk, 0, 1, chunks);
  } else {
    pool.run_indexed(readers, [&](std::size_t r) {
      try {
        results[r] = read_chunks(sha256s, chunk, r, readers, chunks);
      } catch (const std::exception& e) {
        results[r] = fail(e.what());
      }
    });
  }
  for (auto& r : results)
    if (!r) return fail(r.error());
  // Put together in the list's order, each row read replacing the one before; an error
  // while reading ends the reading, and what was gathered before it is the answer.
  for (auto& c : chunks) {
    for (auto& [sha, data] : c.rows) out[std::move(sha)] = std::move(data);
    if (c.ended_by_error) break;
  }
  return out;
}

}  // namespace svt::store
