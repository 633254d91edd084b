#include "shell/open_directory.hpp"

#include <filesystem>

#include "platform/dirs.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace svt::shell {

tl::expected<void, std::string> open_directory(const std::string& path) {
  std::error_code ec;
  if (platform::has_nul(path) || !fs::is_directory(fs::status(path, ec))) {
    return tl::unexpected(std::string("La carpeta de salida ya no existe"));
  }
  // xdg-open takes a URI or a path; an absolute path cannot be mistaken for either
  // an option or a scheme.
  platform::ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {fs::absolute(path, ec).string()};
  spec.inherit_output = true;
  auto ran = platform::run_process(spec);
  if (!ran) return tl::unexpected(ran.error());
  if (!ran->success()) return tl::unexpected(std::string("No se pudo abrir la carpeta"));
  return {};
}

}  // namespace svt::shell
