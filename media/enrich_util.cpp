/*
 * Supplies the service addresses, each with an environment override, and a single way to start
 * curl: the address is checked first, and a refusal returns before a process is described.
 * curl_config_url makes text that a caller can pass as run_curl's input.
 */
#include "media/enrich_util.hpp"

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/net.hpp"

namespace svt::media::enrich {
namespace {

std::string setting(const char* env, const char* fallback) { return platform::env_text(env).value_or(fallback); }

}  // namespace

std::string audiodb_base_url() { return setting("SVT_AUDIODB_BASE_URL", "https://www.theaudiodb.com"); }
std::string audiodb_api_key() { return setting("SVT_AUDIODB_API_KEY", "2"); }
std::string mb_oauth_base_url() { return setting("SVT_MB_OAUTH_BASE_URL", "https://musicbrainz.org"); }



tl::expected<platform::ProcessResult, std::string> run_curl(const std::string& url, std::vector<std::string> args,
                                                           std::optional<std::string> input) {
  // The url parameter serves this check alone. It is not added to the command, so the caller must
  // also put the same address in args or in input.
  if (auto allowed = platform::net::check_url(url); !allowed) return tl::unexpected(allowed.error());
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = std::move(args);
  spec.input = std::move(input);
  spec.env = platform::net::child_env_changes();
  return platform::run_process(spec);
}

std::string curl_config_url(std::string_view url) {
  std::string out = "url = \"";
  for (char c : url) {
    // Inside curl's double quotes a bare quote would end the value and a backslash starts an
    // escape, so both get a backslash: a"b becomes a\"b.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\v': out += "\\v"; break;
      default: out.push_back(c);
    }
  }
  out += "\"\n";
  return out;
}

}  // namespace svt::media::enrich
