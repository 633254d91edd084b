#pragma once
// Start-up: the start function and the set-up step.
//
// `run` builds the table from the modules, registers the shared state, builds the
// application context on a thread of its own with an 8 MiB stack, and hands the calling
// thread to the host until the application ends. Commands run on one serial command
// thread (the commands' "main thread"), which first runs the set-up step once the host
// is ready; no command is handled before the set-up step has returned. When the host's
// run ends (every host by the same rule, see run.cpp), the work under way is waited for,
// up to 10 s in all; then no call is taken any more, the database's log is checkpointed
// into its file, and the process ends (without exit's destructors when work is still
// under way; the private temporary folder is removed either way).
#include <functional>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/host.hpp"
#include "shell/module.hpp"

namespace svt::shell {

struct RunOptions {
  std::vector<Module> modules;
  std::function<platform::AppContext()> build_context;
};

// Answers the process's exit status: 0 when the application ended normally, 101 when the
// shell could not run (the context thread and context failures end the process at once).
int run(platform::Host& host, const RunOptions& options);

// The script that turns the web view's own context menu off, run once in "main".
inline constexpr const char* kContextMenuScript =
    "document.addEventListener('contextmenu',function(e){e.preventDefault();e.stopPropagation();},true);";

// The set-up step (exposed for tests of its order).
void setup_step(App& app, const Registry& registry);

}  // namespace svt::shell
