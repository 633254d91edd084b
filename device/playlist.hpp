#pragma once
// The phone playlist file: "playlists.json" in the phone app's Documents folder holds the
// one playlist of the latest call, written through the Simulator's container folder or
// copied to a device with devicectl. Blocking; runs on the blocking pool; each call has
// its own work file.
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace svt::device {

// The file's text: [{"id":…,"name":…,"trackIDs":[…]}], compact.
std::string playlist_file_text(const std::string& id, const std::string& name, const std::vector<std::string>& track_ids);

tl::expected<void, std::string> transfer_playlist_to_ios_blocking(const std::string& name, const std::string& id,
                                                                  const std::vector<std::string>& track_ids,
                                                                  const std::string& device_id,
                                                                  const std::string& kind);

}  // namespace svt::device
