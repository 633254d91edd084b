#pragma once
// Files and pipes by descriptor: an owned descriptor, the few calls that the writers
// which put content under a work name and rename it into place are made of (failures
// answer the error number, so that each caller keeps its own text: io_error_text), and
// those writers, the one way a file that replaces another is written.
// Tests can make a step fail (fail_file_step_for_tests) to see what a writer leaves.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace svt::platform {

// A descriptor closed once, by its owner (on destruction unless released or closed).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes it now: the close's error number, 0 when it succeeded or none was open.
  int close() noexcept;

 private:
  int fd_ = -1;
};

enum class OpenFor {
  read,                // an existing file (or folder), read only; never waits, see below
  read_no_link,        // the same, but a link at the name fails (ELOOP)
  create_new,          // a new file, write only; an existing name fails (EEXIST)
  create_or_truncate,  // write only, created or emptied
};

// What a read open answers for a named pipe, a socket or a device at the name: such a
// name is refused at once, never waited on (a pipe without a writer, a terminal) nor read
// without end. A folder opens; its reads fail with EISDIR.
inline constexpr int kNotAFileToRead = EINVAL;

// Opens the path (close-on-exec); `mode` gives a created file's permission bits.
tl::expected<FileDescriptor, int> open_file(const std::filesystem::path& path, OpenFor how, unsigned mode = 0666);

// One read(2) at the position: an interrupted read is an error (EINTR) like any other.
tl::expected<std::size_t, int> read_once(int fd, void* data, std::size_t size);
// Up to `size` bytes (0 at the end), read at the position or at `offset`; EINTR retried.
tl::expected<std::size_t, int> read_some(int fd, void* data, std::size_t size);
tl::expected<std::size_t, int> read_some_at(int fd, void* data, std::size_t size, std::uint64_t offset);
// What one write(2) took (at least one byte of a non-empty write); EINTR retried.
tl::expected<std::size_t, int> write_some(int fd, const void* data, std::size_t size);
// What one copy_file_range(2) moved from `in` to `out` at their positions (0 at the end of
// `in`); EINTR retried.
tl::expected<std::size_t, int> copy_some(int in, int out, std::size_t most);
// Everything from `in`'s position to its end, appended at `out`'s position: by
// copy_file_range where the file systems allow it, else read and written. Answers the
// bytes copied.
tl::expected<std::uint64_t, int> copy_contents(int in, int out);
// Every byte, however many calls it takes.
tl::expected<void, int> write_all(int fd, const void* data, std::size_t size);
inline tl::expected<void, int> write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}
tl::expected<void, int> seek_to(int fd, std::uint64_t offset);
// The content on the disk before the call returns.
tl::expected<void, int> sync_file(int fd);
// Starts writing the file's changed pages to the disk, without waiting for them.
void start_writeback(int fd);
tl::expected<void, int> set_file_mode(int fd, unsigned mode);
// Closes the descriptor, answering the close's error.
tl::expected<void, int> close_file(FileDescriptor& fd);

// rename(2): `to` replaced at once, or left as it was.
tl::expected<void, int> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// unlink(2).
tl::expected<void, int> remove_file(const std::filesystem::path& path);
// mkdir(2) of one folder (0777 before the umask); an existing name fails (EEXIST).
tl::expected<void, int> make_directory(const std::filesystem::path& path);

struct FileStatus {
  enum class Kind { regular, directory, link, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  std::uint64_t device = 0, inode = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;  // since the epoch
  bool regular() const { return kind == Kind::regular; }
  bool directory() const { return kind == Kind::directory; }
};
// stat(2), or lstat(2) when links are not followed; fstat(2) for an open descriptor.
tl::expected<FileStatus, int> file_status(const std::filesystem::path& path, bool follow_links = true);
tl::expected<FileStatus, int> file_status(int fd);

// One entry of a folder listing, valid during the call it is handed to.
class DirectoryEntry {
 public:
  DirectoryEntry(int dir_fd, const char* name, FileStatus::Kind kind) : dir_fd_(dir_fd), name_(name), kind_(kind) {}
  const char* name() const { return name_; }
  // As the listing gives it (a link not followed); `other` also when it could not be told.
  FileStatus::Kind kind() const { return kind_; }
  // The size of what the name leads to, links followed; none when it cannot be examined.
  std::optional<std::uint64_t> size_following() const;

 private:
  int dir_fd_;
  const char* name_;
  FileStatus::Kind kind_;
};
// Hands each entry of the folder ("." and ".." left out) to `each`, in the system's order,
// until `each` answers false. The error number when the folder cannot be opened or read
// from the start (nothing handed); the second form lists a folder opened with
// open_directory, which stays open.
using DirectoryVisitor = std::function<bool(const DirectoryEntry&)>;
tl::expected<void, int> list_directory(const std::string& path, const DirectoryVisitor& each);
tl::expected<void, int> list_directory(int dir_fd, const DirectoryVisitor& each);
// A folder opened for listing and for opening what it holds by name.
tl::expected<FileDescriptor, int> open_directory(const std::string& path);
// A name in a folder opened with open_directory, opened as open_file would.
tl::expected<FileDescriptor, int> open_file_at(int dir_fd, const std::string& name, OpenFor how, unsigned mode = 0666);

// Writing files so that a crash leaves the old content or the new, never a truncated
// file: content goes to a work name in the destination's own folder and is renamed over
// the final name. Safe from any thread (work names are unique per call). Failures answer
// the error's text (io_error_text).
//
// A name beside `final_path` that no other call of this process uses. The first call for
// a folder in a process also removes the work files there whose process has ended.
std::filesystem::path work_name_beside(const std::filesystem::path& final_path);

// Writes the bytes under a work name beside the file and renames it into place.
tl::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Copies the file's content and permissions under a work name beside `to` and renames it
// into place. Unlike write_file_replacing it does not wait for the disk unless asked: the
// copy is large and its source stays.
struct ReplacingCopy {
  bool executable = false;  // add the execute bits that `chmod +x` would (those the umask lets through)
  bool sync = false;        // the content on the disk before the rename
};
tl::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    ReplacingCopy how = {});
// The same from a file open for reading, copied from its position.
tl::expected<void, std::string> copy_file_replacing(int from, const std::filesystem::path& to, ReplacingCopy how = {});

// Moves a finished work file (possibly on another file system) onto `final_path`: a
// rename, else a copy to a work name beside the final one and a rename. The work file is
// gone afterwards unless removing it after a copy failed (that failure is the error).
tl::expected<void, std::string> move_into_place(const std::filesystem::path& work, const std::filesystem::path& final_path);

// The steps a test can make fail.
enum class FileStep { open, write, sync, close, rename };
// For tests only: every later call of the step fails with `errnum` (0: works again) until
// cleared. Safe from any thread.
void fail_file_step_for_tests(FileStep step, int errnum);

}  // namespace svt::platform
