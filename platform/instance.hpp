#pragma once
// One program per application-data folder. The first program takes an exclusive lock on a
// file in the folder and keeps it for its life (the system drops it however the program
// ends); a second one finds it held and leaves everything as it is. The desktop window
// that holds the lock also listens for a second window's request to come to the front.
// Safe from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace svt::platform {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Creates the folder when missing. Nullopt when another program holds it; an error is a
  // lock file that cannot be opened or locked for another reason than being held (a folder
  // in its place, another user's file, a read-only file system, one without locks).
  static tl::expected<std::optional<InstanceLock>, std::string> take(const std::filesystem::path& data_dir);

  // Whether the folder has room for the store's first writes: its log and a few pages. The
  // error is the system's text ("No space left on device (os error 28)").
  tl::expected<void, std::string> check_room() const;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The name of the lock file inside the application-data folder.
inline constexpr const char* kInstanceLockFile = "sorvanta.lock";

// The running window's door, by folder: an abstract local socket, so that nothing is left
// behind in the folder. `listen_for_second_window` calls `present` (on its own thread) for
// every second window that knocks, and answers it when `present` says the window comes to
// the front; `ask_running_window` knocks and tells whether the running window answered.
void listen_for_second_window(const std::filesystem::path& data_dir, std::function<bool()> present);
bool ask_running_window(const std::filesystem::path& data_dir);

}  // namespace svt::platform
