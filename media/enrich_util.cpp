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

// The length of the valid sequence starting at i, or the length of its maximal invalid
// prefix as a negative number.
long sequence_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -static_cast<long>(k);
    auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -static_cast<long>(k);
  }
  return static_cast<long>(len);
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    long n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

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

}  // namespace svt::media::enrich
