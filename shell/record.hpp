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
// "invalid type: string \"10\", expected i64").
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace svt {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How the reader names a JSON value it did not expect: `string "10"`, `floating point
// `10.5``, `null`, `sequence`, `map`...
std::string describe_unexpected(const Json& v);
[[noreturn]] void throw_invalid_type(const Json& v, const std::string& expected);
[[noreturn]] void throw_invalid_value(const Json& v, const std::string& expected);

template <class T, class Enable = void>
struct JsonCodec;

template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
  // Absent (by key, or past the end of an array) keeps the record's own default.
  bool defaulted = false;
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

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <>
struct JsonCodec<std::string> {
  static std::string read(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
  static Json write(const std::string& s) { return s; }
};

template <>
struct JsonCodec<bool> {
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
  static I read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw_invalid_value(v, expected());
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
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
    throw_invalid_type(v, expected());
  }
  static Json write(I i) { return i; }
};

template <>
struct JsonCodec<double> {
  static double read(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
  static Json write(double d) { return d; }
};

template <>
struct JsonCodec<Json> {
  static Json read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return JsonCodec<T>::read(v);
  }
  static Json write(const std::optional<T>& o) { return o ? JsonCodec<T>::write(*o) : Json(nullptr); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(JsonCodec<T>::read(e));
    return out;
  }
  static Json write(const std::vector<T>& xs) {
    Json a = Json::array();
    for (const auto& x : xs) a.push_back(JsonCodec<T>::write(x));
    return a;
  }
};

// A map of text to text; written in the map's (ascending) key order.
template <>
struct JsonCodec<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> read(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = JsonCodec<std::string>::read(it.value());
    return out;
  }
  static Json write(const std::map<std::string, std::string>& m) {
    Json o = Json::object();
    for (const auto& [k, val] : m) o[k] = val;
    return o;
  }
};

template <Record R>
struct JsonCodec<R> {
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(R::fields)>>;

  static R read(const Json& v) {
    R r{};
    if (v.is_object()) {
      std::apply([&](const auto&... f) { (read_keyed(v, r, f), ...); }, R::fields);
      return r;
    }
    if (v.is_array()) {
      if (v.size() > field_count) {
        throw ReadError("invalid length " + std::to_string(v.size()) + ", expected struct " + R::record_name +
                        " with " + std::to_string(field_count) + " elements");
      }
      std::size_t i = 0;
      std::apply([&](const auto&... f) { (read_positional(v, i++, r, f), ...); }, R::fields);
      return r;
    }
    throw_invalid_type(v, std::string("struct ") + R::record_name);
  }

  static Json write(const R& r) {
    Json o = Json::object();
    // The keys of a record are distinct: append them in order, without the ordered map's
    // lookup per key, into room made once (big lists are many records).
    auto& members = o.get_ref<Json::object_t&>();
    members.reserve(field_count);
    std::apply(
        [&](const auto&... f) { (members.emplace_back(f.key, JsonCodec<member_t<decltype(f)>>::write(r.*(f.member))), ...); },
        R::fields);
    return o;
  }

 private:
  template <class F>
  using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<F>().member))>;

  template <class F>
  static void read_keyed(const Json& v, R& r, const F& f) {
    using M = member_t<F>;
    auto it = v.find(f.key);
    if (it == v.end()) {
      if (is_optional<M>::value || f.defaulted) return;
      throw ReadError(std::string("missing field `") + f.key + "`");
    } else {
      r.*(f.member) = JsonCodec<M>::read(*it);
    }
  }

  template <class F>
  static void read_positional(const Json& v, std::size_t i, R& r, const F& f) {
    using M = member_t<F>;
    // An array holds every field: only a defaulted field may be left off its end (an
    // optional one is given as null).
    if (i >= v.size()) {
      if (f.defaulted) return;
      throw ReadError("invalid length " + std::to_string(v.size()) + ", expected struct " + R::record_name +
                      " with " + std::to_string(field_count) + " elements");
    } else {
      r.*(f.member) = JsonCodec<M>::read(v[i]);
    }
  }
};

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

}  // namespace svt
