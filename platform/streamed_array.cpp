#include "platform/streamed_array.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace svt::platform {

namespace {

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool key_char(char c) { return name_char(c) || (c >= 'A' && c <= 'Z'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Takes `text` from the front of `s`.
bool eat(std::string_view& s, std::string_view text) {
  if (s.substr(0, text.size()) != text) return false;
  s.remove_prefix(text.size());
  return true;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
}

// Takes each of `tokens` in turn from the front of `s`, with any white space JSON allows
// before each one.
bool eat_tokens(std::string_view& s, std::initializer_list<std::string_view> tokens) {
  for (std::string_view t : tokens) {
    skip_blanks(s);
    if (!eat(s, t)) return false;
  }
  return true;
}

// A run of characters for which `ok` holds, from 1 to `max` of them.
template <class Ok>
std::optional<std::string> word(std::string_view& s, Ok ok, std::size_t max) {
  std::size_t n = 0;
  while (n < s.size() && n <= max && ok(s[n])) ++n;
  if (n == 0 || n > max || n >= s.size()) return std::nullopt;
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// A string of characters for which `ok` holds (no escapes), from its opening quote on.
template <class Ok>
std::optional<std::string> quoted(std::string_view& s, Ok ok, std::size_t max) {
  if (!eat_tokens(s, {"\""})) return std::nullopt;
  auto w = word(s, ok, max);
  if (!w || !eat(s, "\"")) return std::nullopt;
  return w;
}

}  // namespace

std::optional<StreamedHead> read_streamed_head(std::string_view line_start) {
  std::string_view s = line_start;
  if (!eat_tokens(s, {"{", "\"id\"", ":"})) return std::nullopt;
  skip_blanks(s);
  // A plain non-negative integer, written back as it came: the answer's id is its value.
  auto id = word(s, [](char c) { return c >= '0' && c <= '9'; }, 18);
  if (!id || (id->size() > 1 && (*id)[0] == '0')) return std::nullopt;
  if (!eat_tokens(s, {",", "\"cmd\"", ":"})) return std::nullopt;
  auto name = quoted(s, name_char, 64);
  if (!name || !eat_tokens(s, {",", "\"args\"", ":", "{"})) return std::nullopt;
  auto key = quoted(s, key_char, 64);
  if (!key || !eat_tokens(s, {":", "["})) return std::nullopt;
  return StreamedHead{std::move(*id), std::move(*name), std::move(*key), line_start.size() - s.size()};
}

std::optional<StreamedBodyHead> read_streamed_body_head(std::string_view body_start) {
  std::string_view s = body_start;
  if (!eat_tokens(s, {"{"})) return std::nullopt;
  auto key = quoted(s, key_char, 64);
  if (!key || !eat_tokens(s, {":", "["})) return std::nullopt;
  return StreamedBodyHead{std::move(*key), body_start.size() - s.size()};
}

bool send_streamed_body(const std::string& name, std::string& body, std::function<void(Answer)> reply,
                        const CallSink& calls) {
  // Below this the ordinary parse costs little beside the body.
  constexpr std::size_t kStreamAt = 4u << 20;
  if (body.size() < kStreamAt) return false;
  auto head = read_streamed_body_head(std::string_view(body).substr(0, 200));
  if (!head || streamed_argument(name) != head->key) return false;
  auto whole = std::make_shared<std::string>(std::move(body));
  auto stream = std::make_shared<StreamedArray>(head->items_start, "}");
  stream->ended(whole);
  Call call;
  call.name = name;
  call.stream = stream;
  call.reply = [name, whole, stream, reply = std::move(reply), calls](Answer a) mutable {
    if (a && stream->sound()) return reply(std::move(a));
    // Nothing reads the body any more once the stream has stopped: it can move on.
    stream->stop();
    Call again;
    again.name = name;
    again.payload = CallPayload::from_body(std::move(*whole));
    again.reply = std::move(reply);
    calls(std::move(again));
  };
  calls(std::move(call));
  return true;
}

StreamedArray::StreamedArray(std::size_t items_start, std::string tail)
    : items_start_(items_start), tail_(std::move(tail)) {
  cutter_ = std::thread([this] { cut(); });
}

StreamedArray::~StreamedArray() { stop(); }

void StreamedArray::grew(const char* data, std::size_t size) {
  {
    std::lock_guard lock(source_mutex_);
    data_ = data;
    size_ = size;
  }
  source_changed_.notify_all();
}

void StreamedArray::ended(std::shared_ptr<const std::string> line) {
  {
    std::lock_guard lock(source_mutex_);
    line_ = std::move(line);
    data_ = line_->data();
    size_ = line_->size();
    line_ended_ = true;
  }
  source_changed_.notify_all();
}

std::shared_ptr<const std::string> StreamedArray::whole_line() {
  std::lock_guard lock(source_mutex_);
  return line_;
}

void StreamedArray::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  {
    // Taken so that a cutter between its check and its wait cannot miss the news.
    std::lock_guard lock(source_mutex_);
  }
  source_changed_.notify_all();
}

void StreamedArray::stop() {
  abandon();
  std::lock_guard lock(stop_mutex_);
  if (cutter_.joinable()) cutter_.join();
}

const ParsedJson* StreamedArray::next(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (taken_) {
    taken_ = false;
    first_ = (first_ + 1) % kSlots;
    --ready_;
    changed_.notify_all();
  }
  auto come = [&] { return ready_ > 0 || finished_ || abandoned_; };
  if (patience == std::chrono::milliseconds::max()) {
    changed_.wait(lock, come);
  } else if (!changed_.wait_for(lock, patience, come)) {
    lock.unlock();
    abandon();
    return nullptr;
  }
  if (ready_ == 0 || abandoned_) return nullptr;
  taken_ = true;
  return &slots_[first_].doc;
}

bool StreamedArray::sound() const {
  std::lock_guard lock(mutex_);
  return finished_ && sound_ && !abandoned_;
}

void StreamedArray::finish(bool sound) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    sound_ = sound;
  }
  changed_.notify_all();
}

