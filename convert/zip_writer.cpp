#include "convert/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

#include "platform/deflate.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"

namespace svt::convert {
namespace {

// 1980-01-01 00:00:00 as a DOS date and time: day 1 of month 1 of year 0, midnight.
constexpr uLong kDosDate = (1u << 21) | (1u << 16);
// Regular file, rw-r--r--, in the high half as Unix hosts put it.
constexpr uLong kExternalAttributes = (0100644u) << 16;
// Made by a Unix host (3), format 2.0 (20): what Deflate entries need.
constexpr uLong kVersionMadeBy = (3u << 8) | 20u;
constexpr uLong kUtf8NameFlag = 1u << 11;
constexpr std::uint64_t kEntryLimit = 0xFFFFFFFFu;

constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::size_t kCentralHeaderSize = 46;

const char* const kDuplicate = "invalid Zip archive: Duplicate filename";
const char* const kLargeFile = "Large file option has not been set";

std::uint32_t read_le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t read_le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// The file underneath minizip: plain descriptor I/O that remembers the failing errno, and
// holds the central directory in memory while minizip writes it (see close_file).
struct ZipWriter::State {
  platform::FileDescriptor fd;
  std::uint64_t pos = 0;
  int error = 0;
  bool in_tail = false;   // minizip is writing the central directory and end records
  bool discard = false;   // abandoned: nothing more reaches the file
  std::string tail;
  std::uint64_t tail_start = 0;
  zipFile zip = nullptr;
  bool spent = false;
  bool opening_entry = false;  // minizip is writing an entry's local header
  std::unordered_set<std::string> names;

  // The entries' bytes deflated in pieces (level 6, each piece primed with the one before),
  // written out in order as they come back; an entry's headers go out with its first piece.
  struct Opening {
    std::string name;
    uLong flags = 0;
  };
  std::deque<Opening> opening;  // entries started whose first piece is not written yet
  platform::PieceDeflater deflater{{.level = 6, .primed = true},
                                   [this](const platform::PieceDeflater::Piece& p) { return write_piece(p); }};
  std::uint64_t entry_bytes = 0;  // given to the open entry so far

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // However the writer ends (destroyed, or replaced by another), minizip's handle is let go:
  // only closing it frees it, and nothing of that reaches the file.
  ~State() {
    drop_pending();
    if (zip != nullptr) {
      discard = true;
      zipClose(zip, nullptr);
    }
    fd.close();
  }

  std::string io_text() const { return io_error_text(error != 0 ? error : EIO); }

  bool write_all(const char* p, std::size_t n) {
    while (n > 0) {
      auto w = platform::write_some(fd.get(), p, n);
      if (!w) {
        error = w.error();
        return false;
      }
      p += *w;
      n -= *w;
      pos += *w;
    }
    return true;
  }

  // The central directory as minizip wrote it needs two mends before it reaches the file:
  //  - minizip marks every central record of an entry that lies past 4 GiB as made by
  //    "version 45" of host 0 (MS-DOS), which makes readers drop the entry's Unix mode:
  //    the Unix host is put back;
  //  - this minizip writes a ZIP64 end record only for offsets past 4 GiB, not for 65,535
  //    entries or more, whose count the classic end record cannot hold: the end records
  //    are written here, from the directory itself, ZIP64 ones whenever a count, size or
  //    offset does not fit.
  void mend_tail() {
    std::size_t at = 0;
    std::uint64_t entries = 0;
    while (at + kCentralHeaderSize <= tail.size() && read_le32(tail, at) == kCentralHeaderSignature) {
      tail[at + 4] = static_cast<char>(kVersionMadeBy & 0xff);
      tail[at + 5] = static_cast<char>(kVersionMadeBy >> 8);
      at += kCentralHeaderSize + read_le16(tail, at + 28) + read_le16(tail, at + 30) + read_le16(tail, at + 32);
      ++entries;
    }
    const std::uint64_t directory_size = at;
    const std::uint64_t directory_offset = tail_start;
    tail.resize(at);
    auto put = [this](std::uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) tail.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    if (entries >= 0xFFFF || directory_size >= 0xFFFFFFFF || directory_offset >= 0xFFFFFFFF) {
      const std::uint64_t record_offset = directory_offset + directory_size;
      put(0x06064b50, 4);        // ZIP64 end of central directory record
      put(44, 8);                // its size after this field
      put((3u << 8) | 45u, 2);   // made by: Unix, format 4.5
      put(45, 2);                // needed: 4.5
      put(0, 4);                 // this disk
      put(0, 4);                 // the directory's disk
      put(entries, 8);           // entries on this disk
      put(entries, 8);           // entries in all
      put(directory_size, 8);
      put(directory_offset, 8);
      put(0x07064b50, 4);        // its locator
      put(0, 4);                 // the record's disk
      put(record_offset, 8);
      put(1, 4);                 // disks in all
    }
    put(0x06054b50, 4);  // end of central directory
    put(0, 2);
    put(0, 2);
    put(std::min<std::uint64_t>(entries, 0xFFFF), 2);
    put(std::min<std::uint64_t>(entries, 0xFFFF), 2);
    put(std::min<std::uint64_t>(directory_size, 0xFFFFFFFF), 4);
    put(std::min<std::uint64_t>(directory_offset, 0xFFFFFFFF), 4);
    put(0, 2);  // no comment
  }

