#pragma once
// Media enrichment's commands: the six TheAudioDB lookups (async: each waits for its
// curl child on the worker that runs it) and the MusicBrainz sign-in, `mb_oauth_open`
// and `mb_oauth_refresh` (sync, on the command thread).
#include "shell/module.hpp"

namespace svt::media {

void register_enrichment(shell::Registry& registry);

}  // namespace svt::media
