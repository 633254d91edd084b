/*
 * Sends a request as one block of text and turns the reply into a body or an error text. Both
 * public calls go through the same exchange and differ in how they word a refused status line. The
 * request is written whole before reading starts, then a single buffered reader takes status line,
 * headers and body in that order. The first step that fails ends the exchange with its own text.
 */
#include "device/bridge_http.hpp"

#include "device/device.hpp"
#include "text/text.hpp"
#include "platform/text_codec.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

enum class Variant { Request, Body };

tl::expected<std::string, std::string> exchange(ReadWrite& stream, std::string_view method, std::string_view path,
                                                std::string_view host, Variant variant) {
  std::string request;
  // The fixed text takes 41 bytes, so 64 leaves 23 for the method.
  request.reserve(64 + path.size() + host.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nConnection: close\r\n\r\n");
  if (auto sent = stream.write_all(request); !sent) return tl::unexpected(sent.error());

  platform::BufferedReader reader(stream, 8192);
  auto status = reader.read_line();
  if (!status) return tl::unexpected(status.error());
  if (status->size() < 10 || status->compare(0, 10, "HTTP/1.1 2") != 0) {
    std::string line = text::trim_unicode(*status);
    return tl::unexpected(variant == Variant::Request ? "ViridaZariru: " + line : line);
  }

  // Stays 0 when no Content-Length comes, which gives an empty body. Each such header overwrites
  // it, so of 9 and then 3 the 3 counts.
  std::uint64_t length = 0;
  for (;;) {
    auto line = reader.read_line();
    if (!line) return tl::unexpected(line.error());
    std::string lower = platform::ascii_lower(*line);
    if (lower.size() >= 15 && lower.compare(0, 15, "content-length:") == 0) {
      length = platform::parse_u64(text::trim_unicode(std::string_view(lower).substr(15))).value_or(0);
    } else if (text::trim_unicode(*line).empty()) {
      // An end of stream reads as an empty line too, so headers cut off there still end the loop.
      break;
    }
  }

  auto body = reader.read_exact(length);
  if (!body) return tl::unexpected(body.error());
  if (auto bad = utf8_error_text(*body)) return tl::unexpected(*bad);
  return std::move(*body);
}

}  // namespace

tl::expected<std::string, std::string> do_request(ReadWrite& stream, std::string_view method, std::string_view path,
                                                  std::string_view host) {
  return exchange(stream, method, path, host, Variant::Request);
}

tl::expected<std::string, std::string> read_http_body(ReadWrite& stream, std::string_view path,
                                                      std::string_view host) {
  return exchange(stream, "GET", path, host, Variant::Body);
}

std::string wifi_host(std::string_view ip) { return std::string(ip) + ":" + std::to_string(kBridgePort); }

}  // namespace svt::device
