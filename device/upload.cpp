#include "device/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "device/bridge_http.hpp"
#include "device/device.hpp"
#include "device/discovery.hpp"
#include "device/usbmux.hpp"
#include "media/text.hpp"
#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

namespace fs = std::filesystem;

const std::string kBadName = "Nombre de paquete inválido";

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void patch_le(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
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

// Appends the whole file, read straight into the body; the answer is the number of bytes
// read, or errno.
tl::expected<std::uint64_t, int> append_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  struct stat st{};
  std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const std::size_t start = out.size();
  std::size_t filled = start;
  out.resize(start + expected + 1);  // one spare byte tells a file that grew from one that did not
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      out.resize(start);
      return tl::unexpected(err);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return static_cast<std::uint64_t>(filled - start);
}

tl::expected<std::string, std::string> upload(ReadWrite& connection, const std::string& package_dir,
                                              std::string_view host) {
  auto request = build_bridge_request(package_dir, host);
  if (!request) return tl::unexpected(request.error());
  if (auto sent = connection.write_all(request->header); !sent) return tl::unexpected(sent.error());
  if (auto sent = connection.write_all(request->body); !sent) return tl::unexpected(sent.error());
  platform::BufferedReader reader(connection, 8192);
  auto line = reader.read_line();
  if (!line) return tl::unexpected(line.error());
  if (line->size() >= 12 && line->compare(0, 12, "HTTP/1.1 200") == 0) return "Staging/" + request->package_name;
  return tl::unexpected("Sorvanta respondió con error: " + media::trim_unicode(*line));
}

}  // namespace

tl::expected<BridgeRequest, std::string> build_bridge_request(const std::string& package_dir, std::string_view host) {
  auto name = media::last_component(package_dir);
  if (!name || !is_valid_utf8(*name) || has_control(*name)) return tl::unexpected(kBadName);

  std::error_code ec;
  fs::directory_iterator it(fs::path(package_dir), ec);
  if (ec) return tl::unexpected("No se pudo leer " + package_dir + ": " + io_error_text(ec));

  std::vector<fs::path> files;
  std::uint64_t expected_size = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::regular) continue;
    files.push_back(it->path());
    auto size = it->file_size(type_ec);
    if (!type_ec) expected_size += size;
  }

  BridgeRequest request;
  request.package_name = *name;
  // One allocation for the usual case: the sizes listed plus the records' framing.
  request.body.reserve(static_cast<std::size_t>(expected_size) + files.size() * 300);
  for (const auto& file : files) {
    std::string file_name = utf8_lossy(file.filename().native());
    put_le(request.body, file_name.size(), 4);
    request.body += file_name;
    std::size_t length_at = request.body.size();
    put_le(request.body, 0, 8);
    auto read = append_file(file, request.body);
    if (!read) return tl::unexpected("Error leyendo " + file_name + ": " + io_error_text(read.error()));
    patch_le(request.body, length_at, *read);
  }
  request.file_count = files.size();
  request.header = "POST /import HTTP/1.1\r\nHost: " + std::string(host) +
                   "\r\nContent-Type: application/octet-stream\r\nX-Package-Name: " + request.package_name +
                   "\r\nX-File-Count: " + std::to_string(files.size()) +
                   "\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n";
  return request;
}

tl::expected<std::string, std::string> transfer_via_usb(const std::string& package_dir) {
  auto tunnel = usbmux_open_tunnel(kBridgePort);
  if (!tunnel) return tl::unexpected(tunnel.error());
  return upload(*tunnel, package_dir, kTunnelHost);
}

tl::expected<std::string, std::string> transfer_via_wifi(const std::string& package_dir, const std::string& ip) {
  auto address = bridge_address(ip);
  if (!address) return tl::unexpected("IP inválida '" + ip + "': " + address.error());
  auto connection = platform::connect_tcp(*address, std::chrono::seconds(2));
  if (!connection) return tl::unexpected("No se pudo conectar a Sorvanta en " + ip + ":7832 (" + connection.error() + ")");
  connection->set_write_timeout(std::chrono::seconds(60));
  connection->set_read_timeout(std::chrono::seconds(60));
  return upload(*connection, package_dir, wifi_host(ip));
}

}  // namespace svt::device
