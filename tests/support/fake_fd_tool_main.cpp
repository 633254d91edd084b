// A stand-in for any tool the program starts (ffprobe, ffmpeg, fpcalc, xcrun, curl,
// xdg-open, afconvert, the Avahi tools), named by the path it is run through (a link to
// it): it writes down the descriptors it was started with, and what each points at, and
// exits with status 0. The record is one JSON line,
//   {"tool":"<name>","args":[...],"fds":{"0":"/dev/null","1":"pipe:[..]",...}}
// appended to the file SVT_FAKE_FD_LOG names, or printed on standard output when unset.
// The descriptor that reads the listing is not in it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  using Json = nlohmann::ordered_json;
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Json fds = Json::object();
  // Listed before anything else is opened: the directory's own descriptor is left out.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      fds[e->d_name] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
    }
    ::closedir(dir);
  }
  const std::string line = Json{{"tool", name}, {"args", args}, {"fds", fds}}.dump() + "\n";
  const char* log = std::getenv("SVT_FAKE_FD_LOG");
  if (log == nullptr || *log == '\0') {
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return whole ? 0 : 1;
}
