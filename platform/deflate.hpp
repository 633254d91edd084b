#pragma once
// Deflate on every core. A stream's bytes are cut into pieces of kPieceBytes, each deflated
// raw on the data-parallel pool and ended on a byte boundary by a sync flush (the stream's
// last piece finished), so that the pieces in order are one raw deflate stream, whose
// check value (CRC-32) is the pieces' combined. A primed stream gives each piece the end
// of the one before as its dictionary, so that it deflates nearly as well as in one
// stream; an unprimed one deflates each piece on its own.
//
// PieceDeflater takes streams one after another through one pipeline, so that the next
// stream's pieces deflate while the last one's are handed on. The sink gets the deflated
// pieces in order, on the thread that calls the deflater; at most twice as many pieces as
// the pool has threads are on their way, so the memory held does not grow with the
// stream. One deflater is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace svt::platform {

class PieceDeflater {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  struct Options {
    int level = 6;
    bool primed = true;
  };

  // A deflated piece as the sink gets it, valid during the call.
  struct Piece {
    std::string_view bytes;
    bool first = false;  // opens a stream
    bool last = false;   // ends it
    bool text = false;   // deflate took the piece's first block for text
    int zlib_error = 0;  // zlib's answer when the piece could not be deflated (then no bytes)
    // Of the stream up to and with this piece.
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
  };
  // An error stops nothing by itself: the caller answers it and drops the rest.
  using Sink = std::function<tl::expected<void, std::string>(const Piece&)>;

  PieceDeflater(Options options, Sink sink);
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;
  ~PieceDeflater();  // drops what was not handed on

  // Opens a stream, ending the open one first.
  tl::expected<void, std::string> open_stream();
  bool stream_open() const { return filling_ != nullptr; }
  // Adds a copy of the bytes to the open stream.
  tl::expected<void, std::string> write(const void* data, std::size_t size);
  // Ends the open stream, if one is open (one that was given nothing is an empty stream).
  tl::expected<void, std::string> end_stream();
  // Hands on everything given so far.
  tl::expected<void, std::string> drain();
  // One whole stream of bytes read where they lie, handed on before it answers.
  tl::expected<void, std::string> deflate_whole(std::span<const std::uint8_t> bytes);
  // Pieces not yet handed on are dropped; those on the pool end without deflating. Safe
  // from the sink.
  void drop();

  struct Shared;
  struct Work;

 private:
  tl::expected<void, std::string> hand_over(std::shared_ptr<Work> work);
  tl::expected<void, std::string> hand_on_oldest();

  Options options_;
  Sink sink_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Work>> queued_;
  std::size_t most_queued_;
  std::shared_ptr<Work> filling_;  // the open stream's piece being filled
  std::uint32_t crc_ = 0;          // of the stream being handed on
  std::uint64_t size_ = 0;
};

// The gzip stream of `in` at level 1 (one member, no name, no time), or nothing when zlib
// fails or the text is past 2 GiB.
std::optional<std::vector<std::uint8_t>> gzip_in_pieces(const std::vector<std::uint8_t>& in);

}  // namespace svt::platform
