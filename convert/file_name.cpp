/*
 * Turns arbitrary text into file names. Cleaning limits a component to 120 characters, which can
 * still take 480 bytes in UTF-8, so joining a stem to its suffix applies a separate limit in
 * bytes. Both cut between characters, never inside one.
 */
#include "convert/file_name.hpp"

#include "text/text.hpp"
#include "platform/text_codec.hpp"
#include "platform/utf8.hpp"

namespace svt::convert {
namespace {

bool is_replaced_ascii(unsigned char c) {
  return platform::refused_in_file_names(static_cast<char>(c)) || c < 0x20 || c == 0x7F;
}

}  // namespace

std::string sanitize_file_component(std::string_view input) {
  // Texts from tags may hold invalid bytes: they read as U+FFFD, never as part of a name.
  std::string lossy;
  if (!is_valid_utf8(input)) {
    lossy = utf8_lossy(input);
    input = lossy;
  }
  std::string mapped;
  mapped.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    auto c = static_cast<unsigned char>(input[i]);
    int n = utf8_sequence_at(input, i);
    if (n == 1) {
      mapped.push_back(is_replaced_ascii(c) ? '_' : static_cast<char>(c));
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(input[i + 1]) <= 0x9F) {
      mapped.push_back('_');  // U+0080..U+009F
    } else {
      mapped.append(input.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }

  // Trimming comes first, then dots and spaces are dropped in any mix: "a. ." becomes "a", and
  // "..." leaves nothing, giving the fallback.
  std::string text = text::trim_unicode(mapped);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return "Sin título";

  std::size_t scalars = 0, end = 0;
  while (end < text.size() && scalars < 120) {
    end += static_cast<std::size_t>(utf8_sequence_at(text, end));
    ++scalars;
  }
  text.resize(end);
  return text;
}

std::string fit_name(std::string_view stem, std::string_view suffix) {
  // A suffix that fills the limit alone would leave no room or wrap the subtraction below, so the
  // parts are joined uncut.
  if (stem.size() + suffix.size() <= max_name_bytes || suffix.size() >= max_name_bytes) {
    return std::string(stem) + std::string(suffix);
  }
  std::size_t room = max_name_bytes - suffix.size();
  std::size_t end = 0;
  while (end < stem.size()) {
    int n = utf8_sequence_at(stem, end);
    // Invalid bytes give a negative length; its size still moves the scan forward.
    std::size_t len = n < 0 ? static_cast<std::size_t>(-n) : static_cast<std::size_t>(n);
    // With room for 5 bytes, "ééé" keeps two letters, 4 bytes.
    if (end + len > room) break;
    end += len;
  }
  return std::string(stem.substr(0, end)) + std::string(suffix);
}

}  // namespace svt::convert
