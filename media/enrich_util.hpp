#pragma once
// What the TheAudioDB lookups and the MusicBrainz sign-in share: the service addresses
// (settings with built-in defaults, an environment variable winning when set), the
// text rules (lossy and strict UTF-8) and the curl child runner
// behind the loopback safety net. Safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace svt::media::enrich {

// TheAudioDB's HTTPS origin (SVT_AUDIODB_BASE_URL) and its one-character key
// (SVT_AUDIODB_API_KEY); the MusicBrainz OAuth server's base (SVT_MB_OAUTH_BASE_URL).
// Read at each call.
std::string audiodb_base_url();
std::string audiodb_api_key();
std::string mb_oauth_base_url();

// Runs curl (found on PATH) with these arguments, `input` on its standard input when
// given. The URL is checked by the loopback safety net first; a refused URL is an
// error like a curl that cannot be started. Proxy variables are kept from the child
// under the net, since curl would send the request to the proxy instead.
tl::expected<platform::ProcessResult, std::string> run_curl(const std::string& url, std::vector<std::string> args,
                                                           std::optional<std::string> input = std::nullopt);

// curl's configuration text that names `url` (`url = "..."`, quoted and escaped), for
// `--config -` on its standard input: an address holding a secret stays out of the
// process list, and curl sends the same request as with the address as an argument.
std::string curl_config_url(std::string_view url);

}  // namespace svt::media::enrich
