/*
 * Looks up artists, albums and tracks at TheAudioDB: builds the address for a command, runs curl
 * and turns the reply into an object with success, data and error. The command's table row selects
 * the endpoint, the record type and the text for a missing list. The body, first made valid UTF-8,
 * drives a SAX reader that fills records directly from parser events. Only a curl that cannot be
 * run comes back as the unexpected error; a failed fetch or a faulty reply is an ordinary answer
 * with success false.
 */
#include "media/audiodb.hpp"

#include <array>
#include <memory>

#include "media/enrich_util.hpp"
#include "platform/json_reader.hpp"
#include "platform/text_codec.hpp"

namespace svt::media {
namespace {

// Sizes seen_, so each listed field of R has a flag at the index field_index gives it.
template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(R::fields)>>;

// The field of record R named exactly `key`, as its index, or -1.
template <class R>
int field_index(const std::string& key) {
  // The fold visits every field and found < 0 keeps the first match. For AudioDbArtist,
  // "strArtist" fails at i = 0 and matches at i = 1, so the result is 1.
  int found = -1, i = 0;
  std::apply([&](const auto&... f) { ((found = (found < 0 && key == f.key) ? i : found, ++i), ...); }, R::fields);
  return found;
}

// A tuple cannot be indexed by a run-time number, so the fold compares each position and assigns
// where it equals index. An index outside the tuple changes nothing.
template <class R>
void set_field(R& r, int index, std::optional<std::string> value) {
  int i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (void)(r.*(f.member) = value) : (void)0), ...); }, R::fields);
}

// Reads a reply in one pass, strictly: the reply object holds the list key at most once;
// the list holds records; a record's listed fields are texts or null and occur at most
// once; anything else is skipped whatever its shape. The first fault ends the parse,
// described the way a typed JSON reader describes it.
template <class R>
class ReplyReader {
 public:
  // The pointers are kept, not the texts, so both must outlive the reader; answer_for is given
  // literals.
  ReplyReader(const char* reply_name, const char* list_key) : reply_name_(reply_name), list_key_(list_key) {}

  std::optional<std::vector<R>> list;  // absent or null: none
  std::string error;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) { return scalar(Json(v)); }
  // JSON text has no binary values, but the parser's SAX interface requires this handler.
  bool binary(Json::binary_t&) { return fail("invalid type: bytes"); }

  bool start_object(std::size_t) {
    // Counted before the skip test, so nesting inside ignored values is limited too.
    if (++depth_ > kJsonMaxDepth) return fail(json_depth_error());
    // A skipped container never goes onto stack_. For {"x":[{}]} the array takes skip_ to 1 and
    // the object to 2, and their ends bring it back to 0.
    if (skip_ > 0 || pending_ == Pending::Skip) return enter_skip();
    switch (where()) {
      case Where::Top:
        stack_.push_back(Where::Reply);
        return true;
      case Where::Reply:  // the list key's value
        return fail(invalid(Json::object(), "a sequence"));
      case Where::List:
        stack_.push_back(Where::Record);
        list->emplace_back();
        // The flags belong to one record; without the reset, "idArtist" in a second record would
        // count as a duplicate.
        seen_.fill(false);
        return true;
      case Where::Record:
        return fail(invalid(Json::object(), "a string"));
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (++depth_ > kJsonMaxDepth) return fail(json_depth_error());
    if (skip_ > 0 || pending_ == Pending::Skip) return enter_skip();
    switch (where()) {
      case Where::Top:
        return fail(invalid(Json::array(), std::string("struct ") + reply_name_));
      case Where::Reply:
        pending_ = Pending::None;
        // An empty array still engages list, which is how answer_for tells [] from null.
        list.emplace();
        stack_.push_back(Where::List);
        return true;
      case Where::List:
        return fail(invalid(Json::array(), std::string("struct ") + R::record_name));
      case Where::Record:
        return fail(invalid(Json::array(), "a string"));
    }
    return true;
  }

  bool end_object() {
    --depth_;
    // While skip_ is above zero the ending container is a skipped one, so stack_ must not be
    // popped.
    if (skip_ > 0) return leave_skip();
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    --depth_;
    if (skip_ > 0) return leave_skip();
    stack_.pop_back();
    return true;
  }

  // Decides what the next value is for and leaves that in pending_ for the value's handler.
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (where() == Where::Reply) {
      if (k != list_key_) {
        pending_ = Pending::Skip;
        return true;
      }
      if (list_seen_) return fail("duplicate field `" + k + "`");
      // Kept apart from list because a null value leaves list empty, yet a second list key must
      // still be a fault.
      list_seen_ = true;
      pending_ = Pending::List;
      return true;
    }
    // In a record.
    int index = field_index<R>(k);
    if (index < 0) {
      pending_ = Pending::Skip;
      return true;
    }
    if (seen_[static_cast<std::size_t>(index)]) return fail("duplicate field `" + k + "`");
    // Marked before the value arrives, so a repeat is a fault even if a value is null.
    seen_[static_cast<std::size_t>(index)] = true;
    field_ = index;
    pending_ = Pending::Field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) {
      std::string what = e.what();
      // nlohmann prefixes its messages with "[json.exception.parse_error.N] ".
      if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        what = what.substr(close + 2);
      }
      error = what;
    }
    return false;
  }

 private:
  enum class Where { Top, Reply, List, Record };
  enum class Pending { None, Skip, List, Field };

  Where where() const { return stack_.empty() ? Where::Top : stack_.back(); }

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  static std::string invalid(const Json& v, const std::string& expected) {
    return "invalid type: " + describe_unexpected(v) + ", expected " + expected;
  }

  bool enter_skip() {
    pending_ = Pending::None;
    ++skip_;
    return true;
  }
  bool leave_skip() {
    --skip_;
    return true;
  }

  bool scalar(const Json& v) {
    if (skip_ > 0) return true;
    // Taken and cleared together, so a mark cannot carry over to a later value.
    Pending p = std::exchange(pending_, Pending::None);
    switch (where()) {
      case Where::Top:
        return fail(invalid(v, std::string("struct ") + reply_name_));
      case Where::Reply:
        if (p == Pending::List && !v.is_null()) return fail(invalid(v, "a sequence"));
        return true;  // a null list, or a skipped value
      case Where::List:
        return fail(invalid(v, std::string("struct ") + R::record_name));
      case Where::Record:
        if (p != Pending::Field) return true;
        if (v.is_null()) set_field(list->back(), field_, std::nullopt);
        else if (v.is_string()) set_field(list->back(), field_, v.get<std::string>());
        else return fail(invalid(v, "a string"));
        return true;
    }
    return true;
  }

  const char* reply_name_;
  const char* list_key_;
  // The containers being read, innermost last; empty until the reply object starts.
  std::vector<Where> stack_;
  Pending pending_ = Pending::None;
  int skip_ = 0;
  std::size_t depth_ = 0;  // bounded like every reader of the program
  // Position in R::fields for the next value, meaningful only while the mark is Field.
  int field_ = -1;
  bool list_seen_ = false;
  std::array<bool, field_count<R>> seen_{};
};

