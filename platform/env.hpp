#pragma once
// The process environment, read and written in one place.
#include <optional>
#include <string>

namespace svt::platform {

// The variable's value, or nullopt when it is unset or set to the empty text (which every
// setting of ours treats as unset).
std::optional<std::string> env_text(const char* name);

// The variable's value as it is, empty kept apart from unset (an empty PATH searches nothing).
std::optional<std::string> env_value(const char* name);

// Sets the variable to `value` unless it is set already (a user's own choice is kept).
// Only while the process has a single thread: other threads may be reading it.
void env_default(const char* name, const char* value);

}  // namespace svt::platform
