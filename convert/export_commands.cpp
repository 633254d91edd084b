// The export's commands: both run their work on the blocking pool.
#include "convert/export.hpp"

namespace svt::convert {

using shell::Answer;
using shell::CommandCall;

void register_export(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;
  t.add_async("create_manual_export", [](CommandCall& c) -> Answer {
    // Arguments are read before the blocking task is made, so a malformed record is answered as an
    // argument error and no file work begins.
    auto request = c.required<CreateExportRequest>("request");
    return shell::blocking([request = std::move(request)] { return create_manual_export_blocking(request); });
  });
  t.add_async("export_compatible_tracks", [](CommandCall& c) -> Answer {
    auto destination = c.text("destinationDirectory");
    auto tracks = c.required<std::vector<ExportTrack>>("tracks");
    // Both values move into the closure because the task may outlive this handler; captured
    // references to the locals would dangle.
    return shell::blocking([destination = std::move(destination), tracks = std::move(tracks)] {
      return export_compatible_tracks_blocking(destination, tracks);
    });
  });
}

}  // namespace svt::convert
