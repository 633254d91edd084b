#pragma once
// The six TheAudioDB lookups. Each sends one GET through a curl child (10-second limit,
// no redirects), reads the JSON reply strictly into the service's records and answers
// one AudioDbResult {success, data, error}. Nothing is stored or cached.
//
// Threads: a lookup blocks its caller until curl ends (at most about ten seconds); the
// commands run it on the async runtime's worker that runs the task. Lookups share no
// state and may run side by side.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "shell/record.hpp"

namespace svt::media {

struct AudioDbArtist {
  std::optional<std::string> id_artist, str_artist, str_artist_alternate, str_genre, str_mood, str_website,
      str_facebook, str_twitter, str_biography_en, str_biography_es, str_country, str_country_code, str_artist_thumb,
      str_artist_logo, str_artist_cutout, str_artist_fanart, str_artist_banner, int_formed_year, int_died_year,
      str_disbanded, str_style;
  static constexpr const char* record_name = "AudioDbArtist";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("idArtist", &AudioDbArtist::id_artist), field("strArtist", &AudioDbArtist::str_artist),
      field("strArtistAlternate", &AudioDbArtist::str_artist_alternate), field("strGenre", &AudioDbArtist::str_genre),
      field("strMood", &AudioDbArtist::str_mood), field("strWebsite", &AudioDbArtist::str_website),
      field("strFacebook", &AudioDbArtist::str_facebook), field("strTwitter", &AudioDbArtist::str_twitter),
      field("strBiographyEN", &AudioDbArtist::str_biography_en),
      field("strBiographyES", &AudioDbArtist::str_biography_es), field("strCountry", &AudioDbArtist::str_country),
      field("strCountryCode", &AudioDbArtist::str_country_code),
      field("strArtistThumb", &AudioDbArtist::str_artist_thumb), field("strArtistLogo", &AudioDbArtist::str_artist_logo),
      field("strArtistCutout", &AudioDbArtist::str_artist_cutout),
      field("strArtistFanart", &AudioDbArtist::str_artist_fanart),
      field("strArtistBanner", &AudioDbArtist::str_artist_banner),
      field("intFormedYear", &AudioDbArtist::int_formed_year), field("intDiedYear", &AudioDbArtist::int_died_year),
      field("strDisbanded", &AudioDbArtist::str_disbanded), field("strStyle", &AudioDbArtist::str_style));
};

struct AudioDbAlbum {
  std::optional<std::string> id_album, id_artist, str_album, str_artist, int_year_released, str_genre, str_label,
      str_release_format, str_description_en, str_description_es, str_album_thumb, str_album_cdart, str_album_spine,
      str_album_3dflat, str_album_3dface, str_album_3dthumb, str_location, int_score, int_sales;
  static constexpr const char* record_name = "AudioDbAlbum";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("idAlbum", &AudioDbAlbum::id_album), field("idArtist", &AudioDbAlbum::id_artist),
      field("strAlbum", &AudioDbAlbum::str_album), field("strArtist", &AudioDbAlbum::str_artist),
      field("intYearReleased", &AudioDbAlbum::int_year_released), field("strGenre", &AudioDbAlbum::str_genre),
      field("strLabel", &AudioDbAlbum::str_label), field("strReleaseFormat", &AudioDbAlbum::str_release_format),
      field("strDescriptionEN", &AudioDbAlbum::str_description_en),
      field("strDescriptionES", &AudioDbAlbum::str_description_es),
      field("strAlbumThumb", &AudioDbAlbum::str_album_thumb), field("strAlbumCdart", &AudioDbAlbum::str_album_cdart),
      field("strAlbumSpine", &AudioDbAlbum::str_album_spine), field("strAlbum3dflat", &AudioDbAlbum::str_album_3dflat),
      field("strAlbum3dface", &AudioDbAlbum::str_album_3dface),
      field("strAlbum3dthumb", &AudioDbAlbum::str_album_3dthumb), field("strLocation", &AudioDbAlbum::str_location),
      field("intScore", &AudioDbAlbum::int_score), field("intSales", &AudioDbAlbum::int_sales));
};

struct AudioDbTrack {
  std::optional<std::string> id_track, id_album, id_artist, id_lyric, id_imvdb, str_track, str_album, str_artist,
      str_artist_alternate, int_cd, int_duration, str_genre, str_mood, str_style, str_theme, str_description_en,
      str_description_es, str_track_thumb, str_track_3d_case, str_track_lyrics, str_musicvid, str_musicvid_dir,
      int_score;
  static constexpr const char* record_name = "AudioDbTrack";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("idTrack", &AudioDbTrack::id_track), field("idAlbum", &AudioDbTrack::id_album),
      field("idArtist", &AudioDbTrack::id_artist), field("idLyric", &AudioDbTrack::id_lyric),
      field("idImvdb", &AudioDbTrack::id_imvdb), field("strTrack", &AudioDbTrack::str_track),
      field("strAlbum", &AudioDbTrack::str_album), field("strArtist", &AudioDbTrack::str_artist),
      field("strArtistAlternate", &AudioDbTrack::str_artist_alternate), field("intCd", &AudioDbTrack::int_cd),
      field("intDuration", &AudioDbTrack::int_duration), field("strGenre", &AudioDbTrack::str_genre),
      field("strMood", &AudioDbTrack::str_mood), field("strStyle", &AudioDbTrack::str_style),
      field("strTheme", &AudioDbTrack::str_theme), field("strDescriptionEN", &AudioDbTrack::str_description_en),
      field("strDescriptionES", &AudioDbTrack::str_description_es),
      field("strTrackThumb", &AudioDbTrack::str_track_thumb), field("strTrack3dCase", &AudioDbTrack::str_track_3d_case),
      field("strTrackLyrics", &AudioDbTrack::str_track_lyrics), field("strMusicvid", &AudioDbTrack::str_musicvid),
      field("strMusicvidDir", &AudioDbTrack::str_musicvid_dir), field("intScore", &AudioDbTrack::int_score));
};

enum class AudioDbReply { Artists, Albums, Tracks };

// One row of the command table.
struct AudioDbCommand {
  const char* name;
  const char* argument;
  const char* endpoint;  // begins with "/" and ends with the query key and "="
  AudioDbReply reply;
  const char* missing_text;  // the error when the reply holds no list
  bool first_only;           // data is the list's first record (the lookup by id)
};

const std::vector<AudioDbCommand>& audiodb_commands();

// The service's address, "/api/v1/json/", the key, the endpoint, the encoded value.
std::string audiodb_url(const AudioDbCommand& command, std::string_view value);

// Reads a reply body (already made valid UTF-8) as the command's reply record and
// answers the AudioDbResult for it.
Json audiodb_answer(const AudioDbCommand& command, const std::string& body);

// The whole lookup. The error is "curl error: {}" when curl cannot be run.
tl::expected<Json, std::string> audiodb_lookup(const AudioDbCommand& command, const std::string& value);

}  // namespace svt::media
