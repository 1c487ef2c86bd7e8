/*
 * Runs a private headless sway for a test. start() makes a folder under /tmp, writes the
 * configuration there, spawns sway and polls its runtime folder until both sockets exist and
 * swaymsg gets a version. The socket paths found on the way are what environment() hands to
 * clients, and capture(), swaymsg() and version() all go through that environment. The destructor
 * ends sway and then deletes the folder, and a start() that fails midway cleans up through it too.
 */
#include "support/wayland/SwaySession.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"

namespace mirava::test {

namespace {

constexpr const char* kUser = "mirava-sway";
constexpr auto kStartLimit = std::chrono::seconds(60);

// The test user's ids; made once when missing.
bool testUser(uid_t& uid, gid_t& gid) {
  // getpwnam() returns a pointer into storage that later calls may overwrite, so the ids are
  // copied out and the pointer is not kept.
  passwd* found = ::getpwnam(kUser);
  if (!found) {
    const std::string add = std::string("useradd --system --no-create-home --home-dir /nonexistent "
                                        "--shell /usr/sbin/nologin ") + kUser + " >/dev/null 2>&1";
    // A failed useradd counts only if the user is still missing, since another test process may
    // have added it after the first lookup.
    if (std::system(add.c_str()) != 0 && !::getpwnam(kUser)) return false;
    found = ::getpwnam(kUser);
  }
  if (!found) return false;
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> SwaySession::unprivileged(std::vector<std::string> command,
                                                                   const std::vector<std::string>& folders) {
  // Without root there is no user to change to, so the command comes back unchanged and the
  // folders keep their owner.
  if (::geteuid() != 0) return command;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!testUser(uid, gid)) return std::nullopt;
  for (const auto& folder : folders)
    if (::chown(folder.c_str(), uid, gid) != 0) return std::nullopt;
  // A change of user clears the parent-death signal that spawn() set: setpriv sets it again after.
  command.insert(command.begin(), {"setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(gid),
                                   "--clear-groups", "--pdeathsig", "KILL"});
  // As root, {"sway", "--config", c} has become setpriv with its options, followed by sway
  // --config c.
  return command;
}

std::unique_ptr<SwaySession> SwaySession::start(const Options& options, std::string* why) {
  auto fail = [why](const std::string& text) -> std::unique_ptr<SwaySession> {
    if (why) *why = text;
    return nullptr;
  };
  if (std::system("command -v sway >/dev/null 2>&1") != 0) return fail("sway is not installed");
  std::unique_ptr<SwaySession> s(new SwaySession());
  // Under /tmp itself: the user must reach it, and $TMPDIR may be a folder of root's alone.
  char pattern[] = "/tmp/mirava-sway-XXXXXX";
  if (!::mkdtemp(pattern)) return fail("no folder for sway");
  // From here the destructor removes the folder on each failing return. mkdtemp() made it 0700;
  // 0711 lets the test user pass through to run and home without being able to list it.
  s->root_ = pattern;
  ::chmod(s->root_.c_str(), 0711);
  const std::string run = s->root_ + "/run", home = s->root_ + "/home", config = s->root_ + "/config";
  for (const auto& folder : {run, home}) ::mkdir(folder.c_str(), 0700);
  // sway refuses root: as root it runs as the test user, else as the user the tests run as.
  auto command = unprivileged({"sway", "--config", config}, {run, home});
  if (!command) return fail(std::string("the user ") + kUser + " could not be made to own sway's folders");
  // The clients' own runtime folder (the program under test keeps its files there).
  ::mkdir((s->root_ + "/client").c_str(), 0700);
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the caller's lines are appended.
  std::ofstream(config) << "for_window [title=\".*\"] floating enable\nxwayland disable\n"
                        << "output HEADLESS-1 mode " << options.width << "x" << options.height << " pos 0 0\n";
  for (const auto& line : options.config) std::ofstream(config, std::ios::app) << line << "\n";
  ::chmod(config.c_str(), 0644);
  // SWAYSOCK fixes the socket name that the loop below looks for. The empty display variables keep
  // sway from taking an outer session for its own.
  const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + run, "WLR_BACKENDS=headless",
                                        "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "WAYLAND_DISPLAY=",
                                        "DISPLAY=", "SWAYSOCK=" + run + "/sway-ipc.sock", "XDG_CONFIG_HOME=" + home};
  s->sway_ = spawn(*command, env);
  if (s->sway_ <= 0) return fail("sway did not start");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // With an error code, a folder that cannot be read gives an empty loop instead of an
    // exception.
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(run, failed)) {
      const std::string name = entry.path().filename().string();
      if (name == "sway-ipc.sock") s->ipc_ = entry.path().string();
      // The compositor keeps a lock file beside its socket: wayland-1 is taken, wayland-1.lock is
      // not.
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) s->wayland_ = entry.path().string();
    }
    // version() comes last because it runs swaymsg with the ipc_ found above. A socket file alone
    // does not show that sway answers yet.
    if (!s->ipc_.empty() && !s->wayland_.empty() && !s->version().empty()) return s;
    // If sway has already exited, this reaps it. The pid is then dropped so that the destructor
    // cannot signal an unrelated process that got the same number.
    if (::waitpid(s->sway_, nullptr, WNOHANG) == s->sway_) {
      s->sway_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("sway did not come up");
}

SwaySession::~SwaySession() {
  if (sway_ > 0) ::kill(sway_, SIGCONT);
  stop(sway_);
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// WAYLAND_DISPLAY is a full path, which libwayland uses as it stands, so clients can reach sway's
// socket while their XDG_RUNTIME_DIR is a different folder.
std::vector<std::string> SwaySession::environment() const {
  return {"WAYLAND_DISPLAY=" + wayland_,      "SWAYSOCK=" + ipc_,        "XDG_RUNTIME_DIR=" + root_ + "/client",
          "XDG_SESSION_TYPE=wayland",         "XDG_CURRENT_DESKTOP=sway", "QT_QPA_PLATFORM=wayland",
          "DISPLAY="};
}

std::string SwaySession::swaymsg(const std::string& arguments) const { return capture("swaymsg -r " + arguments); }

std::string SwaySession::version() const {
  // Parsing without exceptions turns empty or broken output into a value that is not an object, so
  // a sway that does not answer yields an empty version.
  auto json = nlohmann::json::parse(swaymsg("-t get_version"), nullptr, false);
  if (!json.is_object() || !json.contains("major") || !json.contains("minor")) return {};
  return std::to_string(json["major"].get<int>()) + "." + std::to_string(json["minor"].get<int>());
}

// Compares the parts as numbers: "1.10" gives 1 and 10 and passes, "1.7" fails. An empty version
// reads as 0 and 0, hence false.
bool SwaySession::canUnplug() const {
  const std::string v = version();
  const int major = std::atoi(v.c_str());
  const auto dot = v.find('.');
  const int minor = dot == std::string::npos ? 0 : std::atoi(v.c_str() + dot + 1);
  return major > 1 || (major == 1 && minor >= 8);
}

}  // namespace mirava::test
