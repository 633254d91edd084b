#pragma once
// Bytes for tests: content of a fixed seed that mixes what compresses well and what does
// not, and a digest to pin bytes by.
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace svt::test {

// Runs of list-like text, of noise, of zeros and of repeats reaching up to 64 KiB back
// (past deflate's window as well as within it), the same for the same size and seed.
inline std::string mixed_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    const std::size_t run = 100 + gen() % 20000;
    switch (gen() % 4) {
      case 0:
        for (std::size_t end = s.size() + run; s.size() < end;)
          s += "{\"id\":\"track_" + std::to_string(gen() % 100000) + "\",\"title\":\"Song " + std::to_string(gen() % 997) +
               "\"},\n";
        break;
      case 1:
        for (std::size_t i = 0; i < run; ++i) s.push_back(static_cast<char>(gen() & 0xff));
        break;
      case 2:
        s.append(run, '\0');
        break;
      default:
        if (s.empty()) break;
        const std::size_t back = 1 + gen() % std::min<std::size_t>(s.size(), 65536);
        const std::size_t from = s.size() - back;
        for (std::size_t i = 0; i < run; ++i) s.push_back(s[from + i % back]);
        break;
    }
  }
  s.resize(n);
  return s;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace svt::test
