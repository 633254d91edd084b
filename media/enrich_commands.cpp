// Media enrichment's commands.
#include "media/audiodb.hpp"
#include "media/enrich.hpp"
#include "media/mb_oauth.hpp"

namespace svt::media {

void register_enrichment(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;
  for (const AudioDbCommand& command : audiodb_commands()) {
    // The lookup runs on this task's worker, not on the blocking pool: the worker pool
    // grows on demand, so a slow lookup holds only its own thread.
    t.add_async(command.name, [&command](shell::CommandCall& c) -> shell::Answer {
      auto value = c.text(command.argument);
      return audiodb_lookup(command, value);
    });
  }
  t.add_sync("mb_oauth_open", [](shell::CommandCall& c) -> shell::Answer { return shell::answer(mb_oauth_open(c.app())); });
  t.add_sync("mb_oauth_refresh", [](shell::CommandCall& c) -> shell::Answer {
    auto token = c.text("refreshToken");
    return shell::answer(mb_oauth_refresh(token));
  });
}

}  // namespace svt::media
