// Conversion's commands: the conversion's and the export's.
#include "convert/cleanup.hpp"
#include "convert/convert_file.hpp"
#include "convert/export.hpp"
#include "convert/module.hpp"
#include "convert/presets.hpp"
#include "convert/tool_status.hpp"
#include "convert/tracked.hpp"

namespace svt::convert {

using shell::Answer;
using shell::CommandCall;

namespace {

// The (files, bytes) pair answers as a two-number array.
tl::expected<Json, std::string> pair_json(const tl::expected<Removed, std::string>& r) {
  // A failed cleanup passes its error text through unchanged. Only a success becomes an array, so
  // three files of 500 bytes in total answer as [3, 500].
  if (!r) return tl::unexpected(r.error());
  return Json::array({r->first, r->second});
}

}  // namespace

void register_conversion_commands(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;

  t.add_sync("get_converter_presets", [](CommandCall&) -> Answer { return to_json(converter_presets()); });
  t.add_sync("get_ffmpeg_status", [](CommandCall&) -> Answer { return to_json(get_ffmpeg_status()); });
  t.add_sync("get_ffmpeg_custom_path", [](CommandCall&) -> Answer { return to_json(active_paths()); });
  t.add_sync("set_ffmpeg_custom_path", [](CommandCall& c) -> Answer {
    // The record is read before the setter is called, so a request that does not parse never
    // reaches the stored paths.
    auto request = c.required<SetFfmpegCustomPathRequest>("request");
    return to_json(set_ffmpeg_custom_path(request));
  });
  t.add_sync("reset_ffmpeg_custom_path", [](CommandCall&) -> Answer { return to_json(reset_ffmpeg_custom_path()); });
  t.add_sync("cancel_conversion", [](CommandCall&) -> Answer {
    cancel_conversion();
    // The answer is null whether or not an encoder was running. A cancelled conversion reports its
    // own failure through its own pending answer.
    return Json(nullptr);
  });

  t.add_async("convert_audio_file", [](CommandCall& c) -> Answer {
    auto request = c.required<ConvertAudioRequest>("request");
    shell::App& app = c.app();
    // The request is moved into the job and then moved on into the conversion, which is why the
    // lambda is mutable and the job can run only once. The app is held by reference and must
    // outlive the job.
    return shell::blocking([&app, request = std::move(request)]() mutable {
      return convert_audio_file_blocking(app, std::move(request));
    });
  });

  t.add_sync("cleanup_converted_files", [](CommandCall& c) -> Answer {
    auto ids = c.texts("trackIds");
    return shell::answer(cleanup_converted_files(c.app(), ids));
  });
  t.add_sync("cleanup_all_converted", [](CommandCall& c) -> Answer {
    return shell::answer(pair_json(cleanup_all_converted(c.app())));
  });
  t.add_async("cleanup_converted_paths", [](CommandCall& c) -> Answer {
    auto paths = c.texts("paths");
    // The job holds its own copy of the paths and nothing of the call, so it does not depend on
    // the call's lifetime.
    return shell::blocking([paths] { return pair_json(cleanup_converted_paths(paths)); });
  });
}

// Both run their work on the blocking pool.
void register_export(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;
  t.add_async("create_manual_export", [](CommandCall& c) -> Answer {
    auto request = c.required<CreateExportRequest>("request");
    // The request is parsed on the calling side and owned by the job. The export reads it as
    // const, so unlike the conversion's job this one needs no mutable lambda.
    return shell::blocking([request = std::move(request)] { return create_manual_export_blocking(request); });
  });
  t.add_async("export_compatible_tracks", [](CommandCall& c) -> Answer {
    auto destination = c.text("destinationDirectory");
    auto tracks = c.required<std::vector<ExportTrack>>("tracks");
    return shell::blocking([destination = std::move(destination), tracks = std::move(tracks)] {
      return export_compatible_tracks_blocking(destination, tracks);
    });
  });
}

// The conversion tests install this one function in their app, so a command left out of both
// groups is unknown to them.
void register_convert(shell::Registry& registry) {
  register_conversion_commands(registry);
  register_export(registry);
}

}  // namespace svt::convert
