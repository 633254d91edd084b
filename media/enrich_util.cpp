#include "media/enrich_util.hpp"

#include <cstdlib>

#include "platform/net.hpp"

namespace svt::media::enrich {
namespace {

std::string setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

std::string percent_encode(std::string_view text, const char* digits) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string audiodb_base_url() { return setting("SVT_AUDIODB_BASE_URL", "https://www.theaudiodb.com"); }
std::string audiodb_api_key() { return setting("SVT_AUDIODB_API_KEY", "2"); }
std::string mb_oauth_base_url() { return setting("SVT_MB_OAUTH_BASE_URL", "https://musicbrainz.org"); }


std::string percent_encode_upper(std::string_view text) { return percent_encode(text, "0123456789ABCDEF"); }
std::string percent_encode_lower(std::string_view text) { return percent_encode(text, "0123456789abcdef"); }

tl::expected<platform::ProcessResult, std::string> run_curl(const std::string& url, std::vector<std::string> args,
                                                           std::optional<std::string> input) {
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
