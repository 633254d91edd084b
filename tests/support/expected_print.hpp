#pragma once
// Readable test failures for values and error texts (tl::expected).
#include <ostream>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

namespace tl {

template <class T>
void PrintTo(const expected<T, std::string>& value, std::ostream* os) {
  if (!value) *os << "error \"" << value.error() << "\"";
  else if constexpr (std::is_void_v<T>) *os << "success";
  else *os << "value \"" << *value << "\"";
}

template <class E>
void PrintTo(const unexpected<E>& value, std::ostream* os) {
  *os << "error \"" << value.value() << "\"";
}

}  // namespace tl
