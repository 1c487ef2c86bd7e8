/*
 * Runs several launches of the program against one another, mostly as separate SingleInstance
 * objects in one process, so the lock must also conflict between two objects of the same process.
 * claim() decides who is first, listen() lets the holder answer over a Unix socket, and
 * askToShow() sends a later launch's request and returns what the holder's callback did. The
 * fixture points the runtime and settings folders into a temporary folder, which must happen
 * before an instance is constructed. Tests that need a holder to die, or another user, fork a
 * child.
 */
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>
#include <thread>

#include "support/TempDir.h"

namespace mirava {
namespace {

struct KeyCase {
  const char* display;
  const char* key;
};

// The screen number after the dot is dropped and unix:1 counts as :1. A host name stays in the
// key, joined by a dash, and a slash becomes an underscore, so the key holds no path separator.
// Text without a display number gives "none", as an empty name does.
TEST(SingleInstance, DisplayNamesThatNameOneDisplayShareAKey) {
  for (const auto& [display, key] : {KeyCase{":1", "1"}, KeyCase{":1.0", "1"}, KeyCase{"unix:1.1", "1"},
                                     KeyCase{"localhost:10.0", "localhost-10"}, KeyCase{"", "none"},
                                     KeyCase{"a/b:3", "a_b-3"}, KeyCase{"nonsense", "none"}})
    EXPECT_EQ(SingleInstance::displayKey(display), key) << display;
}

// The order of the members matters: both variables are built from dir, and since members are
// destroyed in reverse, the environment is restored before the folder goes.
class SingleInstanceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config").c_str()};
};

using Kind = SingleInstance::Answer::Kind;

TEST_F(SingleInstanceTest, OneCopyPerUserShowsItselfOnlyOnItsOwnDisplay) {
  SingleInstance first(":1");
  ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
  EXPECT_EQ(first.lockPath(), dir.file("mirava/instance.lock"));
  struct stat folder {};
  ASSERT_EQ(::stat(dir.file("mirava").c_str(), &folder), 0);
  // The 0700 folder is what keeps other users away from the socket inside it.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::atomic<int> shown{0};
  // askToShow() blocks this thread until the answer arrives, so the callback runs on another
  // thread and the token list needs a lock.
  std::mutex tokenLock;
  std::vector<std::string> tokens;
  ASSERT_TRUE(first.listen([&](const std::string& token) {
    std::lock_guard<std::mutex> guard(tokenLock);
    tokens.push_back(token);
    ++shown;
    // As a Wayland holder does: without the launch's token it can only ask for attention.
    return token.empty() ? SingleInstance::Showing::attention : SingleInstance::Showing::raised;
  }));

  SingleInstance same(":1.0");
  EXPECT_EQ(same.claim(), SingleInstance::Claim::alreadyRunning);
  // On the same display the answer carries the asker's own spelling, ":1.0", not the holder's
  // ":1".
  EXPECT_EQ(same.askToShow(), (SingleInstance::Answer{Kind::attention, ":1.0"}));
  EXPECT_EQ(shown.load(), 1);
  // The launch's Wayland activation token reaches the holder; one that is
  // not plain text does not. The launch is told what the holder did.
  EXPECT_EQ(same.askToShow("mutter-3_TIME1234"), (SingleInstance::Answer{Kind::shown, ":1.0"}));
  // A token that is refused does not stop the request: the holder is still asked, with an empty
  // token, and so can only ask for attention. The overlong token on the next line is treated the
  // same way.
  EXPECT_EQ(same.askToShow("bad token\n"), (SingleInstance::Answer{Kind::attention, ":1.0"}));
  EXPECT_EQ(same.askToShow(std::string(300, 'x')), (SingleInstance::Answer{Kind::attention, ":1.0"}));
  {
    std::lock_guard<std::mutex> guard(tokenLock);
    // Four requests in order: none given, the valid token, then the two refused ones, which arrive
    // empty.
    EXPECT_EQ(tokens, (std::vector<std::string>{"", "mutter-3_TIME1234", "", ""}));
  }
  // The count stood at 4; back at 1, the checks below read as "nothing more was shown".
  shown = 1;

  // Another display is the same user's settings and port: it finds the copy
  // and learns where it runs, and nothing is shown there.
  SingleInstance other(":2");
  EXPECT_EQ(other.claim(), SingleInstance::Claim::alreadyRunning);
  // Here the answer names the holder's display, ":1", so the launch can say where the program
  // runs.
  EXPECT_EQ(other.askToShow(), (SingleInstance::Answer{Kind::otherDisplay, ":1"}));
  EXPECT_EQ(shown.load(), 1);

  // A holder that stops answering still holds the lock; the later launch gives up in bounded time.
  first.stopListening();
  EXPECT_EQ(same.askToShow().kind, Kind::noAnswer);
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SingleInstanceTest, SilentAskersDoNotHoldUpARealLaunch) {
  SingleInstance first(":1");
  std::atomic<int> shown{0};
  // listen() is called without claim() first, so it has to take the lock itself if it is not held
  // yet.
  ASSERT_TRUE(first.listen([&](const std::string&) {
    ++shown;
    return SingleInstance::Showing::raised;
  }));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir.file("mirava/instance.sock");
  // The extra byte copies the terminating zero. sun_path is a small fixed array, so the temporary
  // folder's path has to be short.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Twenty connections that never say a word, all open while the real launch asks.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    // Non-blocking, so that connect() cannot stall this loop when the listener's queue is full.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    silent.push_back(fd);
  }
  EXPECT_EQ(SingleInstance(":1").askToShow().kind, Kind::shown);
  // One showing in all: a connection that sends nothing must not count as a request.
  EXPECT_EQ(shown.load(), 1);
  for (int fd : silent) ::close(fd);
}

