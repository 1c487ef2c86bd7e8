/*
 * Starts a painting program as a child process and talks to it in lines of text over two pipes.
 * Both factories go through spawnChild(); start() then waits for the "ready" line, while
 * openGtkWindow() leaves the waiting to waitShown(). paint() writes a command and reads until the
 * answer with its number arrives. Replies pass through readLine(), which keeps unfinished text in
 * buffered_ between calls, and the times they carry end up in committed_.
 */
#include "support/wayland/WaylandPainter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/ChildEnvironment.h"

namespace mirava::test {

namespace {
// Bounds each poll in readLine(), so the time starts anew whenever bytes arrive.
constexpr int kLineLimitMs = 60000;
}

std::unique_ptr<WaylandPainter> WaylandPainter::spawnChild(const std::vector<std::string>& environment,
                                                           std::vector<std::string> args, std::string* why) {
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made at 0 and 1. If it inherited the write end
  // of its own input, closing toChild_ would never reach it as end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  std::unique_ptr<WaylandPainter> p(new WaylandPainter());
  // envp and argv hold pointers into envStrings and args, so both must stay unchanged until the
  // spawn call returns.
  std::vector<std::string> envStrings = childEnvironment(environment);
  std::vector<char*> envp, argv;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!std::getenv("MIRAVA_TEST_DEBUG")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // On failure the pid's content is unspecified, so it is reset to keep the destructor from
  // signalling it.
  if (posix_spawnp(&p->pid_, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) p->pid_ = -1;
  // The child's pipe ends are closed next. With out[1] still open in this process, a child that
  // died would not show as end of file in readLine().
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the pid is checked, so that the destructor closes both ends on the failing
  // return as well.
  p->toChild_ = in[1];
  p->fromChild_ = out[0];
  if (p->pid_ <= 0) {
    if (why) *why = args.at(0) + " did not start";
    return nullptr;
  }
  return p;
}

std::unique_ptr<WaylandPainter> WaylandPainter::start(const std::vector<std::string>& environment,
                                                      const std::string& connector, std::string* why) {
  auto p = spawnChild(environment, {MIRAVA_WAYLAND_PAINTER, connector}, why);
  if (!p) return nullptr;
  const std::string line = p->readLine();
  // An empty line, from a timeout or a child that exited, matches nothing and takes the same
  // failing path.
  if (std::sscanf(line.c_str(), "ready %d %d", &p->width_, &p->height_) != 2) {
    if (why) *why = "the painter did not get fullscreen on " + connector;
    return nullptr;
  }
  return p;
}

std::unique_ptr<WaylandPainter> WaylandPainter::openGtkWindow(const std::vector<std::string>& environment,
                                                              const std::string& connector, const std::string& left,
                                                              const std::string& right, std::string* why) {
  auto p = spawnChild(environment, {"/usr/bin/python3", MIRAVA_GTK_WINDOW, connector, left, right}, why);
  if (p) p->drawsOnce_ = true;
  return p;
}

bool WaylandPainter::waitShown(std::string* why) {
  const std::string line = readLine();
  long long shown = 0;
  if (std::sscanf(line.c_str(), "shown %lld", &shown) != 1) {
    if (why) *why = "the GTK window did not open" + (line.empty() ? std::string() : ": " + line);
    return false;
  }
  // The child sends nanoseconds of the monotonic clock: "shown 5000000000" becomes five seconds
  // after the steady clock's epoch.
  committed_ = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(shown));
  return true;
}

// Closing the pipes comes first, as the painter quits at the end of its input; SIGTERM covers a
// child that does not, and waitpid() leaves no zombie.
WaylandPainter::~WaylandPainter() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string WaylandPainter::readLine() {
  for (;;) {
    // One read may bring several lines or part of one: "ready 800 600\npain" returns the first
    // line and keeps "pain" for the next call.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd wait{fromChild_, POLLIN, 0};
    if (::poll(&wait, 1, kLineLimitMs) <= 0) return {};
    char buffer[512];
    const ssize_t got = ::read(fromChild_, buffer, sizeof buffer);
    if (got <= 0) return {};
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool WaylandPainter::paint(const std::string& command) {
  if (drawsOnce_) return false;
  const std::string line = command + "\n";
  // A partial write counts as failure, since the painter acts only on whole lines.
  if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  // The painter numbers its commands from 1, and this count runs alongside. The trailing space
  // keeps "painted 1 " from matching "painted 10 ".
  const std::string expected = "painted " + std::to_string(++commands_) + " ";
  for (std::string got = readLine(); !got.empty(); got = readLine()) {
    // Skips other lines, such as the late answer to an earlier command that had timed out.
    if (got.compare(0, expected.size(), expected) != 0) continue;
    committed_ = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(std::strtoll(got.c_str() + expected.size(), nullptr, 10)));
    return true;
  }
  return false;
}

}  // namespace mirava::test
