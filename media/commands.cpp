// Media's commands: the import road's and enrichment's.
#include <algorithm>
#include <stdexcept>

#include "media/audiodb.hpp"
#include "media/batch_import.hpp"
#include "media/cover_migration.hpp"
#include "media/covers.hpp"
#include "media/enrich.hpp"
#include "media/fpcalc.hpp"
#include "media/identity.hpp"
#include "media/import.hpp"
#include "media/mb_oauth.hpp"
#include "media/scan.hpp"

namespace svt::media {

using shell::Answer;
using shell::CommandCall;
using StringMap = std::map<std::string, std::string>;

namespace {

// A TheAudioDB lookup, registered under the name of its row in the lookups' table.
void add_audiodb_lookup(shell::CommandTable& t, std::string_view name) {
  const auto& rows = audiodb_commands();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const AudioDbCommand& r) { return r.name == name; });
  // A name without a row stops the registration itself, so a misspelling shows when the commands
  // are set up and not when somebody calls the lookup.
  if (row == rows.end()) throw std::logic_error("no TheAudioDB lookup " + std::string(name));
  // The handler keeps a reference to this row and not a copy, so the rows must stay in place for
  // as long as the command can be called.
  const AudioDbCommand& command = *row;
  // The lookup runs on this task's worker, not on the blocking pool: the worker pool
  // grows on demand, so a slow lookup holds only its own thread.
  t.add_async(std::string(name), [&command](CommandCall& c) -> Answer {
    auto value = c.text(command.argument);
    return audiodb_lookup(command, value);
  });
}

}  // namespace

// The handlers that pass work to the blocking pool read their arguments first and copy them into
// the job. The job then owns its strings and does not touch the call, which may be gone by the
// time it runs.
void register_media(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;

  t.add_async("scan_audio_folder", [](CommandCall& c) -> Answer {
    auto folder = c.text("folderPath");
    return shell::blocking([folder] { return scan_audio_folder_blocking(folder); });
  });
  t.add_async("scan_audio_folder_with_summary", [](CommandCall& c) -> Answer {
    auto folder = c.text("folderPath");
    return shell::blocking([folder] { return scan_audio_folder_with_summary_blocking(folder); });
  });

  t.add_async("import_audio_files", [](CommandCall& c) -> Answer {
    auto paths = c.texts("paths");
    return shell::blocking([paths] { return import_paths(paths); });
  });
  t.add_async("import_audio_file", [](CommandCall& c) -> Answer {
    auto path = c.text("path");
    // The return type is spelled out because the returns below differ, an error in two of them and
    // a track in the last, and a lambda cannot deduce one type from both.
    return shell::blocking([path]() -> tl::expected<ImportedTrack, std::string> {
      auto tracks = import_paths({path});
      if (!tracks) return tl::unexpected(tracks.error());
      // An import can succeed as a whole and still leave the file out. For a list that is a
      // shorter answer, but for a single file it has to become an error.
      if (tracks->empty()) return tl::unexpected(std::string("No se pudo importar el archivo"));
      // One path went in, so the last track is the one asked for.
      return tracks->back();
    });
  });
  t.add_async("import_audio_folder", [](CommandCall& c) -> Answer {
    auto folder = c.text("folderPath");
    return shell::blocking([folder] { return import_audio_folder_blocking(folder); });
  });

  t.add_sync("get_fpcalc_status", [](CommandCall& c) -> Answer { return to_json(get_fpcalc_status(c.app())); });
  t.add_sync("download_fpcalc", [](CommandCall& c) -> Answer { return shell::answer(download_fpcalc(c.app())); });
  t.add_sync("generate_fingerprint", [](CommandCall& c) -> Answer {
    auto source = c.text("sourcePath");
    return shell::answer(generate_fingerprint(c.app(), source));
  });
  t.add_sync("load_fingerprints", [](CommandCall& c) -> Answer { return shell::answer_text(load_fingerprints(c.app())); });
  t.add_sync("save_fingerprints", [](CommandCall& c) -> Answer {
    auto map = c.required<StringMap>("fingerprints");
    return shell::answer(save_fingerprints(c.app(), map));
  });

  t.add_async("batch_import_with_fingerprint", [](CommandCall& c) -> Answer {
    auto paths = c.texts("paths");
    shell::App& app = c.app();
    // Done before the job is handed over, so a cancel that arrives while the batch still waits for
    // a thread is kept. Clearing the flag inside the job would wipe out such a cancel.
    begin_batch(app, paths.size());
    // The paths are copied but the app is held by reference, so it must outlive the job.
    return shell::blocking([&app, paths] {
      // The expected is there for its type and holds no error here: a file that fails is left out
      // of the list and logged.
      return tl::expected<std::vector<TrackWithMetadata>, std::string>(batch_import_blocking(app, paths));
    });
  });
  t.add_sync("cancel_import", [](CommandCall&) -> Answer {
    // Only raises the flag and does not wait. The running batch answers its own caller later, with
    // the tracks it had finished.
    cancel_import();
    return Json(nullptr);
  });

  t.add_sync("save_cover", [](CommandCall& c) -> Answer {
    auto track_id = c.text("trackId");
    auto uri = c.text("dataUri");
    return shell::answer(save_cover(c.app(), track_id, uri));
  });
  t.add_sync("load_cover_cache", [](CommandCall& c) -> Answer { return shell::answer_text(load_cover_cache(c.app())); });
  t.add_sync("extract_cover_art", [](CommandCall& c) -> Answer {
    auto request = c.required<ExtractCoverArtRequest>("request");
    return shell::answer(extract_cover_art(c.app(), request));
  });
  t.add_sync("db_migrate_covers_to_dedup", [](CommandCall&) -> Answer { return shell::answer(db_migrate_covers_to_dedup()); });

  // Only stored here, to be run by whoever carries out the setup. The result is dropped on
  // purpose, since imports work without fpcalc and merely leave the fingerprint fields null.
  registry.setup.install_bundled_fpcalc = [](shell::App& app) { (void)install_bundled_fpcalc(app); };
}

void register_enrichment(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;
  // These names must match rows of the lookups' table exactly. The first that does not throws, and
  // the commands after it are not registered.
  add_audiodb_lookup(t, "audiodb_search_artist");
  add_audiodb_lookup(t, "audiodb_search_albums_by_artist");
  add_audiodb_lookup(t, "audiodb_search_album");
  add_audiodb_lookup(t, "audiodb_search_track");
  add_audiodb_lookup(t, "audiodb_get_album_tracks");
  add_audiodb_lookup(t, "audiodb_get_artist_by_id");
  t.add_sync("mb_oauth_open", [](CommandCall& c) -> Answer { return shell::answer(mb_oauth_open(c.app())); });
  t.add_sync("mb_oauth_refresh", [](CommandCall& c) -> Answer {
    auto token = c.text("refreshToken");
    return shell::answer(mb_oauth_refresh(token));
  });
}

}  // namespace svt::media
