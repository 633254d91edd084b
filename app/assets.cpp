/*
 * Finds files by exact path in the embedded table, decompresses them anew on each call, and
 * gathers from them what a host serves as the page.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

namespace svt::app {

std::optional<std::string> asset(std::string_view path) {
  for (const EmbeddedAsset* a = embedded_assets(); a->path != nullptr; ++a) {
    if (path != a->path) continue;
    std::string out(a->original_size, '\0');
    std::size_t size = out.size();
    // size goes in as the buffer's capacity and comes back as the bytes written, so output shorter
    // than the recorded size also yields none.
    if (BrotliDecoderDecompress(a->size, a->data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a->original_size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

platform::PageFiles page_files() {
  platform::PageFiles page;
  page.file = [](std::string_view path) {
    // "index.html" is looked up as "ui/index.html", so page requests can't name the "host/"
    // entries.
    auto file = asset(std::string("ui/") + std::string(path));
    if (!file && path == "favicon.ico") file = asset("icons/favicon.ico");
    return file;
  };
  page.host_script = asset("host/sorvanta-host.js").value_or("");
  page.icon_png = asset("icons/32x32.png");
  return page;
}

}  // namespace svt::app
