#pragma once
// Benchmarks say which build they measure: only a release build's figures count.
#include <cstdio>

namespace svt::bench {

inline void print_build_kind(const char* what) {
#ifdef NDEBUG
  std::printf("%s: release build\n", what);
#else
  std::printf("%s: DEBUG build (figures are not representative; run on build/release)\n", what);
#endif
}

}  // namespace svt::bench
