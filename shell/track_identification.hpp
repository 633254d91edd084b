#pragma once
// What identification learns of a track beyond its own tags: its MusicBrainz ids, its
// release's country and label, its artist's biography. Declared once here; the records
// that carry these (the catalog's track, the converted file, the sync package's track, the
// metadata cache's record) derive from it and put its fields where their keys stand.
#include <optional>
#include <string>
#include <tuple>

#include "shell/record.hpp"

namespace svt {

// With its texts held as `Text`, for the records that read texts in place.
template <class Text>
struct BasicTrackIdentification {
  std::optional<Text> mb_recording_id;
  std::optional<Text> mb_artist_id;
  std::optional<Text> mb_release_group_id;
  std::optional<Text> country;
  std::optional<Text> label;
  std::optional<Text> artist_bio;
  static constexpr auto fields = std::make_tuple(
      field("mbRecordingId", &BasicTrackIdentification::mb_recording_id),
      field("mbArtistId", &BasicTrackIdentification::mb_artist_id),
      field("mbReleaseGroupId", &BasicTrackIdentification::mb_release_group_id),
      field("country", &BasicTrackIdentification::country), field("label", &BasicTrackIdentification::label),
      field("artistBio", &BasicTrackIdentification::artist_bio));
};

using TrackIdentification = BasicTrackIdentification<std::string>;

}  // namespace svt
