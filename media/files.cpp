#include "media/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/io_error.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the work file exclusively and writes the bytes to disk.
tl::expected<void, std::string> write_new(const fs::path& work, std::string_view bytes) {
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(io_error_text(errno));
  auto wrote = write_all(fd, bytes);
  if (wrote && ::fsync(fd) != 0) wrote = tl::unexpected(io_error_text(errno));
  if (::close(fd) != 0 && wrote) wrote = tl::unexpected(io_error_text(errno));
  if (!wrote) ::unlink(work.c_str());
  return wrote;
}

}  // namespace

platform::ProcessSpec command(std::string program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

fs::path work_name_beside(const fs::path& final_path) {
  static std::atomic<unsigned long> counter{0};
  std::string name = "." + final_path.filename().string() + ".svt-work-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return final_path.parent_path() / name;
}

tl::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error_text(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return tl::unexpected(io_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view bytes) {
  fs::path work = work_name_beside(path);
  auto wrote = write_new(work, bytes);
  if (!wrote) return wrote;
  if (std::rename(work.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(work.c_str());
    return tl::unexpected(io_error_text(e));
  }
  return {};
}

tl::expected<void, std::string> move_into_place(const fs::path& work, const fs::path& final_path) {
  if (std::rename(work.c_str(), final_path.c_str()) == 0) return {};
  // Another file system: copy beside the final name first, so the final name only ever
  // holds a whole frame.
  auto bytes = read_whole_file(work);
  if (!bytes) return tl::unexpected(bytes.error());
  auto wrote = write_file_replacing(final_path, *bytes);
  if (!wrote) return wrote;
  if (::unlink(work.c_str()) != 0) return tl::unexpected(io_error_text(errno));
  return {};
}

}  // namespace svt::media
