#pragma once
// One declaration per record, both JSON directions from it.
//
// A record lists its fields once, in order:
//
//   struct PlaylistRecord {
//     std::string id;
//     std::string name;
//     std::vector<std::string> track_ids;
//     static constexpr const char* record_name = "PlaylistRecord";
//     static constexpr auto fields = std::make_tuple(
//         svt::field("id", &PlaylistRecord::id), svt::field("name", &PlaylistRecord::name),
//         svt::field("trackIds", &PlaylistRecord::track_ids));
//   };
//
// Reading takes a JSON object by key (exact keys; unknown keys ignored; every
// non-optional field present; an optional one may be absent or null) or a JSON array with
// one element per field in field order (only `defaulted_field`s may be left off its
// end). Writing gives every key in field order, an absent optional value as null.
// Mismatches are described in the JSON reader's words ("missing field `id`",
// "invalid type: string \"10\", expected i64"). A key given twice in an object fails with
// "duplicate field `id`"; a record that must keep the last of the repeated values instead
// (the records that were read that way from the start) says so with
// `static constexpr bool keep_last_repeat = true;`. A record whose `defaulted_field`s take
// a null as absent (the default then stands) says so with
// `static constexpr bool null_is_absent = true;`.
//
// Fields that several records carry are declared once, in a part of their own, and each
// record that carries them derives from that part and splices its field list into its own
// where they stand in that record's key order:
//
//   struct Credits { std::optional<std::string> label;
//                    static constexpr auto fields = std::make_tuple(svt::field("label", &Credits::label)); };
//   struct Album : Credits {
//     std::string id;
//     std::string title;
//     static constexpr const char* record_name = "Album";
//     static constexpr auto fields = std::tuple_cat(std::make_tuple(svt::field("id", &Album::id)),
//                                                   Credits::fields,
//                                                   std::make_tuple(svt::field("title", &Album::title)));
//   };
//
// A record that keeps snake_case keys takes a part's fields as `snake_case_fields<Part>()`
// ("artistBio" becomes "artist_bio"). Fields given through `left_out_when_absent` are not
// written at all while they hold no value (for files that other programs read), instead of
// as null.
//
// Reading works on the fast reader's views (`JsonRef`), straight from the parsed text; a
// `Json` value is read through its text. `write_text` writes a value as JSON text directly,
// byte for byte as its `Json` value would be written, for answers that can be large.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/memory.hpp"

namespace svt {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How the reader names a JSON value it did not expect: `string "10"`, `floating point
// `10.5``, `null`, `sequence`, `map`...
std::string describe_unexpected(const Json& v);
std::string describe_unexpected(const JsonRef& v);
[[noreturn]] void throw_invalid_type(const Json& v, const std::string& expected);
[[noreturn]] void throw_invalid_value(const Json& v, const std::string& expected);
[[noreturn]] void throw_invalid_type(const JsonRef& v, const std::string& expected);
[[noreturn]] void throw_invalid_value(const JsonRef& v, const std::string& expected);

// A `Json` value's text parsed again, for the readers that work on views. Throws the
// parser's text as a ReadError.
ParsedJson reparse(const Json& v);

template <class T, class Enable = void>
struct JsonCodec;

template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
  // Absent (by key, or past the end of an array) keeps the record's own default.
  bool defaulted = false;
  // An optional value that holds none is not written (its key neither).
  bool left_out_when_absent = false;
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
  return {key, member, false};
}

// A field that may be left out: it then keeps the value the record's default member
// initialiser gives it. A present null still has to read as the field's type.
template <class R, class M>
constexpr Field<R, M> defaulted_field(const char* key, M R::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::fields;
  T::record_name;
};

template <class R>
constexpr bool keeps_last_repeat() {
  if constexpr (requires { R::keep_last_repeat; }) return R::keep_last_repeat;
  else return false;
}

