// The store's commands and its places in the set-up step.
#include <algorithm>
#include <chrono>

#include "shell/router.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace svt::store {

using shell::Answer;
using shell::CommandCall;

namespace {

// Optional results answer null for none.
template <class T>
Answer answer_optional(const Result<std::optional<T>>& r) {
  // Three outcomes are kept apart: a failure is passed on as an error, a search that finds nothing
  // is a success with null, and a value becomes its JSON. Callers can therefore tell an absent row
  // from a broken database.
  if (!r) return tl::unexpected(r.error());
  if (!*r) return Json(nullptr);
  return to_json(**r);
}

// Reading a setting that was never written answers null by way of answer_optional, not an error.
void add_settings(shell::CommandTable& t) {
  t.add_sync("get_app_setting", [](CommandCall& c) -> Answer {
    auto key = c.text("key");
    return answer_optional(get_setting(key));
  });
  t.add_sync("set_app_setting", [](CommandCall& c) -> Answer {
    auto key = c.text("key");
    auto value = c.text("value");
    return shell::answer(set_setting(key, value));
  });
}

// These handlers hand their work to shell::blocking. The arguments are read first, outside it, and
// copied into the closure, while the app is captured by reference.
void add_jobs(shell::CommandTable& t) {
  // The command takes no arguments; how many jobs are asked for is fixed by kListedJobs.
  t.add_async("list_jobs", [](CommandCall&) -> Answer { return shell::blocking([] { return list_jobs(kListedJobs); }); });
  t.add_async("enqueue_job", [](CommandCall& c) -> Answer {
    auto request = c.required<EnqueueJobRequest>("request");
    shell::App& app = c.app();
    return shell::blocking([&app, request] { return enqueue_job(app, request); });
  });
  t.add_async("update_job", [](CommandCall& c) -> Answer {
    auto request = c.required<UpdateJobRequest>("request");
    shell::App& app = c.app();
    return shell::blocking([&app, request] { return update_job(app, request); });
  });
  // Each of these moves the job to one state.
  auto transition_to = [](std::string state) -> shell::Handler {
    // The state is moved into the handler because the handler stays in the command table after
    // this function has returned; a reference to the parameter would dangle.
    return [state = std::move(state)](CommandCall& c) -> Answer {
      auto id = c.text("id");
      shell::App& app = c.app();
      return shell::blocking([&app, id, state] { return transition_job(app, id, state); });
    };
  };
  // The four commands differ only in the state they ask for, and none looks at the job's present
  // state here. Cancelling asks for "cancelling", so the command itself doesn't declare the job
  // finished.
  t.add_async("pause_job", transition_to("paused"));
  t.add_async("resume_job", transition_to("running"));
  t.add_async("cancel_job", transition_to("cancelling"));
  t.add_async("retry_job", transition_to("queued"));
}

// catalog_upsert_tracks is registered twice, once for a request held whole and once for a streamed
// one. Both must write the same rows and answer the same count, as a caller can't tell which of
// them ran.
void add_catalog(shell::CommandTable& t) {
  // The lists that grow with the library answer ready text, which the hosts send as it is.
  t.add_async("catalog_list_tracks", [](CommandCall&) -> Answer {
    return shell::blocking([] { return list_catalog_tracks_text(); });
  });
  t.add_async("catalog_upsert_tracks", [](CommandCall& c) -> Answer {
    // Views into the request, which outlives the blocking work: the handler waits for it.
    auto tracks = c.required<std::vector<CatalogTrackView>>("tracks");
    return shell::blocking([&tracks] { return upsert_catalog_tracks(tracks); });
  });
  // A whole library sent in one request line is written as it arrives; any failure here
  // leaves the request to the handler above, which then answers in its own words.
  t.add_streamed("catalog_upsert_tracks", "tracks", [](CommandCall&, platform::ArgStream& items) -> Answer {
    // Every way out before commit() returns a failure, so a request is either written whole here
    // or left to the other handler. The reference to `items` is good because the handler waits for
    // the work.
    return shell::blocking([&items]() -> Result<std::uint64_t> {
      // The first batch is waited for before the transaction; then the sender may keep the
      // write lock waiting for its bytes for a second in all, not for as long as it likes.
      using namespace std::chrono;
      // Null means there are no more batches. For an empty list it comes at once: the loop is
      // skipped, and if the request was read soundly an empty transaction is committed and the
      // answer is 0.
      const ParsedJson* batch = items.next();
      auto upsert = CatalogUpsert::begin();
      if (!upsert) return fail(upsert.error());
      std::uint64_t count = 0;
      // One allowance for all later waits together. If the second batch takes 300 ms to come, 700
      // ms remain for the rest.
      milliseconds patience(1000);
      while (batch != nullptr) {
        // The views point into the current batch, so they live for one turn of the loop and are
        // written before the next batch is asked for.
        std::vector<CatalogTrackView> tracks;
        // A record that can't be read throws; turned into a failure here, it ends the streamed
        // attempt, and the message the caller sees comes from the other handler.
        try {
          tracks = JsonCodec<std::vector<CatalogTrackView>>::read(batch->root());
        } catch (const ReadError& e) {
          return fail(e.what());
        }
        if (auto r = upsert->add(tracks); !r) return fail(r.error());
        count += tracks.size();
        const auto asked = steady_clock::now();
        // Once the allowance is used up, max still grants 1 ms, so the call never gets a zero or
        // negative wait and a batch that has already arrived can still be taken.
        batch = items.next(std::max(patience, milliseconds(1)));
        // The cast drops fractions of a millisecond, so a wait of 0.9 ms costs nothing.
        patience -= duration_cast<milliseconds>(steady_clock::now() - asked);
      }
      // The loop ends in the same way whether the list was complete or the bytes stopped coming.
      // This check tells the two apart and must stand before the commit, or part of a library
      // would be stored as if it were all of it.
      if (!items.sound()) return fail("the request was not read whole");
      if (auto r = upsert->commit(); !r) return fail(r.error());
      return count;
    });
  });
  t.add_async("catalog_list_source_roots", [](CommandCall&) -> Answer {
    return shell::blocking([] { return list_source_roots(); });
  });
  // The platform isn't part of the request; each root added through this command is stored as
  // "macos".
  t.add_async("catalog_upsert_source_root", [](CommandCall& c) -> Answer {
    auto path = c.text("path");
    return shell::blocking([path] { return upsert_source_root(path, "macos"); });
  });
  t.add_async("catalog_list_playlists", [](CommandCall&) -> Answer {
    return shell::blocking_text([] { return list_playlists(); });
  });
  // Unlike the track views above, these records are copied into the closure and don't depend on
  // the request's memory.
  t.add_async("catalog_replace_playlists", [](CommandCall& c) -> Answer {
    auto playlists = c.required<std::vector<PlaylistRecord>>("playlists");
    return shell::blocking([playlists] { return replace_playlists(playlists); });
  });
  t.add_async("catalog_upsert_artifact", [](CommandCall& c) -> Answer {
    auto artifact = c.required<ConversionArtifactRecord>("artifact");
    return shell::blocking([artifact] { return upsert_conversion_artifact(artifact); });
  });
  t.add_async("catalog_delete_artifacts", [](CommandCall& c) -> Answer {
    auto paths = c.texts("paths");
    return shell::blocking([paths] { return delete_conversion_artifacts(paths); });
  });
  t.add_async("catalog_existing_paths", [](CommandCall& c) -> Answer {
    auto paths = c.texts("paths");
    // existing_paths returns a plain list, as a path that can't be found is left out and not an
    // error. It is wrapped in a Result to have the same shape as the other answers.
    return shell::blocking_text([paths] { return Result<std::vector<std::string>>(existing_paths(paths)); });
  });
}

// These commands call the store directly, without shell::blocking. The lookups answer null when
// nothing matches, and the limit and offset of the list are passed on as they come.
void add_enriched(shell::CommandTable& t) {
  t.add_sync("db_save_enriched_track", [](CommandCall& c) -> Answer {
    auto track = c.required<EnrichedTrack>("track");
    return shell::answer(save_enriched_track(track));
  });
  t.add_sync("db_list_enriched_tracks", [](CommandCall& c) -> Answer {
    auto limit = c.required<std::int64_t>("limit");
    auto offset = c.required<std::int64_t>("offset");
    return shell::answer_text(list_enriched_tracks(limit, offset));
  });
  t.add_sync("db_count_enriched_tracks", [](CommandCall&) -> Answer { return shell::answer(count_enriched_tracks()); });
  t.add_sync("db_lookup_track_by_sha256", [](CommandCall& c) -> Answer {
    auto sha256 = c.text("sha256");
    return answer_optional(lookup_track_by_sha256(sha256));
  });
  t.add_sync("db_lookup_track_by_fingerprint", [](CommandCall& c) -> Answer {
    auto fingerprint = c.text("fingerprint");
    return answer_optional(lookup_track_by_fingerprint(fingerprint));
  });
  t.add_sync("db_delete_track", [](CommandCall& c) -> Answer {
    auto fingerprint = c.text("fingerprint");
    return shell::answer(delete_track(fingerprint));
  });
  t.add_sync("db_save_fingerprint_cache", [](CommandCall& c) -> Answer {
    auto cache = c.required<FingerprintCache>("cache");
    return shell::answer(save_fingerprint_cache(cache));
  });
  t.add_sync("db_lookup_fingerprint_cache", [](CommandCall& c) -> Answer {
    auto fingerprint = c.text("fingerprint");
    return answer_optional(lookup_fingerprint_cache(fingerprint));
  });
  t.add_sync("db_save_artist_cache", [](CommandCall& c) -> Answer {
    auto artist = c.required<ArtistCacheEntry>("artist");
    return shell::answer(save_artist_cache(artist));
  });
  t.add_sync("db_lookup_artist_cache", [](CommandCall& c) -> Answer {
    auto id = c.text("mbArtistId");
    return answer_optional(lookup_artist_cache(id));
  });
  t.add_sync("db_get_stats", [](CommandCall&) -> Answer { return shell::answer(get_db_stats()); });
  // The directory comes from the app and not from the request. If it can't be determined, that
  // error is answered and no migration is started.
  t.add_sync("db_migrate_from_legacy", [](CommandCall& c) -> Answer {
    auto dir = c.app().app_data_dir();
    if (!dir) return tl::unexpected(dir.error());
    return shell::answer(migrate_from_legacy(*dir));
  });
}

// Saving a cover and giving it to a track are separate commands: the first takes the cover's data,
// the second a track's fingerprint and a cover's hash. Reading a track's cover takes two steps as
// well, from fingerprint to hash and from hash to cover.
void add_covers(shell::CommandTable& t) {
  t.add_sync("db_save_cover_dedup", [](CommandCall& c) -> Answer {
    auto data = c.text("coverData");
    return shell::answer(save_cover_dedup(data));
  });
  t.add_sync("db_assign_cover_to_track", [](CommandCall& c) -> Answer {
    auto fingerprint = c.text("fingerprint");
    auto hash = c.text("coverHash");
    return shell::answer(assign_cover_to_track(fingerprint, hash));
  });
  t.add_sync("db_get_track_cover_hash", [](CommandCall& c) -> Answer {
    auto fingerprint = c.text("fingerprint");
    return answer_optional(get_track_cover_hash(fingerprint));
  });
  t.add_sync("db_get_cover_by_hash", [](CommandCall& c) -> Answer {
    auto hash = c.text("coverHash");
    return answer_optional(get_cover_by_hash(hash));
  });
  t.add_sync("db_get_cover_dedup_stats", [](CommandCall&) -> Answer { return shell::answer(get_cover_dedup_stats()); });
  t.add_sync("db_batch_get_covers_by_sha256", [](CommandCall& c) -> Answer {
    auto sha256s = c.texts("sha256s");
    return shell::answer_text(batch_get_covers_by_sha256(sha256s));
  });
}

}  // namespace

// Only fills in tables and hooks; no database is opened here. That happens when the set-up step
// calls init_db with its directory, so the commands need that call to come first.
void register_store(shell::Registry& registry) {
  add_settings(registry.commands);
  add_jobs(registry.commands);
  add_catalog(registry.commands);
  add_enriched(registry.commands);
  add_covers(registry.commands);
  registry.setup.init_db = [](const std::filesystem::path& dir) { return init_db(dir); };
  registry.setup.recover_interrupted_jobs = [] { return recover_interrupted_jobs(); };
  registry.setup.checkpoint_db = [] { checkpoint_db(); };
  // The same functions that serve the two settings commands, so code using these hooks and callers
  // of the commands see the same stored values.
  registry.settings.get = [](const std::string& key) { return get_setting(key); };
  registry.settings.set = [](const std::string& key, const std::string& value) { return set_setting(key, value); };
}

}  // namespace svt::store