// Copies what has come since `copied` (a step at most) to the end of `staging`; false once
// nothing more will come.
bool StreamedArray::copy_more(std::string& staging, std::size_t& copied) {
  std::unique_lock lock(source_mutex_);
  source_changed_.wait(lock, [&] {
    std::lock_guard state(mutex_);
    return size_ > copied || line_ended_ || abandoned_;
  });
  {
    std::lock_guard state(mutex_);
    if (abandoned_) return false;
  }
  if (size_ <= copied) return false;  // ended
  const std::size_t n = std::min(size_ - copied, kCopyStep);
  staging.append(data_ + copied, n);
  copied += n;
  return true;
}

bool StreamedArray::emit(std::string_view piece) {
  std::size_t index;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ < kSlots || abandoned_; });
    if (abandoned_) return false;
    index = (first_ + ready_) % kSlots;
  }
  // Not seen by the taker until counted as ready.
  Slot& slot = slots_[index];
  slot.text.clear();
  slot.text.reserve(piece.size() + 2 + ParsedJson::padding());
  slot.text += '[';
  slot.text.append(piece);
  slot.text += ']';
  if (!slot.doc.parse_again(slot.text)) return false;
  {
    std::lock_guard lock(mutex_);
    ++ready_;
  }
  changed_.notify_all();
  return true;
}

// The cutter's thread: copies the items as they come, cuts them into batches of whole items
// at top-level commas, parses each batch, and at the array's end checks the rest of the line.
void StreamedArray::cut() {
  std::string staging;
  staging.reserve(2 * kBatch + kCopyStep);
  std::size_t copied = items_start_;  // line offset of staging's end
  std::size_t scanned = 0;            // staging offset up to which the bytes are read
  bool any_item = false;              // a comma or a batch has been seen
  int depth = 0;
  bool in_string = false, escaped = false;
  std::optional<std::size_t> array_end;  // line offset of the closing ']'

  while (!array_end) {
    if (!copy_more(staging, copied)) return finish(false);
    const char* p = staging.data();
    const std::size_t n = staging.size();
    std::size_t i = scanned;
    std::optional<std::size_t> last_comma;
    for (; i < n; ++i) {
      if (in_string) {
        if (escaped) {
          escaped = false;
          continue;
        }
        // Most of the bytes are inside long strings: on to the next quote or backslash.
        const char* quote = static_cast<const char*>(std::memchr(p + i, '"', n - i));
        const std::size_t stop = quote ? static_cast<std::size_t>(quote - p) : n;
        if (const char* b = static_cast<const char*>(std::memchr(p + i, '\\', stop - i))) {
          i = static_cast<std::size_t>(b - p);
          escaped = true;  // the loop steps past the backslash, then skips what it escapes
        } else if (!quote) {
          i = n - 1;  // the string goes on past what has come
        } else {
          i = stop;
          in_string = false;
        }
        continue;
      }
      const char c = p[i];
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return finish(false);
      } else if (c == '}' || c == ']') {
        if (depth == 0) {
          if (c != ']') return finish(false);
          array_end = copied - n + i;
          break;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        any_item = true;
        last_comma = i;
      }
    }
    scanned = i;
    std::size_t piece_end = array_end ? i : last_comma.value_or(0);
    // The batch is staging's start, up to the last comma (or the array's end).
    if (!array_end && (!last_comma || piece_end < kBatch)) continue;
    std::string_view piece(p, piece_end);
    const bool empty = std::all_of(piece.begin(), piece.end(), blank);
    if (empty) {
      // Only an array without items may end on nothing; a piece between commas never.
      if (!array_end || any_item) return finish(false);
    } else {
      any_item = true;
      if (!emit(piece)) return finish(false);
    }
    if (array_end) break;
    // What follows the comma stays for the next batch.
    staging.erase(0, piece_end + 1);
    scanned -= piece_end + 1;
  }

  // The array closed: the text must end right after it, closing what holds it.
  std::unique_lock lock(source_mutex_);
  source_changed_.wait(lock, [&] {
    std::lock_guard state(mutex_);
    return line_ended_ || abandoned_;
  });
  bool whole = false;
  if (line_ended_) {
    // The tail's brackets, with any white space JSON allows around them.
    std::string_view rest = std::string_view(*line_).substr(*array_end + 1);
    whole = true;
    for (char c : tail_) whole = whole && eat_tokens(rest, {std::string_view(&c, 1)});
    skip_blanks(rest);
    whole = whole && rest.empty();
  }
  lock.unlock();
  finish(whole);
}

}  // namespace svt::platform
