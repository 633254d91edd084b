#pragma once
// How a subsystem plugs into the program: each subsystem has one registration function
// that adds its commands to the table, its actions to the set-up step and its shared
// state. The program lists the registrations it is built with (app/modules.cpp); a
// subsystem that is not listed has no commands ("Command {} not found").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/router.hpp"

namespace svt::shell {

// The set-up step's places for the subsystems' actions, in the order they run.
struct SetupActions {
  std::function<void()> start_stream_server;
  // Runs on a thread of its own; its answer is dropped.
  std::function<void(App&)> install_bundled_fpcalc;
  std::function<tl::expected<void, std::string>(const std::filesystem::path& app_data_dir)> init_db;
  std::function<tl::expected<std::uint64_t, std::string>()> recover_interrupted_jobs;
  // Run at the end of the program, after the host's loop has ended and the set-up step has
  // returned: folds the database's log into its file (the database stays open).
  std::function<void()> checkpoint_db;
};

// The settings store as the shell reaches it (filled in by the store).
struct SettingsAccess {
  std::function<tl::expected<std::optional<std::string>, std::string>(const std::string& key)> get;
  std::function<tl::expected<void, std::string>(const std::string& key, const std::string& value)> set;
};

struct Registry {
  CommandTable commands;
  SetupActions setup;
  SettingsAccess settings;
  // Shared state registered at start-up (the start function's step 3).
  std::vector<std::function<void(App&)>> shared_state;
};

using Module = void (*)(Registry&);

// The shell's own commands and helpers.
void register_shell(Registry& registry);

// The settings store as registered; without a store every call answers its
// "not initialised" error.
const SettingsAccess& settings();
void install_settings(SettingsAccess access);

}  // namespace svt::shell