Json result(bool success, Json data, std::optional<std::string> error) {
  Json r = Json::object();
  r["success"] = success;
  r["data"] = std::move(data);
  r["error"] = error ? Json(*error) : Json(nullptr);
  return r;
}

template <class R>
Json answer_for(const AudioDbCommand& command, const std::string& body, const char* reply_name, const char* list_key) {
  ReplyReader<R> reader(reply_name, list_key);
  // The final true makes parsing strict: text after the JSON value is a fault.
  bool ok = Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (reader.error.empty()) reader.error = "unreadable reply";
    return result(false, nullptr, "JSON parse error: " + reader.error);
  }
  if (!reader.list) return result(false, command.first_only ? Json(nullptr) : Json::array(), command.missing_text);
  if (command.first_only) {
    // An empty list counts as a miss here, and front() must not be called on it. List commands
    // report it as success with [].
    if (reader.list->empty()) return result(false, nullptr, command.missing_text);
    return result(true, to_json(reader.list->front()), std::nullopt);
  }
  return result(true, to_json(*reader.list), std::nullopt);
}

}  // namespace

// Built once, on the first call, even with concurrent callers, so references to its rows stay
// valid afterwards.
const std::vector<AudioDbCommand>& audiodb_commands() {
  static const std::vector<AudioDbCommand> table = {
      {"audiodb_search_artist", "name", "/search.php?s=", AudioDbReply::Artists, "No artists found", false},
      {"audiodb_search_albums_by_artist", "artist", "/album.php?artist=", AudioDbReply::Albums, "No albums found",
       false},
      {"audiodb_search_album", "album", "/searchalbum.php?s=", AudioDbReply::Albums, "No albums found", false},
      {"audiodb_search_track", "track", "/searchtrack.php?s=", AudioDbReply::Tracks, "No tracks found", false},
      {"audiodb_get_album_tracks", "albumId", "/track.php?m=", AudioDbReply::Tracks, "No tracks found for this album",
       false},
      {"audiodb_get_artist_by_id", "artistId", "/artist.php?i=", AudioDbReply::Artists, "Artist not found", true},
  };
  return table;
}

// Only the value is encoded. With key "2", an artist search for "AC/DC" ends in
// /api/v1/json/2/search.php?s=AC%2FDC.
std::string audiodb_url(const AudioDbCommand& command, std::string_view value) {
  return enrich::audiodb_base_url() + "/api/v1/json/" + enrich::audiodb_api_key() + command.endpoint +
         platform::percent_encode_upper(value);
}

// The list keys are matched exactly, and those for albums and tracks are singular: {"albums":[]}
// holds no list.
Json audiodb_answer(const AudioDbCommand& command, const std::string& body) {
  switch (command.reply) {
    case AudioDbReply::Artists:
      return answer_for<AudioDbArtist>(command, body, "AudioDbArtistResponse", "artists");
    case AudioDbReply::Albums:
      return answer_for<AudioDbAlbum>(command, body, "AudioDbAlbumResponse", "album");
    case AudioDbReply::Tracks:
      return answer_for<AudioDbTrack>(command, body, "AudioDbTrackResponse", "track");
  }
  return result(false, nullptr, "unknown reply");
}

tl::expected<Json, std::string> audiodb_lookup(const AudioDbCommand& command, const std::string& value) {
  std::string url = audiodb_url(command, value);
  // The key is part of the address: it reaches curl on its standard input, since every
  // local user can read a process's arguments.
  auto ran = enrich::run_curl(url, {"-s", "--max-time", "10", "--config", "-"}, enrich::curl_config_url(url));
  if (!ran) return tl::unexpected("curl error: " + ran.error());
  // curl ran but failed, for example on a closed connection. An HTTP error status does not count
  // as failure, so its body is parsed like any other.
  if (!ran->success()) return result(false, nullptr, "Failed to fetch data from TheAudioDB");
  // The parser rejects invalid UTF-8, so bad bytes are replaced first and cost a character instead
  // of the whole reply.
  return audiodb_answer(command, utf8_lossy(ran->out));
}

}  // namespace svt::media