TEST_F(SingleInstanceTest, AHolderThatDiedLeavesTheLockFree) {
  pid_t holder = ::fork();
  // The child must leave through _exit or a signal. Returning would run the rest of the tests a
  // second time and delete the parent's temporary folder.
  if (holder == 0) {
    SingleInstance instance(":1");
    if (instance.claim() != SingleInstance::Claim::first || !instance.listen([](const std::string&) { return SingleInstance::Showing::raised; })) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  // Wait until the child holds the display, then kill it mid-run: its socket file stays behind.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child claims before it listens, so once the socket file exists the lock is held as well.
  // The deadline turns a child that failed into a failed check instead of a hang.
  while (!std::filesystem::exists(dir.file("mirava/instance.sock")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(SingleInstance(":1").claim(), SingleInstance::Claim::alreadyRunning);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  SingleInstance next(":1");
  // SIGKILL ran no destructor in the child, so the lock can only be free because the kernel
  // dropped it with the process. The waitpid above makes sure that has happened.
  ASSERT_EQ(next.claim(), SingleInstance::Claim::first);
  std::atomic<int> shown{0};
  // The dead holder's socket file still occupies the path, so listen() has to replace it rather
  // than fail on an address in use.
  ASSERT_TRUE(next.listen([&](const std::string&) {
    ++shown;
    return SingleInstance::Showing::raised;
  }));
  EXPECT_EQ(SingleInstance(":1").askToShow().kind, Kind::shown);
  EXPECT_EQ(shown.load(), 1);
}

// What $XDG_RUNTIME_DIR holds in each case, made in the test's folder.
struct RuntimeCase {
  const char* name;
  // Returns the value for the variable, or nothing to unset it. It is a function because the paths
  // depend on a temporary folder that exists only while the test runs.
  std::function<std::optional<std::string>(const test::TempDir&)> make;
};

std::ostream& operator<<(std::ostream& out, const RuntimeCase& c) { return out << c.name; }

// The fixture already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class UnusableRuntimeFolder : public SingleInstanceTest, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(UnusableRuntimeFolder, TheLockLivesInTheSettingsFolder) {
  auto runtimeDir = GetParam().make(dir);
  // Lies over the fixture's own setting of the same variable and is undone first, at the end of
  // the test.
  test::ScopedEnv unusable("XDG_RUNTIME_DIR", runtimeDir ? runtimeDir->c_str() : nullptr);
  SingleInstance first(":1");
  EXPECT_EQ(first.claim(), SingleInstance::Claim::first);
  EXPECT_EQ(first.lockPath(), dir.file("config/mirava/instance.lock"));
  std::atomic<int> shown{0};
  ASSERT_TRUE(first.listen([&](const std::string&) {
    ++shown;
    return SingleInstance::Showing::raised;
  }));
  SingleInstance second(":1");
  EXPECT_EQ(second.claim(), SingleInstance::Claim::alreadyRunning);
  EXPECT_EQ(second.askToShow().kind, Kind::shown);
  EXPECT_EQ(shown.load(), 1);
}

// /proc exists, but no folder can be made in it, not even by root, so a check that the path is a
// folder would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRuntimeFolder,
    ::testing::Values(RuntimeCase{"unset", [](const test::TempDir&) { return std::optional<std::string>(); }},
                      RuntimeCase{"proc", [](const test::TempDir&) { return std::optional<std::string>("/proc"); }},
                      RuntimeCase{"aFile",
                                  [](const test::TempDir& d) {
                                    std::ofstream(d.file("runtime-file")) << "not a folder";
                                    return std::optional<std::string>(d.file("runtime-file"));
                                  }},
                      // The program's folder there belongs to somebody else.
                      RuntimeCase{"anotherUsersFolder", [](const test::TempDir& d) {
                                    std::filesystem::create_directories(d.file("other/mirava"));
                                    if (::chown(d.file("other/mirava").c_str(), ::geteuid() + 1, ::getegid()) != 0)
                                      ::chmod(d.file("other").c_str(), 0500);  // without root: a folder we cannot write
                                    return std::optional<std::string>(d.file("other"));
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two launches may see the environment differently (one without a usable
// runtime folder): still only one of them runs, and the later one reaches it.
TEST_F(SingleInstanceTest, LaunchesThatSeeTheFoldersDifferentlyStillMeetOneCopy) {
  for (bool holderHasRuntime : {true, false}) {
    SCOPED_TRACE(holderHasRuntime ? "the holder has the runtime folder" : "the later launch has it");
    std::optional<test::ScopedEnv> holderEnv;
    // The variable is changed only while the holder is constructed and is back before claim(), so
    // the two launches really differ in the folders they start from.
    if (!holderHasRuntime) holderEnv.emplace("XDG_RUNTIME_DIR", "/proc");
    // Held by pointer so that it can be destroyed before the last check of the loop.
    auto first = std::make_unique<SingleInstance>(":1");
    holderEnv.reset();
    ASSERT_EQ(first->claim(), SingleInstance::Claim::first);
    std::atomic<int> shown{0};
    ASSERT_TRUE(first->listen([&](const std::string&) {
    ++shown;
    return SingleInstance::Showing::raised;
  }));

    std::optional<test::ScopedEnv> laterEnv;
    if (holderHasRuntime) laterEnv.emplace("XDG_RUNTIME_DIR", "/proc");
    SingleInstance later(":1");
    // A later launch without the runtime folder can only meet the holder in the settings folder,
    // so the holder must lock there too. The other way round, the later launch finds the runtime
    // folder's lock free and must still not count itself first.
    EXPECT_EQ(later.claim(), SingleInstance::Claim::alreadyRunning);
    EXPECT_EQ(later.askToShow().kind, Kind::shown);
    EXPECT_EQ(shown.load(), 1);
    laterEnv.reset();
    first.reset();
    EXPECT_EQ(SingleInstance(":1").claim(), SingleInstance::Claim::first) << "every lock goes with its holder";
  }
}

TEST_F(SingleInstanceTest, NoLockAnywhereIsSaidAndNamesEveryFolderTried) {
  test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", "/proc");
  test::ScopedEnv noConfig("XDG_CONFIG_HOME", "/proc/self");
  SingleInstance instance(":1");
  EXPECT_EQ(instance.claim(), SingleInstance::Claim::unavailable);
  // The runtime folder is tried before the settings folder, and both are listed although neither
  // could be made.
  EXPECT_EQ(instance.folders(), (std::vector<std::string>{"/proc/mirava", "/proc/self/mirava"}));
  EXPECT_EQ(instance.lockPath(), "");
  // Without a lock there is no channel either: listen() refuses instead of opening a socket nobody
  // guards.
  EXPECT_FALSE(instance.listen([](const std::string&) { return SingleInstance::Showing::raised; }));
}

TEST_F(SingleInstanceTest, OtherUsersCannotReachTheChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);  // only the program's own folder stands in the way
  SingleInstance first(":1");
  std::atomic<int> shown{0};
  ASSERT_TRUE(first.listen([&](const std::string&) {
    ++shown;
    return SingleInstance::Showing::raised;
  }));
  pid_t other = ::fork();
  if (other == 0) {
    // The group has to change first: once the user id is given up, the process may no longer
    // change its group. Exit code 2 keeps a failed switch from passing as "kept out".
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir.file("mirava/instance.sock");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Reached means both connected and sent. MSG_NOSIGNAL turns a closed connection into an error,
    // where SIGPIPE would kill the child and spoil its exit code.
    bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    ::_exit(reached ? 1 : 0);
  }
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user reached the socket";
  EXPECT_EQ(shown.load(), 0);
}

}  // namespace
}  // namespace mirava
