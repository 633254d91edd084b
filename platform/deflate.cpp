#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/runtime.hpp"

namespace svt::platform {
namespace {

// Deflate's window: what a primed piece takes of the one before.
constexpr std::size_t kWindowBytes = std::size_t{1} << MAX_WBITS;
// Room for a piece's deflated bytes: stored blocks, the flush marker and slack.
constexpr std::size_t kBufferBytes = PieceDeflater::kPieceBytes + PieceDeflater::kPieceBytes / 16 + 4096;

// One raw deflater per pool thread and level, reset for each piece: the window and memory
// level that zlib's own streams use.
struct Deflater {
  z_stream stream{};
  int init;
  explicit Deflater(int level) : init(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (init == Z_OK) deflateEnd(&stream);
  }
};

Deflater& deflater_for(int level) {
  thread_local std::array<std::unique_ptr<Deflater>, 10> by_level;
  auto& d = by_level[static_cast<std::size_t>(std::clamp(level, 0, 9))];
  if (!d) d = std::make_unique<Deflater>(level);
  return *d;
}

// Deflates `in` into `out` (grown when short), ending with `flush`.
int deflate_into(z_stream& s, std::string_view in, std::string& out, int flush) {
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::size_t used = 0;
  for (int pass_flush : {Z_NO_FLUSH, flush}) {
    for (;;) {
      if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, kBufferBytes));
      s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      s.avail_out = static_cast<uInt>(out.size() - used);
      int rc = deflate(&s, pass_flush);
      used = out.size() - s.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
      if (s.avail_out != 0) {
        if (pass_flush != Z_FINISH) break;  // all taken (and flushed)
        if (rc == Z_BUF_ERROR) return rc;   // no progress with room left
      }
    }
  }
  out.resize(used);
  return Z_OK;
}

}  // namespace

// What the deflater shares with the pool; it outlives a deflater that dropped its pieces
// until the last posted one has ended.
struct PieceDeflater::Shared {
  std::mutex mutex;
  std::condition_variable done;
  bool abandoned = false;
  std::vector<std::string> spare;  // buffers of kBufferBytes, taken again before new ones

  std::string take() {
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        std::string b = std::move(spare.back());
        spare.pop_back();
        return b;
      }
    }
    std::string b;
    b.reserve(kBufferBytes);
    return b;
  }
  void give(std::string&& b) {
    if (b.capacity() < kBufferBytes) return;
    b.clear();
    std::lock_guard lock(mutex);
    spare.push_back(std::move(b));
  }
};

// One piece on its way: its input is its own copy, or bytes that stay where they lie until
// it is handed on.
struct PieceDeflater::Work {
  std::string own_input;
  std::string own_dictionary;
  std::string_view input;
  std::string_view dictionary;
  bool owns_input = true;
  std::size_t input_size = 0;
  bool first = false;
  bool last = false;
  // The deflater's answers, read once `done`.
  std::string output;
  uLong crc = 0;
  int data_type = Z_UNKNOWN;
  int rc = Z_OK;
  bool done = false;
};

namespace {

void deflate_piece(PieceDeflater::Shared& shared, PieceDeflater::Work& w, int level) {
  bool abandoned;
  {
    std::lock_guard lock(shared.mutex);
    abandoned = shared.abandoned;
  }
  if (!abandoned) {
    Deflater& d = deflater_for(level);
    z_stream& s = d.stream;
    w.rc = d.init;
    if (w.rc == Z_OK) w.rc = deflateReset(&s);
    if (w.rc == Z_OK && !w.dictionary.empty())
      w.rc = deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(w.dictionary.data()),
                                  static_cast<uInt>(w.dictionary.size()));
    if (w.rc == Z_OK) {
      w.crc = crc32(0, reinterpret_cast<const Bytef*>(w.input.data()), static_cast<uInt>(w.input.size()));
      w.output = shared.take();
      w.output.resize(kBufferBytes);
      w.rc = deflate_into(s, w.input, w.output, w.last ? Z_FINISH : Z_SYNC_FLUSH);
      w.data_type = s.data_type;
    }
  }
  shared.give(std::move(w.own_input));
  w.own_input = std::string();
  w.input = {};
  std::lock_guard lock(shared.mutex);
  w.done = true;
  shared.done.notify_all();
}

}  // namespace

PieceDeflater::PieceDeflater(Options options, Sink sink)
    : options_(options),
      sink_(std::move(sink)),
      shared_(std::make_shared<Shared>()),
      most_queued_(2 * std::max<std::size_t>(1, runtime::data_parallel().size())) {}