template <class R>
constexpr bool takes_null_as_absent() {
  if constexpr (requires { R::null_is_absent; }) return R::null_is_absent;
  else return false;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The same fields, each left out of what is written while it holds no value.
template <class R, class M>
constexpr Field<R, M> left_out_when_absent(Field<R, M> f) {
  static_assert(is_optional<M>::value, "only an optional value can be absent");
  f.left_out_when_absent = true;
  return f;
}
template <class... F>
constexpr auto left_out_when_absent(const std::tuple<F...>& fields) {
  return std::apply([](const auto&... f) { return std::make_tuple(left_out_when_absent(f)...); }, fields);
}

namespace record_keys {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr std::size_t snake_case_size(const char* camel) {
  std::size_t n = 0;
  for (const char* c = camel; *c != '\0'; ++c) n += is_upper(*c) ? 2 : 1;
  return n;
}

// The snake_case spelling of the key of field I of Part, kept for the program's life.
template <class Part, std::size_t I>
struct SnakeCase {
  static constexpr const char* camel = std::get<I>(Part::fields).key;
  static constexpr auto text = [] {
    std::array<char, snake_case_size(camel) + 1> out{};
    std::size_t n = 0;
    for (const char* c = camel; *c != '\0'; ++c) {
      if (is_upper(*c)) {
        out[n++] = '_';
        out[n++] = static_cast<char>(*c - 'A' + 'a');
      } else {
        out[n++] = *c;
      }
    }
    return out;
  }();
};

template <class Part, std::size_t... I>
constexpr auto snake_case_fields(std::index_sequence<I...>) {
  return std::make_tuple([] {
    auto f = std::get<I>(Part::fields);
    f.key = SnakeCase<Part, I>::text.data();
    return f;
  }()...);
}

}  // namespace record_keys

// A part's fields under snake_case keys, for the records that are spelled that way.
template <class Part>
constexpr auto snake_case_fields() {
  return record_keys::snake_case_fields<Part>(
      std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(Part::fields)>>>{});
}

// Reads a composite value given as `Json` through its text, so that one reader holds.
template <class Codec>
auto read_through_text(const Json& v) {
  ParsedJson doc = reparse(v);
  return Codec::read(doc.root());
}

template <>
struct JsonCodec<std::string> {
  static std::string read(const JsonRef& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return std::string(v.get_string());
  }
  static std::string read(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
  static Json write(const std::string& s) { return s; }
};

// A text read in place: a view into the parsed text, valid while that text lives. Read only
// from the fast reader's views (the texts of a `Json` value read through its text would
// not outlive the read).
template <>
struct JsonCodec<std::string_view> {
  static std::string_view read(const JsonRef& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get_string();
  }
};

template <>
struct JsonCodec<bool> {
  static bool read(const JsonRef& v) {
    if (v.kind() != JsonRef::Kind::boolean) throw_invalid_type(v, "a boolean");
    return v.get_bool();
  }
  static bool read(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
  static Json write(bool b) { return b; }
};

template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string expected() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  template <class V>
  static I from_unsigned(const V& v, std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw_invalid_value(v, expected());
    return static_cast<I>(u);
  }
  template <class V>
  static I from_signed(const V& v, std::int64_t i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        throw_invalid_value(v, expected());
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        throw_invalid_value(v, expected());
    }
    return static_cast<I>(i);
  }
  static I read(const JsonRef& v) {
    switch (v.kind()) {
      case JsonRef::Kind::integer: {
        std::int64_t i = v.get_int64();
        // Non-negative numbers are checked as unsigned ones, as the `Json` reader does.
        if (i >= 0) return from_unsigned(v, static_cast<std::uint64_t>(i));
        return from_signed(v, i);
      }
      case JsonRef::Kind::unsigned_integer:
        return from_unsigned(v, v.get_uint64());
      default:
        throw_invalid_type(v, expected());
    }
  }
  static I read(const Json& v) {
    if (v.is_number_unsigned()) return from_unsigned(v, v.get<std::uint64_t>());
    if (v.is_number_integer()) return from_signed(v, v.get<std::int64_t>());
    throw_invalid_type(v, expected());
  }
  static Json write(I i) { return i; }
};

template <>
struct JsonCodec<double> {
  static double read(const JsonRef& v) {
    auto k = v.kind();
    if (k != JsonRef::Kind::integer && k != JsonRef::Kind::unsigned_integer && k != JsonRef::Kind::floating)
      throw_invalid_type(v, "f64");
    return v.get_double();
  }
  static double read(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
  static Json write(double d) { return d; }
};

template <>
struct JsonCodec<Json> {
  static Json read(const JsonRef& v) { return v.to_json(); }
  static Json read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::optional<T> read(const JsonRef& v) {
    if (v.is_null()) return std::nullopt;
    return JsonCodec<T>::read(v);
  }
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return JsonCodec<T>::read(v);
  }
  static Json write(const std::optional<T>& o) { return o ? JsonCodec<T>::write(*o) : Json(nullptr); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::vector<T> read(const JsonRef& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    // A whole library's records: large room takes large pages before it is first written.
    platform::reserve_large(out, v.size());
    for (JsonRef e : v.elements()) out.push_back(JsonCodec<T>::read(e));
    return out;
  }
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    return read_through_text<JsonCodec>(v);
  }
  static Json write(const std::vector<T>& xs) {
    Json a = Json::array();
    auto& items = a.get_ref<Json::array_t&>();
    items.reserve(xs.size());
    for (const auto& x : xs) items.push_back(JsonCodec<T>::write(x));
    return a;
  }
};

// A map of text to text; written in the map's (ascending) key order. A key given twice
// keeps its last value.
template <>
struct JsonCodec<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> read(const JsonRef& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    // Keys that come in order are placed without a search.
    for (auto m : v.members())
      out.insert_or_assign(out.end(), std::string(m.key), JsonCodec<std::string>::read(m.value));
    return out;
  }
  static std::map<std::string, std::string> read(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    return read_through_text<JsonCodec>(v);
  }
  static Json write(const std::map<std::string, std::string>& m) {
    // The map's keys are distinct and sorted: appended without the ordered object's search.
    Json o = Json::object();
    auto& members = o.get_ref<Json::object_t&>();
    members.reserve(m.size());
    for (const auto& [k, val] : m) members.emplace_back(k, val);
    return o;
  }
};

