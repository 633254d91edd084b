#pragma once
// Streams a ZIP archive into a file (zlib's minizip underneath): entries in the order they
// are started, each deflated at level 6 as its bytes arrive, dated 1980-01-01 00:00:00,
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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace svt::convert {

class ZipWriter {
 public:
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
  // Ends the open entry and writes the central directory; the file is closed after it.
  tl::expected<void, std::string> finish();

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace svt::convert
