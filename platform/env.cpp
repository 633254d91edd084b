/*
 * Copies environment values into owned strings, so a later change to the variable does not reach a
 * value already handed out.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace svt::platform {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_value(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The final 0 forbids overwriting, so a variable set to the empty text also stays, though env_text
// reports it as unset.
void env_default(const char* name, const char* value) { setenv(name, value, 0); }

}  // namespace svt::platform
