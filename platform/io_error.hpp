#pragma once
// The text of an input/output failure: the system's description of the error number
// followed by " (os error N)", or the failure's own message when it carries no number.
#include <string>
#include <system_error>

namespace svt {

std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

}  // namespace svt
