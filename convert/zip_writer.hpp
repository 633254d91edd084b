#pragma once
// Streams a ZIP archive into a file (zlib's minizip underneath): entries in the order they
// are started, each deflated at level 6, dated 1980-01-01 00:00:00,
// Unix mode 0644, the UTF-8 name flag when the name is not plain ASCII, no encryption and
// no per-entry large-file records. Archives whose offsets, directory or entry count pass
// the classic format's limits get ZIP64 end records and offsets, so nothing is truncated;
// a single entry stays under 4 GiB.
//
// Failures answer the texts the export shows: "i/o error: {}" when an entry cannot be
// started or the archive cannot be finished, the I/O error's own text when writing into an
// entry fails, "invalid Zip archive: Duplicate filename" and "Large file option has not
// been set". After a failure the writer is spent: the file keeps what was written and
// nothing more is added to it. One writer is used by one thread at a time.
//
// Deflating takes every core (platform/deflate.hpp): an entry's bytes are cut into pieces
// of kPieceBytes, each deflated on the data-parallel pool with the end of the one before as
// its dictionary and a sync flush at its end, so that the pieces in order are one deflate
// stream; the calling thread writes them out in order. At most a fixed number of pieces are on their way, so
// the memory held does not grow with the archive. Writing out therefore trails the calls:
// a failure to write an entry's bytes or to end it can be answered by a later call
// (another write, the next start_entry, abandon or finish), with that failure's own text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/deflate.hpp"

namespace svt::convert {

class ZipWriter {
 public:
  static constexpr std::size_t kPieceBytes = platform::PieceDeflater::kPieceBytes;

  struct Options {
    // Test seam: the first record starts this many bytes into the file (a hole), so that
    // archives past 4 GiB can be checked without writing 4 GiB.
    std::uint64_t leading_hole = 0;
  };

  // Creates (or truncates) the file, mode 0666 before the process's mask. A failure
  // answers the I/O error's text.
  static tl::expected<ZipWriter, std::string> create(const std::filesystem::path& path);
  static tl::expected<ZipWriter, std::string> create(const std::filesystem::path& path, Options options);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // an unfinished archive is closed as it stands

  tl::expected<void, std::string> start_entry(const std::string& name);
  tl::expected<void, std::string> write(const void* data, std::size_t size);
  // For a caller about to answer a failure of its own: writes out all that was given
  // (the open entry ended where it stands) and leaves the archive unfinished, the writer
  // spent. Answers the failure that writing met, which came first and must not be hidden.
  tl::expected<void, std::string> abandon();
  // Ends the open entry and writes the central directory; the file is closed after it.
  tl::expected<void, std::string> finish();

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace svt::convert
