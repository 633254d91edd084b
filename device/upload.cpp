#include "device/upload.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "device/bridge_http.hpp"
#include "device/device.hpp"
#include "device/discovery.hpp"
#include "device/usbmux.hpp"
#include "text/text.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

const std::string kBadName = "Nombre de paquete inválido";

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A control character in the name would let it end the header line and add headers.
bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < utf8.size()) {
      auto n = static_cast<unsigned char>(utf8[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// A package as it will be sent: every regular file checked (opened and sized) before the
// first byte goes out, so that a file that cannot be read fails the upload with nothing
// written. Files are then opened again one at a time as they are sent: a package of
// thousands of files holds two descriptors, not thousands.
struct PlannedFile {
  std::string entry;  // the name in the directory
  std::string name;   // invalid UTF-8 replaced
  std::uint64_t size = 0;
};

struct Plan {
  std::string package_name;
  platform::FileDescriptor dir;
  std::vector<PlannedFile> files;
};

std::string record_prefix(const std::string& name, std::uint64_t size) {
  std::string out;
  put_le(out, name.size(), 4);
  out += name;
  put_le(out, size, 8);
  return out;
}

std::string header_text(std::string_view host, const std::string& name, std::size_t count, std::uint64_t length) {
  return "POST /import HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nContent-Type: application/octet-stream\r\nX-Package-Name: " + name +
         "\r\nX-File-Count: " + std::to_string(count) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

std::string read_error(const std::string& name, int error) { return "Error leyendo " + name + ": " + io_error_text(error); }

// Not following links: the entry was a regular file when listed; a link put in its place
// since is not followed, and anything else but a file (a named pipe, a device, a folder)
// fails at once, whichever way its bytes would have gone.
tl::expected<platform::FileDescriptor, int> open_entry(int dir_fd, const PlannedFile& file) {
  auto fd = platform::open_file_at(dir_fd, file.entry, platform::OpenFor::read_no_link);
  if (!fd) return fd;
  auto st = platform::file_status(fd->get());
  if (!st) return tl::unexpected(st.error());
  if (st->directory()) return tl::unexpected(EISDIR);
  return fd;
}

// One directory read for the whole listing: the entry types come with the names, so only
// the files to send are opened (and sized through their own descriptors).
tl::expected<Plan, std::string> plan_package(const std::string& package_dir) {
  auto name = text::last_component(package_dir);
  if (!name || !is_valid_utf8(*name) || has_control(*name)) return tl::unexpected(kBadName);
  auto unreadable = [&](int error) {
    return tl::unexpected("No se pudo leer " + package_dir + ": " + io_error_text(error));
  };
  if (package_dir.find('\0') != std::string::npos) return unreadable(ENOENT);
  auto dir = platform::open_directory(package_dir);
  if (!dir) return unreadable(dir.error());
  Plan plan;
  plan.package_name = *name;
  plan.dir = std::move(*dir);
  std::optional<std::string> failed;
  auto listed = platform::list_directory(plan.dir.get(), [&](const platform::DirectoryEntry& entry) {
    if (entry.kind() != platform::FileStatus::Kind::regular) return true;
    PlannedFile file;
    file.entry = entry.name();
    file.name = utf8_lossy(file.entry);
    auto fd = open_entry(plan.dir.get(), file);
    auto st = fd ? platform::file_status(fd->get()) : tl::unexpected(fd.error());
    if (!st) {
      failed = read_error(file.name, st.error());
      return false;
    }
    file.size = st->size;
    plan.files.push_back(std::move(file));
    return true;
  });
  if (!listed) return unreadable(listed.error());
  if (failed) return tl::unexpected(*failed);
  return plan;
}

// Reads exactly `size` bytes of the file into `out`; a file that is shorter now than when
// it was sized is a read failure (its record's length is already fixed).
tl::expected<void, std::string> read_planned(const PlannedFile& file, int fd, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + file.size);
  std::uint64_t done = 0;
  while (done < file.size) {
    auto n = platform::read_some_at(fd, out.data() + at + done, static_cast<std::size_t>(file.size - done), done);
    if (!n) return tl::unexpected(read_error(file.name, n.error()));
    if (*n == 0) return tl::unexpected("Error leyendo " + file.name + ": failed to fill whole buffer");
    done += *n;
  }
  return {};
}

// Files up to this size travel inside the write of the bytes around them.
constexpr std::uint64_t kInlineFile = 64 * 1024;

// Sends `count` bytes of a large file from `offset` one way; a file shorter now than when
// it was sized is a read failure.
tl::expected<void, std::string> send_range(ReadWrite& connection, const PlannedFile& file, int fd, LargeFiles how,
                                           std::uint64_t offset, std::uint64_t count, std::string& buffer) {
  if (how == LargeFiles::sendfile) {
    auto sent = connection.send_file(fd, offset, count);
    if (!sent && sent.error() == "failed to write whole buffer") {
      return tl::unexpected("Error leyendo " + file.name + ": failed to fill whole buffer");
    }
    return sent;
  }
  if (buffer.empty()) buffer.resize(kUploadBuffer);
  for (std::uint64_t done = 0; done < count;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - done));
    auto n = platform::read_some_at(fd, buffer.data(), want, offset + done);
    if (!n) return tl::unexpected(read_error(file.name, n.error()));
    if (*n == 0) return tl::unexpected("Error leyendo " + file.name + ": failed to fill whole buffer");
    if (auto sent = connection.write_all(std::string_view(buffer.data(), *n)); !sent) return sent;
    done += *n;
  }
  return {};
}

// Which of the two ways is the faster into TCP differs by machine (sendfile moves the
// bytes in small splices, one buffer copies them twice), so the first large pieces of an
// upload time both: one piece fills the connection's send buffer, then each way sends one,
// and the rest goes the way that took less time. Over a link slower than both (Wi-Fi) they
// take the same time and either is right.
class FasterWay {
 public:
  static constexpr std::uint64_t kPiece = 8 << 20;

  std::optional<LargeFiles> chosen() const { return chosen_; }
  // The way of the next piece while both are being timed.
  LargeFiles next() const { return kTurns[timed_]; }
  // A whole piece sent the way next() gave, in `took`.
  void sent(std::chrono::steady_clock::duration took) {
    if (timed_ > 0) spent_[kTurns[timed_] == LargeFiles::sendfile ? 0 : 1] += took;
    if (++timed_ == kTurns.size()) chosen_ = spent_[1] < spent_[0] ? LargeFiles::buffer : LargeFiles::sendfile;
  }

 private:
  static constexpr std::array<LargeFiles, 3> kTurns = {LargeFiles::sendfile, LargeFiles::buffer, LargeFiles::sendfile};
  std::size_t timed_ = 0;
  std::chrono::steady_clock::duration spent_[2]{};
  std::optional<LargeFiles> chosen_;
};

// Sends a large file's bytes: one way, or the faster one once the upload has timed both.
tl::expected<void, std::string> send_large(ReadWrite& connection, const PlannedFile& file, int fd, LargeFiles how,
                                           FasterWay& faster, std::string& buffer) {
  if (how != LargeFiles::faster) return send_range(connection, file, fd, how, 0, file.size, buffer);
  for (std::uint64_t done = 0; done < file.size;) {
    if (auto way = faster.chosen()) return send_range(connection, file, fd, *way, done, file.size - done, buffer);
    auto count = std::min(FasterWay::kPiece, file.size - done);
    auto start = std::chrono::steady_clock::now();
    if (auto sent = send_range(connection, file, fd, faster.next(), done, count, buffer); !sent) return sent;
    // A short piece (a file's end) is sent the same way and not counted.
    if (count == FasterWay::kPiece) faster.sent(std::chrono::steady_clock::now() - start);
    done += count;
  }
  return {};
}

tl::expected<std::string, std::string> upload(ReadWrite& connection, const std::string& package_dir,
                                              std::string_view host, LargeFiles how) {
  auto plan = plan_package(package_dir);
  if (!plan) return tl::unexpected(plan.error());
  std::uint64_t length = 0;
  for (const auto& f : plan->files) length += 4 + f.name.size() + 8 + f.size;
  // The header, each record's prefix and the small files gather into one write until a
  // large file comes: the same bytes in a few writes instead of one per piece, so that a
  // relay on the way (usbmuxd) moves them in a few passes too.
  std::string pending = header_text(host, plan->package_name, plan->files.size(), length);
  std::string buffer;
  FasterWay faster;
  for (const auto& f : plan->files) {
    pending += record_prefix(f.name, f.size);
    auto fd = open_entry(plan->dir.get(), f);
    if (!fd) return tl::unexpected(read_error(f.name, fd.error()));
    if (f.size <= kInlineFile) {
      if (auto read = read_planned(f, fd->get(), pending); !read) return tl::unexpected(read.error());
      continue;
    }
    // Held back to share packets with the file that follows.
    if (auto sent = connection.write_all(pending, true); !sent) return tl::unexpected(sent.error());
    pending.clear();
    if (auto sent = send_large(connection, f, fd->get(), how, faster, buffer); !sent) return tl::unexpected(sent.error());
  }
  if (!pending.empty()) {
    if (auto sent = connection.write_all(pending); !sent) return tl::unexpected(sent.error());
  }
  platform::BufferedReader reader(connection, 8192);
  auto line = reader.read_line();
  if (!line) return tl::unexpected(line.error());
  if (line->size() >= 12 && line->compare(0, 12, "HTTP/1.1 200") == 0) return "Staging/" + plan->package_name;
  return tl::unexpected("Sorvanta respondió con error: " + text::trim_unicode(*line));
}

}  // namespace

