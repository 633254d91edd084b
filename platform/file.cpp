/*
 * Thin wrappers over the system's file calls that turn a failure into its errno value and hand
 * opened descriptors back in an owner that closes them. Opens for reading pass through one more
 * check that admits files and folders alone, and the copy and write loops are built on single
 * calls that may move less than asked. Steps that tests can break look up a shared table of
 * planted errors first, except closing, which does its work before looking. Folder listings run
 * through one shared loop, whether they start from a path or from an open descriptor.
 */
#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace svt::platform {
namespace {

// One slot for each FileStep, indexed by the enumerator's value, with 0 for no fault. A step added
// to the enum needs a larger array here. Relaxed order is enough because no other data is
// published through a slot.
std::array<std::atomic<int>, 5> g_faults{};

// The error number a test has planted for the step, else 0.
int planted(FileStep step) { return g_faults[static_cast<std::size_t>(step)].load(std::memory_order_relaxed); }

// A type that is none of the three tested keeps the default kind, other. The mask 07777 keeps the
// set-id and sticky bits along with the nine permission bits. Times become one count of
// nanoseconds: 2 s and 5 ns give 2000000005.
FileStatus status_of(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = FileStatus::Kind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileStatus::Kind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileStatus::Kind::link;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

// O_NONBLOCK is there for the open itself and is taken off again in kept_for_reading. O_EXCL makes
// create_new fail on a link at the name too, even one that leads nowhere, so a work file is not
// written through somebody's link.
int flags_for(OpenFor how) {
  int flags = O_CLOEXEC;
  switch (how) {
    case OpenFor::read: flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY; break;
    case OpenFor::read_no_link: flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW; break;
    case OpenFor::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case OpenFor::create_or_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  return flags;
}

bool for_reading(OpenFor how) { return how == OpenFor::read || how == OpenFor::read_no_link; }

// A name opened for reading may not be what its caller made: it was opened without
// waiting (open(2) of a named pipe waits for a writer, a terminal would become ours), and
// is kept only when its reads end: a file, or a folder (its reads fail at once). A pipe, a
// socket or a device is refused as copy_file_range(2) refuses them; the descriptor then
// waits in its reads like any other.
tl::expected<FileDescriptor, int> kept_for_reading(int fd) {
  // Owned before the first check, so that each refusal below closes the descriptor. The errno
  // value is copied into the answer before that close can change it.
  FileDescriptor owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return tl::unexpected(kNotAFileToRead);
  int flags = ::fcntl(fd, F_GETFL);
  // Clears the one flag and writes the others back as they were read.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::unexpected(errno);
  return owned;
}

}  // namespace

// Closes the descriptor held so far and drops that close's error; a caller that needs the error
// calls close() first. The self test keeps an object assigned to itself from closing its own
// descriptor.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// The number is given up before the system call, so a close that fails is not tried again. Linux
// frees the descriptor even then, and another thread may already have been given the same number.
int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

void fail_file_step_for_tests(FileStep step, int errnum) {
  g_faults[static_cast<std::size_t>(step)].store(errnum, std::memory_order_relaxed);
}

// A planted error answers before the open, so no file is created or emptied. The mode matters just
// for the two creating ways, and the umask still takes bits from it.
tl::expected<FileDescriptor, int> open_file(const std::filesystem::path& path, OpenFor how, unsigned mode) {
  if (int e = planted(FileStep::open)) return tl::unexpected(e);
  int fd = ::open(path.c_str(), flags_for(how), static_cast<mode_t>(mode));
  if (fd < 0) return tl::unexpected(errno);
  if (for_reading(how)) return kept_for_reading(fd);
  return FileDescriptor(fd);
}

tl::expected<std::size_t, int> read_once(int fd, void* data, std::size_t size) {
  ssize_t n = ::read(fd, data, size);
  if (n < 0) return tl::unexpected(errno);
  return static_cast<std::size_t>(n);
}

tl::expected<std::size_t, int> read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

// pread leaves the descriptor's position alone, so calls at different offsets don't disturb each
// other or a read_some on the same descriptor.
tl::expected<std::size_t, int> read_some_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

tl::expected<std::size_t, int> write_some(int fd, const void* data, std::size_t size) {
  if (int e = planted(FileStep::write)) return tl::unexpected(e);
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

// The null offsets make the kernel use and advance both descriptors' own positions, which lets a
// caller simply call again for the next part. It shares the write step's planted error.
tl::expected<std::size_t, int> copy_some(int in, int out, std::size_t most) {
  if (int e = planted(FileStep::write)) return tl::unexpected(e);
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, most, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

// Loops until a step moves 0 bytes, the end of the input. On the fallback path a file of 100000
// bytes typically goes as 65536, 34464 and 0, answering 100000. An error midway leaves what was
// already copied in the output, so the caller must discard it.
tl::expected<std::uint64_t, int> copy_contents(int in, int out) {
  std::uint64_t copied = 0;
  bool plain = false;  // copy_file_range refused (another file system kind): read and write
  std::string buffer;
  for (;;) {
    tl::expected<std::size_t, int> n;
    if (!plain) {
      n = copy_some(in, out, 1u << 30);
      // These errors mean the kernel can't copy between this pair, not that the data is bad. The
      // switch happens just while nothing has been copied; the same error later ends the copy. The
      // buffer is allocated here, so the kernel path does without it.
      if (!n && (n.error() == EXDEV || n.error() == ENOSYS || n.error() == EINVAL || n.error() == EOPNOTSUPP) &&
          copied == 0) {
        plain = true;
        buffer.resize(65536);
        continue;
      }
    } else {
      n = read_some(in, buffer.data(), buffer.size());
      if (n && *n > 0) {
        if (auto w = write_all(out, buffer.data(), *n); !w) return tl::unexpected(w.error());
      }
    }
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return copied;
    copied += *n;
  }
}

// A write may take fewer bytes than offered: if 65536 are offered and 40000 taken, the next round
// offers the remaining 25536. A planted error is looked up once per call, before any byte goes
// out. An empty input succeeds without a system call.
tl::expected<void, int> write_all(int fd, const void* data, std::size_t size) {
  if (int e = planted(FileStep::write)) return tl::unexpected(e);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, int> seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return tl::unexpected(errno);
  return {};
}

tl::expected<void, int> sync_file(int fd) {
  if (int e = planted(FileStep::sync)) return tl::unexpected(e);
  if (::fsync(fd) != 0) return tl::unexpected(errno);
  return {};
}

// Offset 0 with length 0 covers the file from its start to its end. The result is dropped because
// this is a head start for the disk and promises nothing; sync_file is the call that reports
// whether the content arrived.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

tl::expected<void, int> set_file_mode(int fd, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return tl::unexpected(errno);
  return {};
}

// The descriptor is really closed even when a test has planted an error, so a simulated failure
// leaks nothing. A real error wins over the planted one.
tl::expected<void, int> close_file(FileDescriptor& fd) {
  int e = fd.close();
  if (int planted_error = planted(FileStep::close); planted_error != 0 && e == 0) e = planted_error;
  if (e != 0) return tl::unexpected(e);
  return {};
}

// Both names must be on one file system, otherwise the answer is EXDEV; move_into_place falls back
// to a copy when this fails.
tl::expected<void, int> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = planted(FileStep::rename)) return tl::unexpected(e);
  if (std::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(errno);
  return {};
}

tl::expected<void, int> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return tl::unexpected(errno);
  return {};
}

tl::expected<void, int> make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return tl::unexpected(errno);
  return {};
}

// The two ways differ for a link: followed, a link to nowhere fails with ENOENT; not followed, it
// succeeds with kind link.
tl::expected<FileStatus, int> file_status(const std::filesystem::path& path, bool follow_links) {
  struct stat st{};
  int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return tl::unexpected(errno);
  return status_of(st);
}

// Resolved against the listing's own descriptor, so it works whatever the current directory is,
// but just while that listing is running.
std::optional<std::uint64_t> DirectoryEntry::size_following() const {
  struct stat st{};
  if (::fstatat(dir_fd_, name_, &st, 0) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Takes over the DIR and closes it, and its descriptor with it, once the loop ends. The name
// handed to the visitor lies in readdir's storage, so a visitor that wants to keep it must copy
// it.
tl::expected<void, int> list_open_directory(DIR* dir, const DirectoryVisitor& each) {
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // Skips exactly "." and ".."; other names that begin with a dot, such as ".a" or "..a", are
    // handed on.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    FileStatus::Kind kind = FileStatus::Kind::other;
    switch (e->d_type) {
      case DT_REG: kind = FileStatus::Kind::regular; break;
      case DT_DIR: kind = FileStatus::Kind::directory; break;
      case DT_LNK: kind = FileStatus::Kind::link; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of the listing.
        struct stat st{};
        // The link itself is examined, to agree with what DT_LNK reports elsewhere. If the name
        // can't be examined, the kind stays other.
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = status_of(st).kind;
        break;
      }
      default: break;
    }
    // A visitor that stops early is not a failure: the folder is closed and the call still
    // succeeds.
    if (!each(DirectoryEntry(dfd, name, kind))) break;
  }
  ::closedir(dir);
  return {};
}

}  // namespace