  static voidpf open_file(voidpf opaque, const void*, int) { return opaque; }
  static uLong read_file(voidpf, voidpf, void*, uLong) { return 0; }
  static uLong write_file(voidpf opaque, voidpf, const void* buf, uLong size) {
    auto* s = static_cast<State*>(opaque);
    if (s->discard) return size;
    if (s->in_tail) {
      s->tail.append(static_cast<const char*>(buf), size);
      s->pos += size;
      return size;
    }
    const std::uint64_t before = s->pos;
    if (!s->write_all(static_cast<const char*>(buf), size) && s->opening_entry) {
      // minizip keeps the entry's central record only when its local header was written
      // (a failure there loses the record's memory): the failure is kept here and answered
      // after the call, and nothing more reaches the file.
      s->discard = true;
      return size;
    }
    return static_cast<uLong>(s->pos - before);
  }
  static ZPOS64_T tell_file(voidpf opaque, voidpf) { return static_cast<State*>(opaque)->pos; }
  static long seek_file(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    auto* s = static_cast<State*>(opaque);
    if (s->discard) return 0;
    if (origin != ZLIB_FILEFUNC_SEEK_SET || s->in_tail) return -1;  // minizip only rewinds to patch sizes
    if (auto moved = platform::seek_to(s->fd.get(), offset); !moved) {
      s->error = moved.error();
      return -1;
    }
    s->pos = offset;
    return 0;
  }
  static int close_file(voidpf opaque, voidpf) {
    auto* s = static_cast<State*>(opaque);
    bool ok = true;
    if (!s->discard && s->in_tail) {
      s->mend_tail();
      ok = s->write_all(s->tail.data(), s->tail.size());
    }
    if (auto closed = platform::close_file(s->fd); !closed && ok) {
      s->error = closed.error();
      ok = false;
    }
    return ok ? 0 : -1;
  }
  static int test_error(voidpf opaque, voidpf) { return static_cast<State*>(opaque)->error; }

  tl::expected<void, std::string> fail(std::string text) {
    spent = true;
    drop_pending();
    return tl::unexpected(std::move(text));
  }

  // Pieces not yet written are dropped; those still on the pool end without deflating.
  void drop_pending() {
    deflater.drop();
    opening.clear();
  }

  // Writes a deflated piece: the entry's headers first when it opens one (its text-or-binary
  // mark is the first piece's), the entry's sizes and CRC after its last.
  tl::expected<void, std::string> write_piece(const platform::PieceDeflater::Piece& p) {
    if (p.first) {
      Opening o = std::move(opening.front());
      opening.pop_front();
      zip_fileinfo info{};
      info.dosDate = kDosDate;
      info.internal_fa = p.text ? 1 : 0;
      info.external_fa = kExternalAttributes;
      opening_entry = true;
      int rc = zipOpenNewFileInZip4_64(zip, o.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1,
                                       -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, o.flags, 0);
      opening_entry = false;
      if (rc != ZIP_OK || discard) return fail("i/o error: " + io_text());
    }
    if (p.zlib_error != Z_OK) return fail("deflate failed (" + std::to_string(p.zlib_error) + ")");
    int rc = zipWriteInFileInZip(zip, p.bytes.data(), static_cast<unsigned>(p.bytes.size()));
    if (rc == ZIP_ERRNO) return fail(io_text());
    if (rc != ZIP_OK) return fail("deflate failed (" + std::to_string(rc) + ")");
    if (p.last) {
      // minizip answers ZIP_BADZIPFILE only when a size needs ZIP64 records that an entry
      // without the large-file option has no room for.
      rc = zipCloseFileInZipRaw64(zip, p.size, p.crc);
      if (rc == ZIP_BADZIPFILE) return fail(kLargeFile);
      if (rc != ZIP_OK) return fail("i/o error: " + io_text());
    }
    return {};
  }

