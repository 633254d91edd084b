/*
 * Walks the enriched tracks once, hands each non-empty cover to the store and links the key it
 * gets back to that track. A failure on one track is logged and counted while the walk goes on, so
 * one bad cover does not stop the rest. The summary is then built from the counters and the set of
 * distinct keys.
 */
#include "media/cover_migration.hpp"

#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "store/store.hpp"

namespace svt::media {

tl::expected<Json, std::string> db_migrate_covers_to_dedup() {
  auto tracks = store::list_enriched_tracks(100000, 0);
  if (!tracks) return tl::unexpected(tracks.error());
  auto log = svt::log::get("media::covers");
  std::int64_t total = 0, errors = 0;
  std::set<std::string> keys;
  for (const auto& track : *tracks) {
    if (!track.cover_art_data || track.cover_art_data->empty()) continue;
    ++total;
    auto key = store::save_cover_dedup(*track.cover_art_data);
    if (!key) {
      log->warn("Error guardando cover para track {}: {}", track.fingerprint, key.error());
      ++errors;
      continue;
    }
    // Noted before the link is made, so a cover that was saved but could not be assigned still
    // counts as unique.
    keys.insert(*key);
    if (auto assigned = store::assign_cover_to_track(track.fingerprint, *key); !assigned) {
      log->warn("Error asignando cover a track {}: {}", track.fingerprint, assigned.error());
      ++errors;
    }
  }
  const std::uint64_t unique = keys.size();
  const std::int64_t duplicated = total - static_cast<std::int64_t>(unique);
  Json summary = Json::object();
  summary["duplicated"] = duplicated;
  summary["errors"] = errors;
  summary["message"] = fmt::format("Migración completada: {} covers únicas de {} totales ({} duplicadas evitadas)",
                                   unique, total, duplicated);
  summary["total_covers"] = total;
  summary["unique_covers"] = unique;
  return summary;
}

}  // namespace svt::media
