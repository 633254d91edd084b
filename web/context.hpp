#pragma once
// The application context: the program's fixed description (identity, the main window,
// the asset scope), built once at start-up on the context-building thread.
#include "platform/app_context.hpp"

namespace svt::web {

platform::AppContext inner();

}  // namespace svt::web