  // What was handed over is written first, so that a failure it meets comes before this one.
  tl::expected<void, std::string> fail_after_writing(std::string text) {
    if (auto w = deflater.drain(); !w) return w;
    return fail(std::move(text));
  }
};

tl::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
  return create(path, Options{});
}

tl::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path, Options options) {
  auto state = std::make_unique<State>();
  auto opened = platform::open_file(path, platform::OpenFor::create_or_truncate);
  if (!opened) return tl::unexpected(io_error_text(opened.error()));
  state->fd = std::move(*opened);
  if (options.leading_hole > 0) {
    if (auto moved = platform::seek_to(state->fd.get(), options.leading_hole); !moved) {
      state->fd.close();
      return tl::unexpected(io_error_text(moved.error()));
    }
    state->pos = options.leading_hole;
  }
  zlib_filefunc64_def io{};
  io.zopen64_file = &State::open_file;
  io.zread_file = &State::read_file;
  io.zwrite_file = &State::write_file;
  io.ztell64_file = &State::tell_file;
  io.zseek64_file = &State::seek_file;
  io.zclose_file = &State::close_file;
  io.zerror_file = &State::test_error;
  io.opaque = state.get();
  state->zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (state->zip == nullptr) {
    state->fd.close();
    return tl::unexpected(io_error_text(ENOMEM));
  }
  return ZipWriter(std::move(state));
}

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter::~ZipWriter() = default;

tl::expected<void, std::string> ZipWriter::start_entry(const std::string& name) {
  State& s = *state_;
  if (s.spent || s.zip == nullptr) return tl::unexpected(std::string("i/o error: the archive is closed"));
  if (auto ended = s.deflater.end_stream(); !ended) return ended;
  if (!s.names.insert(name).second) return s.fail_after_writing(kDuplicate);
  if (name.find('\0') != std::string::npos || name.size() > 0xffff)
    return s.fail_after_writing("invalid Zip archive: " + std::string("Invalid file name"));
  s.opening.push_back({name, is_ascii(name) ? 0 : kUtf8NameFlag});
  s.entry_bytes = 0;
  return s.deflater.open_stream();
}

tl::expected<void, std::string> ZipWriter::write(const void* data, std::size_t size) {
  State& s = *state_;
  if (s.spent || !s.deflater.stream_open()) return tl::unexpected(std::string("No file has been started"));
  if (size > kEntryLimit - s.entry_bytes) return s.fail_after_writing(kLargeFile);
  s.entry_bytes += size;
  return s.deflater.write(data, size);
}

tl::expected<void, std::string> ZipWriter::abandon() {
  State& s = *state_;
  if (s.spent || s.zip == nullptr) return tl::unexpected(std::string("i/o error: the archive is closed"));
  auto ended = s.deflater.end_stream();
  if (ended) ended = s.deflater.drain();
  s.spent = true;
  s.drop_pending();
  return ended;
}

tl::expected<void, std::string> ZipWriter::finish() {
  State& s = *state_;
  if (s.spent || s.zip == nullptr) return tl::unexpected(std::string("i/o error: the archive is closed"));
  if (auto ended = s.deflater.end_stream(); !ended) return ended;
  if (auto written = s.deflater.drain(); !written) return written;
  s.in_tail = true;
  s.tail_start = s.pos;
  int rc = zipClose(s.zip, nullptr);
  s.zip = nullptr;
  s.spent = true;
  if (rc != ZIP_OK) return tl::unexpected("i/o error: " + s.io_text());
  return {};
}

}  // namespace svt::convert
