// dns-sd for Linux: the two Bonjour lookups the program makes, answered through Avahi's
// command-line tools and printed the way Bonjour's own dns-sd prints them.
//
//   dns-sd -L <instance> <type> <domain>   avahi-browse -r -p -d <domain> <type>; each
//       resolved instance of that name prints "<time>  <instance>.<type>.<domain> can be
//       reached at <host>.:<port> (interface <if>)" and then " TXTRecord <key=value ...>".
//       Runs until killed, as the real lookup does.
//   dns-sd -G v4 <host>                    avahi-resolve -4 -n <host>; each answer prints
//       "<time>  Add  2  <if>  <host>  <address>  120". Ends when the resolver ends.
//
// The Avahi tools are SVT_AVAHI_BROWSE and SVT_AVAHI_RESOLVE when set, else found on PATH.
// mDNS is multicast, so with SVT_LOOPBACK_ONLY=1 the real tools are never started: only
// stand-ins named by those variables are. The Avahi child is started as the program
// starts its own children: it holds only its standard streams (its errors go to
// /dev/null) and dies with this program.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

std::string now_text() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// Avahi's parsable output writes unusual characters of names as \DDD (decimal).
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// '"ip=1.2.3.4" "v=2"' -> 'ip=1.2.3.4 v=2'
std::string txt_words(const std::string& txt) {
  std::string out;
  bool quoted = false;
  for (char c : txt) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c == ' ') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const char* tool(const char* variable, const char* name) {
  const char* set = std::getenv(variable);
  if (set != nullptr && *set != '\0') return set;
  const char* guard = std::getenv("SVT_LOOPBACK_ONLY");
  if (guard != nullptr && std::strcmp(guard, "1") == 0) {
    std::fprintf(stderr, "dns-sd: SVT_LOOPBACK_ONLY=1: multicast DNS is not loopback; %s not started\n", name);
    std::exit(1);
  }
  return name;
}

using svt::platform::StreamingChild;

// Starts the tool with its output read here. One that cannot start is named on standard
// error and reads as a tool that printed nothing.
std::optional<StreamingChild> start(const std::vector<std::string>& args) {
  svt::platform::ProcessSpec spec{args.front(), std::vector<std::string>(args.begin() + 1, args.end())};
  auto child = StreamingChild::start(spec);
  if (!child) {
    std::fprintf(stderr, "dns-sd: cannot start %s: %s\n", args.front().c_str(), child.error().c_str());
    return std::nullopt;
  }
  return std::move(*child);
}

// The tool's output, line by line.
class Lines {
 public:
  explicit Lines(std::optional<StreamingChild>& child) : child_(child) {}
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      for (; at_ < got_; ++at_) {
        if (buf_[at_] == '\n') {
          ++at_;
          return true;
        }
        line.push_back(buf_[at_]);
      }
      long n = child_ ? child_->read(buf_, sizeof buf_) : 0;
      if (n <= 0) return !line.empty();
      at_ = 0;
      got_ = static_cast<std::size_t>(n);
    }
  }

 private:
  std::optional<StreamingChild>& child_;
  char buf_[8192];
  std::size_t at_ = 0, got_ = 0;
};

int lookup(const std::string& instance, const std::string& type, std::string domain) {
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::printf("Lookup %s.%s.%s\n", instance.c_str(), type.c_str(), domain.c_str());
  std::fflush(stdout);
  auto child = start({tool("SVT_AVAHI_BROWSE", "avahi-browse"), "-r", "-p", "-d", domain, type});
  Lines lines(child);
  std::string line;
  while (lines.next(line)) {
    auto f = split(line, ';');
    // =;interface;protocol;name;type;domain;host;address;port;txt
    if (f.size() < 10 || f[0] != "=" || unescape(f[3]) != instance) continue;
    std::printf("%s  %s.%s.%s. can be reached at %s.:%s (interface %s)\n", now_text().c_str(), instance.c_str(),
                type.c_str(), domain.c_str(), unescape(f[6]).c_str(), f[8].c_str(), f[1].c_str());
    std::printf(" TXTRecord %s\n", txt_words(f[9]).c_str());
    std::fflush(stdout);
  }
  if (child) child->wait();
  // The real lookup never ends by itself; wait to be killed.
  for (;;) ::pause();
}

int resolve(std::string host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::printf("Timestamp     A/R  Flags         IF  Hostname                  Address                                      TTL\n");
  std::fflush(stdout);
  auto child = start({tool("SVT_AVAHI_RESOLVE", "avahi-resolve"), "-4", "-n", name});
  Lines lines(child);
  std::string line;
  while (lines.next(line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::printf("%s  Add  2  0  %s  %s  120\n", now_text().c_str(), host.c_str(), line.substr(tab + 1).c_str());
    std::fflush(stdout);
  }
  if (child) child->wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "-L") return lookup(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "-G" && args[1] == "v4") return resolve(args[2]);
  std::fprintf(stderr, "usage: dns-sd -L <instance> <type> <domain> | dns-sd -G v4 <host>\n");
  return 1;
}
