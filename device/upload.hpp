#pragma once
// A package folder sent to the phone app's server as one "POST /import": every regular
// file of the folder (not sub-folders, not links) in one binary body of records (name
// length u32 LE, name, data length u64 LE, data), over the usbmuxd tunnel or a TCP
// connection to the phone's address. Blocking; each call owns its connection.
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace svt::device {

// How a large file's bytes reach the connection. Measured on loopback: into a Unix socket
// (the usbmuxd tunnel) sendfile is the faster, moving page references; into TCP the faster
// way depends on the machine (sendfile reached half of what large writes of one buffer do
// on one and clearly more on another), so the upload over TCP times both and keeps the
// faster.
enum class LargeFiles { sendfile, buffer, faster };
// The one buffer's size, taken once per upload: memory stays flat whatever the package.
inline constexpr std::size_t kUploadBuffer = 4 << 20;

struct BridgeRequest {
  std::string package_name;
  std::string header;  // the request line and headers, ending in the empty line
  std::string body;
  std::size_t file_count = 0;
};

// The request for the folder with this Host header value, or an error text
// ("Nombre de paquete inválido", "No se pudo leer {}: {}", "Error leyendo {}: {}").
tl::expected<BridgeRequest, std::string> build_bridge_request(const std::string& package_dir, std::string_view host);

// "Staging/{package name}" when the phone answered "HTTP/1.1 200", or an error text.
tl::expected<std::string, std::string> transfer_via_usb(const std::string& package_dir);
tl::expected<std::string, std::string> transfer_via_wifi(const std::string& package_dir, const std::string& ip);

}  // namespace svt::device
