// simdjson lives in this one translation unit: its header is large.
#include "platform/json_reader.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "platform/json_writer.hpp"
#include "platform/memory.hpp"

namespace svt {

namespace dom = simdjson::dom;

// Built once, on the first call, and kept for the rest of the program, so the reference stays
// good. Both parsers report depth through it, which keeps their wording the same.
const std::string& json_depth_error() {
  static const std::string text = "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
  return text;
}

// The views keep simdjson's own (trivially copyable) handles in raw storage, so that the
// header needs none of simdjson.
struct JsonRefAccess {
  // Copies the handle out of the bytes instead of casting the storage, so no object is read
  // through a foreign type. The assertion stops the build if a simdjson handle outgrows the 16
  // bytes the header sets aside or stops being trivially copyable.
  template <class H, class Raw>
  static H get(const Raw& raw) {
    static_assert(sizeof(H) <= sizeof(raw) && std::is_trivially_copyable_v<H>);
    H h;
    std::memcpy(static_cast<void*>(&h), raw, sizeof(H));
    return h;
  }
  // The reverse of `get`. Only the first sizeof(H) bytes are written; `get` with the same H reads
  // back just those.
  template <class H, class Raw>
  static void put(Raw& raw, const H& h) {
    static_assert(sizeof(H) <= sizeof(raw) && std::is_trivially_copyable_v<H>);
    std::memcpy(raw, static_cast<const void*>(&h), sizeof(H));
  }
  static dom::element el(const JsonRef& r) { return get<dom::element>(r.raw_); }
  static JsonRef ref(const dom::element& e) {
    JsonRef r;
    put(r.raw_, e);
    return r;
  }
  static dom::array::iterator ai(const JsonRef::ElementIter& i) { return get<dom::array::iterator>(i.raw_); }
  static JsonRef::ElementIter ai(const dom::array::iterator& it) {
    JsonRef::ElementIter i;
    put(i.raw_, it);
    return i;
  }
  static dom::object::iterator oi(const JsonRef::MemberIter& i) { return get<dom::object::iterator>(i.raw_); }
  static JsonRef::MemberIter oi(const dom::object::iterator& it) {
    JsonRef::MemberIter i;
    put(i.raw_, it);
    return i;
  }
};

using A = JsonRefAccess;

// simdjson reports an integer as signed whenever it fits, so 5 is Kind::integer and
// 9223372036854775808 (one above the signed range) is Kind::unsigned_integer. A reader that
// accepts any integer has to handle both kinds.
JsonRef::Kind JsonRef::kind() const {
  switch (A::el(*this).type()) {
    case dom::element_type::ARRAY:
      return Kind::array;
    case dom::element_type::OBJECT:
      return Kind::object;
    case dom::element_type::INT64:
      return Kind::integer;
    case dom::element_type::UINT64:
      return Kind::unsigned_integer;
    case dom::element_type::DOUBLE:
      return Kind::floating;
    case dom::element_type::STRING:
      return Kind::string;
    case dom::element_type::BOOL:
      return Kind::boolean;
    case dom::element_type::NULL_VALUE:
    default:
      return Kind::null;
  }
}

// `value_unsafe()` hands out the result without looking at its error code, here and in the getters
// below. The caller therefore has to check `kind()` first.
bool JsonRef::get_bool() const { return A::el(*this).get_bool().value_unsafe(); }
std::int64_t JsonRef::get_int64() const { return A::el(*this).get_int64().value_unsafe(); }
std::uint64_t JsonRef::get_uint64() const { return A::el(*this).get_uint64().value_unsafe(); }
// Integers are cast, so those beyond 2^53 may be rounded: 9007199254740993 comes back as
// 9007199254740992.
double JsonRef::get_double() const {
  auto e = A::el(*this);
  switch (e.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    default:
      return e.get_double().value_unsafe();
  }
}
// The view points into the document's string buffer. It ends with the document, or with the next
// `parse_again` on it.
std::string_view JsonRef::get_string() const { return A::el(*this).get_string().value_unsafe(); }
std::size_t JsonRef::size() const { return A::el(*this).get_array().value_unsafe().size(); }

// `of` points at the JsonRef on which `elements()` was called, so that view must still be alive
// when `begin()` and `end()` run. The iterators themselves refer to the document and no longer
// need it.
JsonRef::ElementIter JsonRef::Elements::begin() const { return A::ai(A::el(*of).get_array().value_unsafe().begin()); }
JsonRef::ElementIter JsonRef::Elements::end() const { return A::ai(A::el(*of).get_array().value_unsafe().end()); }
JsonRef JsonRef::ElementIter::operator*() const { return A::ref(*A::ai(*this)); }
// The raw bytes cannot be advanced where they lie: the handle is copied out, stepped and written
// back.
JsonRef::ElementIter& JsonRef::ElementIter::operator++() {
  auto it = A::ai(*this);
  ++it;
  A::put(raw_, it);
  return *this;
}
bool JsonRef::ElementIter::operator!=(const ElementIter& o) const { return A::ai(*this) != A::ai(o); }

JsonRef::MemberIter JsonRef::Members::begin() const { return A::oi(A::el(*of).get_object().value_unsafe().begin()); }
JsonRef::MemberIter JsonRef::Members::end() const { return A::oi(A::el(*of).get_object().value_unsafe().end()); }
// Members come straight from the parsed text with no lookup by key, so a repeated key is delivered
// each time it occurs. The key is a view into the document, like a string value.
JsonRef::Member JsonRef::MemberIter::operator*() const {
  auto it = A::oi(*this);
  return Member{it.key(), A::ref(it.value())};
}
JsonRef::MemberIter& JsonRef::MemberIter::operator++() {
  auto it = A::oi(*this);
  ++it;
  A::put(raw_, it);
  return *this;
}
bool JsonRef::MemberIter::operator!=(const MemberIter& o) const { return A::oi(*this) != A::oi(o); }

namespace {

// Appends a member to an object under construction; a repeated key keeps its first place
// and takes the last value, as the `Json` parser does. Small objects look repeats up
// directly, large ones through an index, so that building stays linear.
class ObjectBuilder {
 public:
  // `o` must already hold an object, since `get_ref` throws otherwise. The builder keeps a
  // reference into it and so must not outlive that object.
  explicit ObjectBuilder(Json& o) : members_(o.get_ref<Json::object_t&>()) {}
  // Gives the place where the caller assigns the value. For the keys a, b, a with values 1, 2, 3
  // the third call finds the first member again, and the result is {"a":3,"b":2}. The reference
  // holds only until the next call, because adding a member may move the others.
  Json& slot(std::string_view key) {
    if (members_.size() < kDirect) {
      for (auto& m : members_)
        if (m.first == key) return m.second;
    } else {
      // Runs once, when a lookup first meets 16 members: positions 0 to 15 are entered, and later
      // members are entered as they are added. Positions are stored rather than pointers because
      // they survive the growth of the vector.
      if (index_.empty())
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace((members_.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      auto it = index_.find(std::string(key));
      if (it != index_.end()) return (members_.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      // The size before the append is the position the new member is about to take, so this has to
      // come before `emplace_back`.
      index_.emplace(std::string(key), members_.size());
    }
    // The underlying vector's append is used on purpose: the ordered map's own insertion would
    // scan all keys again, which makes a large object quadratic.
    members_.emplace_back(std::string(key), Json());
    return members_.back().second;
  }

 private:
  static constexpr std::size_t kDirect = 16;
  Json::object_t& members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Depth is bounded by the parser, so this recursion is too.
Json convert(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      Json a = Json::array();
      auto arr = e.get_array().value_unsafe();
      auto& items = a.get_ref<Json::array_t&>();
      // The count only sizes the reservation; the loop below decides how many elements are added.
      items.reserve(arr.size());
      for (dom::element x : arr) items.push_back(convert(x));
      return a;
    }
    case dom::element_type::OBJECT: {
      Json o = Json::object();
      ObjectBuilder b(o);
      // Held by value: a range over the temporary result would dangle.
      dom::object obj = e.get_object().value_unsafe();
      for (auto [k, v] : obj) b.slot(k) = convert(v);
      return o;
    }
    case dom::element_type::INT64: {
      std::int64_t i = e.get_int64().value_unsafe();
      // The `Json` parser keeps non-negative integers unsigned.
      if (i >= 0) return Json(static_cast<std::uint64_t>(i));
      return Json(i);
    }
    case dom::element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      // The bytes are copied, so the resulting value does not depend on the document.
      return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    default:
      return Json(nullptr);
  }
}

// Builds a `Json` value from the `Json` parser's events, with the same bound and the same
// linear members as `convert`. Used for the few texts the fast reader declines while the
// `Json` parser takes them (integers beyond 64 bits), and for that parser's error texts.
class BoundedSax {
 public:
  // In these handlers a result of true lets the parser go on and false stops it. Scalars go
  // straight to `put`; containers pass through `open` and `close`.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t i) { return put(Json(i)); }
  bool number_unsigned(Json::number_unsigned_t u) { return put(Json(u)); }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return put(Json(d)); }
  bool string(Json::string_t& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return put(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  // The parser announces a key before its value, so it waits in `key_` until `put` or `open` uses
  // it.
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object(){ return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Keeps the parser's own message, which `parse_with_sax` returns to its caller.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool too_deep = false;
  std::string error_;
  Json root;

 private:
  // A container whose end has not been read yet. `pending_key` is the key under which it will go
  // into its parent object; it has to be set aside because the keys inside the container overwrite
  // `key_`.
  struct Frame {
    Json value;
    std::unique_ptr<ObjectBuilder> members;
    std::string pending_key;
  };
  bool open(Json v) {
    // Checked before the push, so 256 open containers are accepted and the 257th stops the parse.
    if (stack_.size() >= kJsonMaxDepth) {
      too_deep = true;
      return false;
    }
    Frame f;
    f.value = std::move(v);
    if (!stack_.empty() && stack_.back().value.is_object()) f.pending_key = std::move(key_);
    stack_.push_back(std::move(f));
    // The builder refers to the object's heap storage. When `stack_` grows, moving a Frame hands
    // that storage over without relocating it, so the reference stays valid.
    if (stack_.back().value.is_object()) stack_.back().members = std::make_unique<ObjectBuilder>(stack_.back().value);
    return true;
  }
  // For {"a":{"b":1}} the inner object was opened with "a" as its pending key, and reading "b"
  // then replaced `key_`. Closing it puts "a" back into `key_`, so that `put` files the inner
  // object under "a" in the outer one.
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The builder goes first, since it refers to the object that is moved away below.
    f.members.reset();
    if (!stack_.empty() && stack_.back().value.is_object()) key_ = std::move(f.pending_key);
    return put(std::move(f.value));
  }
  // With no container open the value is the whole document; otherwise it joins the innermost open
  // one, appended to an array or stored under `key_` in an object.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().value.is_array()) {
      stack_.back().value.get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      stack_.back().members->slot(key_) = std::move(v);
    }
    return true;
  }
  std::vector<Frame> stack_;
  std::string key_;
};

tl::expected<Json, std::string> parse_with_sax(std::string_view text) {
  BoundedSax sax;
  // The last argument makes anything but whitespace after the value an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  // Asked before `ok`: stopping at the bound also makes the parse fail, but without a call to
  // `parse_error`, so `error_` is empty then.
  if (sax.too_deep) return tl::unexpected(json_depth_error());
  if (!ok) return tl::unexpected(sax.error_.empty() ? std::string("invalid JSON") : sax.error_);
  return std::move(sax.root);
}

// Drops one leading UTF-8 byte order mark. Only the view moves, so the caller can work out from
// its start how many bytes were skipped.
std::string_view without_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// One parser per thread, because a parser's buffers serve one parse at a time; keeping it spares
// later texts the allocation. If the first allocation fails, `ready` stays false and the next call
// tries again.
dom::parser& thread_parser() {
  thread_local dom::parser parser;
  thread_local bool ready = false;
  if (!ready) {
    // The parser counts the document itself as one level.
    ready = parser.allocate(4096, kJsonMaxDepth + 1) == simdjson::SUCCESS;
  }
  return parser;
}

// A parser that read a very large text gives its buffers back.
void trim_parser(dom::parser& parser) {
  constexpr std::size_t kKeep = 8u * 1024 * 1024;
  if (parser.capacity() > kKeep) {
    // The depth is passed again because `allocate` sets it together with the capacity; without it
    // simdjson's default bound would take over.
    auto e = parser.allocate(4096, kJsonMaxDepth + 1);
    (void)e;
  }
}

// Room for a large text made before the parse, so that its buffers get large pages before
// they are first written (the parser would otherwise make the same room on its own).
void prepare_large(dom::parser& parser, dom::document& doc, std::size_t len) {
  // A failed allocation is not reported here, as the parse asks for the room again and returns the
  // error. The sizes passed on mirror simdjson's own buffers: for 1000000 bytes of text the tape
  // has 1000064 entries of 8 bytes.
  if (parser.capacity() < len && parser.allocate(len, kJsonMaxDepth + 1) == simdjson::SUCCESS)
    platform::advise_large_buffer(parser.implementation->structural_indexes.get(),
                                  (SIMDJSON_ROUNDUP_N(len, 64) + 2 + 7) * sizeof(std::uint32_t));
  if (doc.capacity() < len && doc.allocate(len) == simdjson::SUCCESS) {
    platform::advise_large_buffer(doc.tape.get(), SIMDJSON_ROUNDUP_N(len + 3, 64) * sizeof(std::uint64_t));
    platform::advise_large_buffer(doc.string_buf.get(), SIMDJSON_ROUNDUP_N(5 * len / 3 + simdjson::SIMDJSON_PADDING, 64));
  }
}

}  // namespace

// `root` refers to `doc` by address. Both live in one heap block, so moving a ParsedJson moves
// only the pointer, and existing views stay valid.
struct ParsedJson::Impl {
  dom::document doc;
  dom::element root;
};

ParsedJson::ParsedJson() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because destroying the `unique_ptr` needs the complete Impl, which the header
// only declares.
ParsedJson::~ParsedJson() = default;
ParsedJson::ParsedJson(ParsedJson&&) noexcept = default;
ParsedJson& ParsedJson::operator=(ParsedJson&&) noexcept = default;

std::size_t ParsedJson::padding() { return simdjson::SIMDJSON_PADDING; }

// A plain view says nothing about the memory past its end, so the capacity is given as the size
// and the text gets padded by a copy.
tl::expected<ParsedJson, std::string> ParsedJson::parse(std::string_view text) {
  return parse_padded(text.data(), text.size(), text.size());
}

tl::expected<ParsedJson, std::string> ParsedJson::parse_padded(const char* data, std::size_t size,
                                                                std::size_t capacity) {
  ParsedJson out;
  if (auto r = parse_into(out, data, size, capacity); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

tl::expected<void, std::string> ParsedJson::parse_again(const std::string& text) {
  return parse_into(*this, text.data(), text.size(), text.capacity());
}

tl::expected<void, std::string> ParsedJson::parse_into(ParsedJson& out, const char* data, std::size_t size,
                                                       std::size_t capacity) {
  std::string_view text = without_bom(std::string_view(data, size));
  // Capacity is counted from the start of the view: if a 3-byte mark was skipped, a capacity of
  // 100 becomes 97.
  capacity -= static_cast<std::size_t>(text.data() - data);
  dom::parser& parser = thread_parser();
  // simdjson reads in blocks that may run past the end of the text, so reading in place needs that
  // many bytes behind it.
  bool in_place = capacity >= text.size() + simdjson::SIMDJSON_PADDING;
  std::string padded;
  if (text.size() >= platform::kLargeBuffer) {
    prepare_large(parser, out.impl_->doc, text.size());
    if (!in_place) {
      // The padded copy is ours too, for the same reason; the document does not keep it.
      platform::reserve_large(padded, text.size() + simdjson::SIMDJSON_PADDING);
      padded.append(text);
      // From here on `text` names the copy, so the fallback parser below reads it too. `padded` is
      // declared at function level to live that long.
      text = padded;
      in_place = true;
    }
  }
  auto r = [&] {
    // The strings of a large text take about as much room as the text itself: that much of
    // the document's string room is faulted in beside the parse.
    std::optional<platform::PrefaultedBuffer> strings;
    if (text.size() >= platform::kLargeBuffer && out.impl_->doc.string_buf)
      strings.emplace(out.impl_->doc.string_buf.get(), text.size());
    // The last argument lets simdjson make its own padded copy when the text cannot be read in
    // place.
    return parser.parse_into_document(out.impl_->doc, text.data(), text.size(), !in_place);
  }();
  // The result lives in the document, not in the parser, so the parser can shrink before the
  // result is used.
  trim_parser(parser);
  if (!r.error()) {
    out.impl_->root = r.value_unsafe();
    return {};
  }
  if (r.error() == simdjson::DEPTH_ERROR) return tl::unexpected(json_depth_error());
  // Declined: the `Json` parser decides, in its own words.
  auto v = parse_with_sax(text);
  if (!v) return tl::unexpected(v.error());
  // The value is written out and parsed once more because views need a simdjson document. The
  // integer 18446744073709551616, for example, becomes a floating value, is written as
  // 1.8446744073709552e19 and is accepted this time.
  std::string again = write_json(*v);
  auto r2 = parser.parse_into_document(out.impl_->doc, again.data(), again.size(), true);
  trim_parser(parser);
  if (r2.error()) return tl::unexpected(std::string(simdjson::error_message(r2.error())));
  out.impl_->root = r2.value_unsafe();
  return {};
}

JsonRef ParsedJson::root() const { return A::ref(impl_->root); }

Json JsonRef::to_json() const { return convert(A::el(*this)); }

// `to_json` copies everything, so the returned value outlives the document, which is destroyed on
// return.
tl::expected<Json, std::string> parse_json(std::string_view text) {
  auto parsed = ParsedJson::parse(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return parsed->root().to_json();
}

}  // namespace svt