tl::expected<BridgeRequest, std::string> build_bridge_request(const std::string& package_dir, std::string_view host) {
  auto plan = plan_package(package_dir);
  if (!plan) return tl::unexpected(plan.error());
  BridgeRequest request;
  request.package_name = plan->package_name;
  std::uint64_t length = 0;
  for (const auto& f : plan->files) length += 4 + f.name.size() + 8 + f.size;
  request.body.reserve(static_cast<std::size_t>(length));
  for (const auto& f : plan->files) {
    request.body += record_prefix(f.name, f.size);
    auto fd = open_entry(plan->dir.get(), f);
    if (!fd) return tl::unexpected(read_error(f.name, fd.error()));
    if (auto read = read_planned(f, fd->get(), request.body); !read) return tl::unexpected(read.error());
  }
  request.file_count = plan->files.size();
  request.header = header_text(host, request.package_name, request.file_count, request.body.size());
  return request;
}

tl::expected<std::string, std::string> transfer_via_usb(const std::string& package_dir) {
  auto tunnel = usbmux_open_tunnel(kBridgePort);
  if (!tunnel) return tl::unexpected(tunnel.error());
  return upload(*tunnel, package_dir, kTunnelHost, LargeFiles::sendfile);
}

tl::expected<std::string, std::string> transfer_via_wifi(const std::string& package_dir, const std::string& ip) {
  auto address = bridge_address(ip);
  if (!address) return tl::unexpected("IP inválida '" + ip + "': " + address.error());
  auto connection = platform::connect_tcp(*address, std::chrono::seconds(2));
  if (!connection) return tl::unexpected("No se pudo conectar a Sorvanta en " + ip + ":" + std::to_string(kBridgePort) + " (" +
                          connection.error() + ")");
  connection->set_write_timeout(std::chrono::seconds(60));
  connection->set_read_timeout(std::chrono::seconds(60));
  return upload(*connection, package_dir, wifi_host(ip), LargeFiles::faster);
}

}  // namespace svt::device
