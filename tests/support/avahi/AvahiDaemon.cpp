/*
 * Runs dbus-daemon and avahi-daemon as child processes and looks at what is published through
 * avahi-browse. The constructor puts the bus address into the environment, which the children
 * inherit; startBus must then succeed before startAvahi, since the daemon connects to that bus as
 * it starts. Both start methods poll until their child is usable and return false after a limit.
 * The wait methods run browse again and again until the list suits them, and the destructor stops
 * the daemon before its bus.
 */
#include "support/avahi/AvahiDaemon.h"

#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace mirava::test {

namespace {

using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
}

// A file that cannot be opened reads as an empty string, so a log may be polled or reported before
// a child has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv with its output appended to `log`; the child's pid.
// Everything is prepared before fork: the child of a threaded process may
// only make async-signal-safe calls.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Close-on-exec applies to this descriptor only: the copies dup2 makes at 1 and 2 lose the flag
  // and stay open in the program.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid != 0) {
    if (out >= 0) ::close(out);
    return pid;
  }
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Sends SIGTERM, then polls up to 300 times 10 ms apart, about 3 s, before it turns to SIGKILL.
// The child is reaped either way and pid becomes -1, so a second call returns at once instead of
// signalling a reused process id.
void terminate(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool running(pid_t pid) { return pid > 0 && !hasEnded(pid); }

bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls every 20 ms. The predicate is asked once more after the limit, so a condition that came
// true during the last sleep still counts. The limit is checked only between calls, so a slow
// predicate can overrun it.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool commandWorks(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One field of avahi-browse's parsable output, with its \DDD escapes decoded.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and three decimal digits: \032 becomes byte 32, a space, and i
    // skips the digits. A backslash before anything but a digit is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3)));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The quoted strings of a TXT field: "a=1" "b=2".
std::vector<std::string> txtStrings(const std::string& field) {
  std::vector<std::string> out;
  std::string current;
  bool inside = false;
  for (char c : field) {
    if (c == '"') {
      // A closing quote stores the string, even an empty one; an opening quote only starts afresh.
      // The spaces between strings are dropped.
      if (inside) out.push_back(current);
      current.clear();
      inside = !inside;
    } else if (inside) {
      current += c;
    }
  }
  return out;
}

// libdbus reads the system bus address once per process, so every bus this
// process starts listens on the same socket path.
const std::string& busSocketPath() {
  static TempDir dir;
  static const std::string path = dir.file("system_bus_socket");
  return path;
}

}  // namespace

std::optional<std::string> BrowsedService::txtValue(const std::string& key) const {
  for (const auto& entry : txt) {
    // The equals sign is part of the prefix, so key "a" does not match the entry "ab=1".
    if (entry.rfind(key + "=", 0) == 0) return entry.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::string AvahiDaemon::missingRequirement() {
  for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-browse", "unshare", "ip"}) {
    if (!commandWorks(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  // Having the tool is not enough: the kernel may refuse new namespaces to this user.
  if (!commandWorks("unshare --net --mount true")) return "cannot create a private network namespace";
  return {};
}

AvahiDaemon::AvahiDaemon() {
  busAddress_ = "unix:path=" + busSocketPath();
  busEnv_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str());
}

AvahiDaemon::~AvahiDaemon() {
  stopAvahi();
  terminate(bus_);
  ::unlink(busSocketPath().c_str());
  busEnv_.reset();
}

bool AvahiDaemon::startBus() {
  writeFile(dir_.file("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + busSocketPath() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
  ::unlink(busSocketPath().c_str());
  // --nofork keeps the bus as the direct child, so bus_ is the process to signal and reap.
  bus_ = spawn({"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"}, dir_.file("bus.log"));
  return waitUntil([&] { return running(bus_) && canConnect(busSocketPath()); }, 5000ms);
}

bool AvahiDaemon::startAvahi() {
  writeFile(dir_.file("avahi.conf"), R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)");
  std::string log = dir_.file("avahi.log");
  // The mount and link changes act only inside the namespaces unshare made. unshare, sh and
  // avahi-daemon replace one another by exec, so avahi_ stays the pid of the daemon itself.
  std::string script =
      "mount -t tmpfs none /run && mkdir -p /run/avahi-daemon && ip link set lo up && ip link set lo multicast on && "
      "exec avahi-daemon -f '" + dir_.file("avahi.conf") + "' --no-drop-root --no-chroot --no-rlimits --no-proc-title";
  avahi_ = spawn({"unshare", "--net", "--mount", "sh", "-c", script}, log);
  return waitUntil([&] { return running(avahi_) && readFile(log).find("Server startup complete") != std::string::npos; },
                   10000ms);
}

void AvahiDaemon::stopAvahi() { terminate(avahi_); }

std::string AvahiDaemon::logs() const {
  return "bus:\n" + readFile(dir_.file("bus.log")) + "avahi-daemon:\n" + readFile(dir_.file("avahi.log"));
}

std::vector<BrowsedService> AvahiDaemon::browse(const std::string& type) const {
  std::vector<BrowsedService> services;
  // avahi-browse runs outside the daemon's network namespace but reaches it over the bus, whose
  // address it inherits.
  FILE* pipe = ::popen(("timeout 5 avahi-browse -rpt '" + type + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return services;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("=;", 0) != 0) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Cuts off the first nine fields at their semicolons and leaves start just past the ninth,
    // where the TXT strings begin; these may hold semicolons themselves and so are not split.
    for (int i = 0; i < 9; ++i) {
      std::size_t end = text.find(';', start);
      fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (fields.size() < 9) continue;
    BrowsedService service;
    service.interface = fields[1];
    service.protocol = fields[2];
    service.name = unescape(fields[3]);
    service.type = fields[4];
    service.host = fields[6];
    service.address = fields[7];
    service.port = std::atoi(fields[8].c_str());
    service.txt = txtStrings(text.substr(start));
    services.push_back(service);
  }
  ::pclose(pipe);
  return services;
}

std::optional<BrowsedService> AvahiDaemon::waitFor(const std::string& type, const std::string& name,
                                                   const std::function<bool(const BrowsedService&)>& accept) const {
  std::optional<BrowsedService> found;
  waitUntil(
      [&] {
        for (const auto& service : browse(type)) {
          if (service.name == name && (!accept || accept(service))) {
            found = service;
            return true;
          }
        }
        return false;
      },
      15000ms);
  return found;
}

bool AvahiDaemon::waitGone(const std::string& type, const std::string& name) const {
  return waitUntil(
      [&] {
        for (const auto& service : browse(type)) {
          if (service.name == name) return false;
        }
        return true;
      },
      15000ms);
}

}  // namespace mirava::test