PieceDeflater::~PieceDeflater() { drop(); }

void PieceDeflater::drop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
  }
  queued_.clear();
  filling_.reset();
}

tl::expected<void, std::string> PieceDeflater::open_stream() {
  if (auto ended = end_stream(); !ended) return ended;
  filling_ = std::make_shared<Work>();
  filling_->own_input = shared_->take();
  filling_->first = true;
  return {};
}

tl::expected<void, std::string> PieceDeflater::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0 && filling_) {
    std::string& in = filling_->own_input;
    if (in.size() == kPieceBytes) {
      // Full, and more follows: the next piece starts with this one's end as its dictionary.
      auto next = std::make_shared<Work>();
      next->own_input = shared_->take();
      if (options_.primed) next->own_dictionary.assign(in, in.size() - kWindowBytes, kWindowBytes);
      if (auto h = hand_over(std::exchange(filling_, next)); !h) return h;
      continue;
    }
    const std::size_t n = std::min(size, kPieceBytes - in.size());
    in.append(p, n);
    p += n;
    size -= n;
  }
  return {};
}

tl::expected<void, std::string> PieceDeflater::end_stream() {
  if (!filling_) return {};
  filling_->last = true;
  return hand_over(std::exchange(filling_, nullptr));
}

tl::expected<void, std::string> PieceDeflater::drain() {
  while (!queued_.empty())
    if (auto h = hand_on_oldest(); !h) return h;
  return {};
}

tl::expected<void, std::string> PieceDeflater::deflate_whole(std::span<const std::uint8_t> bytes) {
  if (auto ended = end_stream(); !ended) return ended;
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  do {
    auto w = std::make_shared<Work>();
    w->owns_input = false;
    w->first = at == 0;
    w->input = all.substr(at, kPieceBytes);
    if (options_.primed && at > 0) w->dictionary = all.substr(at - kWindowBytes, kWindowBytes);
    at += w->input.size();
    w->last = at == all.size();
    if (auto h = hand_over(std::move(w)); !h) return h;
  } while (at < all.size());
  return drain();
}

// Hands the piece to the pool, then hands on the oldest ones while more than the bound are
// on their way.
tl::expected<void, std::string> PieceDeflater::hand_over(std::shared_ptr<Work> w) {
  if (w->owns_input) {
    w->input = w->own_input;
    w->dictionary = w->own_dictionary;
  }
  w->input_size = w->input.size();
  queued_.push_back(w);
  runtime::data_parallel().post([shared = shared_, w, level = options_.level] { deflate_piece(*shared, *w, level); });
  while (queued_.size() > most_queued_)
    if (auto h = hand_on_oldest(); !h) return h;
  return {};
}

tl::expected<void, std::string> PieceDeflater::hand_on_oldest() {
  std::shared_ptr<Work> w = queued_.front();
  {
    std::unique_lock lock(shared_->mutex);
    shared_->done.wait(lock, [&] { return w->done; });
  }
  queued_.pop_front();
  if (w->first) {
    crc_ = 0;
    size_ = 0;
  }
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, w->crc, static_cast<z_off_t>(w->input_size)));
  size_ += w->input_size;
  Piece piece;
  piece.first = w->first;
  piece.last = w->last;
  piece.text = w->data_type == Z_TEXT;
  piece.zlib_error = w->rc;
  if (w->rc == Z_OK) piece.bytes = w->output;
  piece.crc = crc_;
  piece.size = size_;
  auto handed = sink_(piece);
  shared_->give(std::move(w->output));
  return handed;
}

// The header zlib writes at level 1 on this system (no name, no time, fastest, Unix), the
// pieces as one member, and its check value and length.
std::optional<std::vector<std::uint8_t>> gzip_in_pieces(const std::vector<std::uint8_t>& in) {
  if (in.size() > std::numeric_limits<uInt>::max() / 2) return std::nullopt;
  std::vector<std::uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};
  out.reserve(in.size() / 4 + 64);
  std::uint32_t crc = 0;
  // On one core the window's first byte of a 200,000-track list waited most of a second
  // for its gzip.
  PieceDeflater deflater({.level = 1, .primed = false}, [&](const PieceDeflater::Piece& piece) -> tl::expected<void, std::string> {
    if (piece.zlib_error != Z_OK) return tl::unexpected(std::string("deflate failed"));
    out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    crc = piece.crc;
    return {};
  });
  if (!deflater.deflate_whole(in)) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(in.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  return out;
}

}  // namespace svt::platform
