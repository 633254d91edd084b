#pragma once
// The text of an input/output failure: the system's description of the error number
// followed by " (os error N)", or the failure's own message when it carries no number;
// and the whole-file read that answers it.
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace svt {

std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

// The whole file's bytes, or the text of the failure to open or read it (a folder gives
// "Is a directory (os error 21)"). `room_after` bytes of spare capacity follow the text
// (a JSON text is then read where it lies).
tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                       std::size_t room_after = 0);

}  // namespace svt
