#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/runtime.hpp"

namespace svt::platform {

// The text is deflated in pieces on every core, each piece raw and ended on a byte
// boundary by a flush (the last one finished), and the pieces follow one header as one
// gzip member whose check value is their CRCs combined: on one core the window's first
// byte of a 200,000-track list waited most of a second for it.
std::optional<std::vector<std::uint8_t>> gzip_in_pieces(const std::vector<std::uint8_t>& in) {
  if (in.size() > std::numeric_limits<uInt>::max() / 2) return std::nullopt;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = std::max<std::size_t>(1, (in.size() + kPiece - 1) / kPiece);
  struct Part {
    std::vector<std::uint8_t> bytes;
    uInt size = 0;  // of the text it deflates
    uLong crc = 0;
    bool ok = false;
  };
  std::vector<Part> parts(pieces);
  runtime::data_parallel().run_indexed(pieces, [&](std::size_t i) {
    const std::size_t at = i * kPiece;
    const bool last = i + 1 == pieces;
    Part& part = parts[i];
    const auto size = part.size = static_cast<uInt>(std::min(kPiece, in.size() - at));
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    // The flush's empty block takes a few bytes more than the bound counts.
    part.bytes.resize(deflateBound(&z, size) + 16);
    z.next_in = const_cast<Bytef*>(in.data() + at);
    z.avail_in = size;
    z.next_out = part.bytes.data();
    z.avail_out = static_cast<uInt>(part.bytes.size());
    int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    part.ok = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    part.bytes.resize(z.total_out);
    part.bytes.shrink_to_fit();
    deflateEnd(&z);
    part.crc = crc32(0, in.data() + at, size);
  });
  // The header zlib writes at level 1 on this system: no name, no time, fastest, Unix.
  std::vector<std::uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};
  std::size_t total = out.size() + 8;
  for (const Part& part : parts) {
    if (!part.ok) return std::nullopt;
    total += part.bytes.size();
  }
  out.reserve(total);
  uLong crc = crc32(0, nullptr, 0);
  for (Part& part : parts) {
    out.insert(out.end(), part.bytes.begin(), part.bytes.end());
    part.bytes = {};
    crc = crc32_combine(crc, part.crc, static_cast<z_off_t>(part.size));
  }
  const auto length = static_cast<std::uint32_t>(in.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  return out;
}

}  // namespace svt::platform