template <Record R>
struct JsonCodec<R> {
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(R::fields)>>;

  static R read(const JsonRef& v) {
    R r{};
    // Each field's value, found in one pass over the object's members or the array's
    // elements; then read in field order, so that the first failing field is reported.
    std::array<std::optional<JsonRef>, field_count> slots;
    switch (v.kind()) {
      case JsonRef::Kind::object: {
        const auto& names = keys();
        std::size_t next = 0;
        for (auto m : v.members()) {
          std::size_t i = index_of(names, m.key, next);
          if (i == field_count) continue;
          next = i + 1;
          if (slots[i] && !keeps_last_repeat<R>())
            throw ReadError("duplicate field `" + std::string(m.key) + "`");
          slots[i] = m.value;
        }
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (read_keyed(slots[i++], r, f), ...); }, R::fields);
        return r;
      }
      case JsonRef::Kind::array: {
        std::size_t size = v.size();
        if (size > field_count) throw ReadError(length_error(size));
        std::size_t n = 0;
        for (JsonRef e : v.elements()) slots[n++] = e;
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (read_positional(slots[i++], size, r, f), ...); }, R::fields);
        return r;
      }
      default:
        throw_invalid_type(v, std::string("struct ") + R::record_name);
    }
  }

  static R read(const Json& v) {
    if (!v.is_object() && !v.is_array()) throw_invalid_type(v, std::string("struct ") + R::record_name);
    return read_through_text<JsonCodec>(v);
  }

  static Json write(const R& r) {
    Json o = Json::object();
    // The keys of a record are distinct: append them in order, without the ordered map's
    // lookup per key, into room made once (big lists are many records).
    auto& members = o.get_ref<Json::object_t&>();
    members.reserve(field_count);
    std::apply(
        [&](const auto&... f) {
          ((written(r, f) ? (void)members.emplace_back(f.key, JsonCodec<member_t<decltype(f)>>::write(r.*(f.member)))
                          : (void)0),
           ...);
        },
        R::fields);
    return o;
  }

 private:
  template <class F>
  using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<F>().member))>;

  static const std::array<std::string_view, field_count>& keys() {
    static const std::array<std::string_view, field_count> names = std::apply(
        [](const auto&... f) { return std::array<std::string_view, field_count>{std::string_view(f.key)...}; },
        R::fields);
    return names;
  }

  // Members usually come in field order: the expected field is tried first.
  static std::size_t index_of(const std::array<std::string_view, field_count>& names, std::string_view key,
                              std::size_t expected) {
    if (expected < field_count && names[expected] == key) return expected;
    for (std::size_t i = 0; i < field_count; ++i)
      if (names[i] == key) return i;
    return field_count;
  }

  static std::string length_error(std::size_t size) {
    return "invalid length " + std::to_string(size) + ", expected struct " + R::record_name + " with " +
           std::to_string(field_count) + " elements";
  }

  template <class F>
  static bool written(const R& r, const F& f) {
    if constexpr (is_optional<member_t<F>>::value) return !f.left_out_when_absent || (r.*(f.member)).has_value();
    else return true;
  }

  template <class F>
  static void read_keyed(const std::optional<JsonRef>& slot, R& r, const F& f) {
    using M = member_t<F>;
    if (!slot) {
      if (is_optional<M>::value || f.defaulted) return;
      throw ReadError(std::string("missing field `") + f.key + "`");
    }
    if (f.defaulted && takes_null_as_absent<R>() && slot->is_null()) return;
    r.*(f.member) = JsonCodec<M>::read(*slot);
  }

  template <class F>
  static void read_positional(const std::optional<JsonRef>& slot, std::size_t size, R& r, const F& f) {
    using M = member_t<F>;
    // An array holds every field: only a defaulted field may be left off its end (an
    // optional one is given as null).
    if (!slot) {
      if (f.defaulted) return;
      throw ReadError(length_error(size));
    }
    if (f.defaulted && takes_null_as_absent<R>() && slot->is_null()) return;
    r.*(f.member) = JsonCodec<M>::read(*slot);
  }
};

