#pragma once
// Moves the covers of the enriched tracks into the library store's de-duplicated cover
// table and maps each track's fingerprint to its cover key. Runs on the command thread;
// the store operations it calls are safe from any thread.
#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace svt::media {

// The summary object (keys ascending): duplicated, errors, message, total_covers,
// unique_covers. Fails only when the tracks cannot be listed.
tl::expected<Json, std::string> db_migrate_covers_to_dedup();

}  // namespace svt::media
