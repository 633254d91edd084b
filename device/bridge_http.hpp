#pragma once
// One HTTP/1.1 exchange with the phone app's server: a request without a body on a
// connection of its own (a usbmuxd tunnel or a TCP connection to <ip>:7832) and its
// reply read by a small client (status line, Content-Length, the body as UTF-8). The
// caller opens the connection, sets its time-outs and closes it afterwards.
// Blocking; safe from any thread (each call owns its connection).
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "device/usbmux.hpp"

namespace svt::device {

// The reply body of a 2xx answer, or an error text; a status line that is not accepted
// fails with "ViridaZariru: {}" and the trimmed line.
tl::expected<std::string, std::string> do_request(ReadWrite& stream, std::string_view method, std::string_view path,
                                                  std::string_view host);
// The same for "GET"; a status line that is not accepted fails with the trimmed line alone.
tl::expected<std::string, std::string> read_http_body(ReadWrite& stream, std::string_view path,
                                                      std::string_view host);

// The host of a request: "localhost:7832" on a tunnel, "{ip}:7832" over Wi-Fi.
inline constexpr std::string_view kTunnelHost = "localhost:7832";
std::string wifi_host(std::string_view ip);

}  // namespace svt::device