// Writes a value as JSON text, byte for byte as `write_json(to_json(value))` would, without
// building the value tree. Types with a codec of their own are written through it.
template <class T>
void write_text(JsonText& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) out.number(static_cast<std::int64_t>(v));
    else out.number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    out.number(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) write_text(out, *v);
    else out.null();
  } else if constexpr (is_vector<T>::value) {
    out.raw('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) out.raw(',');
      first = false;
      write_text(out, x);
    }
    out.raw(']');
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out.raw('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.raw(',');
      first = false;
      out.string(k);
      out.raw(':');
      out.string(val);
    }
    out.raw('}');
  } else if constexpr (Record<T>) {
    out.raw('{');
    bool first = true;
    auto put = [&](const auto& f) {
      const auto& value = v.*(f.member);
      if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>::value)
        if (f.left_out_when_absent && !value) return;
      out.raw(first ? "" : ",");
      first = false;
      out.string(f.key);
      out.raw(':');
      write_text(out, value);
    };
    std::apply([&](const auto&... f) { (put(f), ...); }, T::fields);
    out.raw('}');
  } else {
    out.value(JsonCodec<T>::write(v));
  }
}

// A value as a ready answer text.
template <class T>
Json to_json_text(const T& value) {
  JsonText out;
  write_text(out, value);
  return platform::ready_json(std::move(out));
}

template <class T>
Json to_json(const T& value) {
  return JsonCodec<T>::write(value);
}

// Reads a value, answering the reader's description on a mismatch.
template <class T>
tl::expected<T, std::string> from_json(const Json& v) {
  try {
    return JsonCodec<T>::read(v);
  } catch (const ReadError& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// Reads a value from JSON text (a file, a tool's output): the parser's or the reader's text
// on failure.
template <class T>
tl::expected<T, std::string> from_json_text(std::string_view text) {
  auto doc = ParsedJson::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  try {
    return JsonCodec<T>::read(doc->root());
  } catch (const ReadError& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace svt