tl::expected<void, int> list_directory(const std::string& path, const DirectoryVisitor& each) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return tl::unexpected(errno);
  return list_open_directory(dir, each);
}

tl::expected<void, int> list_directory(int dir_fd, const DirectoryVisitor& each) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's stays open. The two share one position, hence the rewind below: without it a second
  // listing would start where the first one stopped.
  int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return tl::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first, because the close may overwrite errno.
    int e = errno;
    ::close(own);
    return tl::unexpected(e);
  }
  ::rewinddir(dir);
  return list_open_directory(dir, each);
}

// O_DIRECTORY makes a name that is not a folder fail with ENOTDIR.
tl::expected<FileDescriptor, int> open_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  return FileDescriptor(fd);
}

// The name is looked up in the open folder itself, so it still finds the right file if the folder
// is renamed meanwhile. An absolute name would ignore dir_fd.
tl::expected<FileDescriptor, int> open_file_at(int dir_fd, const std::string& name, OpenFor how, unsigned mode) {
  if (int e = planted(FileStep::open)) return tl::unexpected(e);
  int fd = ::openat(dir_fd, name.c_str(), flags_for(how), static_cast<mode_t>(mode));
  if (fd < 0) return tl::unexpected(errno);
  if (for_reading(how)) return kept_for_reading(fd);
  return FileDescriptor(fd);
}

tl::expected<FileStatus, int> file_status(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
  return status_of(st);
}

}  // namespace svt::platform
