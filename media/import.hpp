#pragma once
// Media import: folder scans, file identity and tags, the fingerprint tool and files,
// the parallel batch import with its progress events, and cover art. The helpers other
// subsystems call live in media/identity.hpp (`sha256_file`, `read_audio_tags`) and
// media/covers.hpp (`try_extract_embedded_cover`).
#include "shell/module.hpp"

namespace svt::media {

// Adds the import commands and the start-up installation of the shipped fpcalc.
void register_media(shell::Registry& registry);

}  // namespace svt::media
