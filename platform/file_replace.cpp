#include "platform/file.hpp"

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace svt::platform {
namespace {

// Creates the work file exclusively and writes the bytes to disk.
tl::expected<void, std::string> write_new(const fs::path& work, std::string_view bytes) {
  auto fd = open_file(work, OpenFor::create_new);
  if (!fd) return tl::unexpected(io_error_text(fd.error()));
  auto wrote = write_all(fd->get(), bytes).and_then([&] { return sync_file(fd->get()); });
  auto closed = close_file(*fd);
  if (wrote && !closed) wrote = closed;
  if (!wrote) (void)remove_file(work);
  if (!wrote) return tl::unexpected(io_error_text(wrote.error()));
  return {};
}

}  // namespace

namespace {

constexpr std::string_view kWorkMark = ".svt-work-";

// The process that made a work name ".<name>.svt-work-<pid>-<n>", or 0 for other names.
pid_t work_file_owner(std::string_view name) {
  auto mark = name.rfind(kWorkMark);
  if (name.empty() || name.front() != '.' || mark == std::string_view::npos) return 0;
  std::string_view rest = name.substr(mark + kWorkMark.size());
  auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return 0;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return 0;
  long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
  return pid > 0 && pid <= 0x3fffffff ? static_cast<pid_t>(pid) : 0;
}

// Removes the work files that a process which has ended left in the folder (it stopped
// between the write and the rename). Each folder is swept once per process, before its
// first work name is handed out, so a folder of many files is listed once, not at every
// write; a live process's work files are left alone.
void remove_stale_work_files(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t owner = work_file_owner(name);
    if (owner == 0 || owner == current_process_id()) continue;
    if (process_may_run(owner)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace

fs::path work_name_beside(const fs::path& final_path) {
  static std::atomic<unsigned long> counter{0};
  remove_stale_work_files(final_path.parent_path());
  std::string name = "." + final_path.filename().string() + std::string(kWorkMark) +
                     std::to_string(current_process_id()) +
                     "-" + std::to_string(counter.fetch_add(1));
  return final_path.parent_path() / name;
}

tl::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view bytes) {
  fs::path work = work_name_beside(path);
  auto wrote = write_new(work, bytes);
  if (!wrote) return wrote;
  if (auto moved = rename_file(work, path); !moved) {
    (void)remove_file(work);
    return tl::unexpected(io_error_text(moved.error()));
  }
  return {};
}

tl::expected<void, std::string> copy_file_replacing(const fs::path& from, const fs::path& to, ReplacingCopy how) {
  if (has_nul(from.native()) || has_nul(to.native())) return tl::unexpected(io_error_text(ENOENT));
  auto in = open_file(from, OpenFor::read);
  if (!in) return tl::unexpected(io_error_text(in.error()));
  return copy_file_replacing(in->get(), to, how);
}

tl::expected<void, std::string> copy_file_replacing(int from, const fs::path& to, ReplacingCopy how) {
  if (has_nul(to.native())) return tl::unexpected(io_error_text(ENOENT));
  auto st = file_status(from);
  if (!st) return tl::unexpected(io_error_text(st.error()));
  fs::path work = work_name_beside(to);
  auto out = open_file(work, OpenFor::create_new, st->mode | (how.executable ? 0111u : 0u));
  if (!out) return tl::unexpected(io_error_text(out.error()));
  tl::expected<void, int> done;
  unsigned mode = st->mode;
  if (how.executable) {
    // The creation passed the execute bits through the file-creation mask: those it kept
    // are the ones to add, read back without touching the process's mask.
    auto made = file_status(out->get());
    if (made) mode |= made->mode & 0111u;
    else done = tl::unexpected(made.error());
  }
  if (done) done = set_file_mode(out->get(), mode);
  if (done) done = copy_contents(from, out->get()).map([](std::uint64_t) {});
  if (done && how.sync) done = sync_file(out->get());
  auto closed = close_file(*out);
  if (done && !closed) done = closed;
  if (done) done = rename_file(work, to);
  if (!done) {
    (void)remove_file(work);
    return tl::unexpected(io_error_text(done.error()));
  }
  return {};
}

tl::expected<void, std::string> move_into_place(const fs::path& work, const fs::path& final_path) {
  if (rename_file(work, final_path)) return {};
  // Another file system: copy beside the final name first, so the final name only ever
  // holds a whole frame.
  auto bytes = read_whole_file(work);
  if (!bytes) return tl::unexpected(bytes.error());
  auto wrote = write_file_replacing(final_path, *bytes);
  if (!wrote) return wrote;
  if (auto removed = remove_file(work); !removed) return tl::unexpected(io_error_text(removed.error()));
  return {};
}

}  // namespace svt::platform
