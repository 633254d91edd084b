/*
 * Deletes converted files and tallies what went, from given paths or from the "converted" folder
 * under the app's data directory. The two folder commands answer zero when that folder is absent,
 * and otherwise hand a lambda to one shared walk that deletes as it lists. A link is tested and
 * sized as its target, but the link itself is deleted. A failure returns only its text, without
 * the tally so far.
 */
#include "convert/cleanup.hpp"

#include <filesystem>

#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace svt::convert {
namespace {

bool is_file_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

tl::expected<fs::path, std::string> converted_dir(shell::App& app) {
  auto data = app.app_data_dir();
  if (!data) return tl::unexpected(data.error());
  return *data / "converted";
}

// Walks the folder's entries in listing order, handing each regular file (links
// followed) to `visit`; stops at the first error, of the listing or of `visit`.
template <class Visit>
tl::expected<void, std::string> each_file(const fs::path& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(io_error_text(ec));
    const fs::path& p = it->path();
    if (!is_file_following_links(p)) continue;
    if (auto r = visit(p); !r) return r;
  }
  // A failed increment makes the iterator equal to the end, so the loop stops before its own
  // check; this one reports the error.
  if (ec) return tl::unexpected(io_error_text(ec));
  return {};
}

tl::expected<void, std::string> remove_file(const fs::path& p) {
  std::error_code ec;
  // remove answers false without an error when the entry is already gone; that becomes a "no such
  // file" failure, so it is never counted.
  if (!fs::remove(p, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return tl::unexpected("Failed to remove " + p.string() + ": " + io_error_text(ec));
  }
  return {};
}

// True for a plain file too, which then fails when listed; a status that cannot be read counts as
// absent.
bool folder_readable(const fs::path& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  return !ec && fs::exists(st);
}

}  // namespace

tl::expected<Removed, std::string> cleanup_converted_paths(const std::vector<std::string>& paths) {
  Removed removed{0, 0};
  for (const std::string& path : paths) {
    // System calls would cut a path at its NUL and reach another file. A path given twice is
    // skipped the second time, being gone by then.
    if (platform::has_nul(path) || !is_file_following_links(path)) continue;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return tl::unexpected(io_error_text(ec));
    if (!fs::remove(path, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return tl::unexpected("No se pudo eliminar " + path + ": " + io_error_text(ec));
    }
    removed.first += 1;
    removed.second += size;
  }
  return removed;
}

tl::expected<std::uint64_t, std::string> cleanup_converted_files(shell::App& app, const std::vector<std::string>& ids) {
  auto dir = converted_dir(app);
  if (!dir) return tl::unexpected(dir.error());
  if (!folder_readable(*dir)) return 0;
  std::vector<std::string> prefixes;
  for (const auto& id : ids) prefixes.push_back(id + "_");
  std::uint64_t count = 0;
  auto walked = each_file(*dir, [&](const fs::path& p) -> tl::expected<void, std::string> {
    std::string name = p.filename().string();
    if (!is_valid_utf8(name)) return {};  // matches nothing
    for (const auto& prefix : prefixes) {
      if (name.rfind(prefix, 0) != 0) continue;
      if (auto r = remove_file(p); !r) return r;
      ++count;
      // With ids "a" and "a_b", the file "a_b_x" fits both prefixes; a second removal would fail.
      break;
    }
    return {};
  });
  if (!walked) return tl::unexpected(walked.error());
  return count;
}

tl::expected<Removed, std::string> cleanup_all_converted(shell::App& app) {
  auto dir = converted_dir(app);
  if (!dir) return tl::unexpected(dir.error());
  if (!folder_readable(*dir)) return Removed{0, 0};
  Removed removed{0, 0};
  auto walked = each_file(*dir, [&](const fs::path& p) -> tl::expected<void, std::string> {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return tl::unexpected(io_error_text(ec));
    if (auto r = remove_file(p); !r) return r;
    removed.first += 1;
    removed.second += size;
    return {};
  });
  if (!walked) return tl::unexpected(walked.error());
  return removed;
}

}  // namespace svt::convert
