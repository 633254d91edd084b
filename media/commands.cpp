// The import road's commands.
#include "media/batch_import.hpp"
#include "media/cover_migration.hpp"
#include "media/covers.hpp"
#include "media/fpcalc.hpp"
#include "media/identity.hpp"
#include "media/import.hpp"
#include "media/scan.hpp"

namespace svt::media {

using shell::Answer;
using shell::CommandCall;
using StringMap = std::map<std::string, std::string>;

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
    return shell::blocking([path]() -> tl::expected<ImportedTrack, std::string> {
      auto tracks = import_paths({path});
      if (!tracks) return tl::unexpected(tracks.error());
      if (tracks->empty()) return tl::unexpected(std::string("No se pudo importar el archivo"));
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
    begin_batch(app, paths.size());
    return shell::blocking([&app, paths] {
      return tl::expected<std::vector<TrackWithMetadata>, std::string>(batch_import_blocking(app, paths));
    });
  });
  t.add_sync("cancel_import", [](CommandCall&) -> Answer {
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

  registry.setup.install_bundled_fpcalc = [](shell::App& app) { (void)install_bundled_fpcalc(app); };
}

}  // namespace svt::media
