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
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace mirava {
namespace {

struct KeyCase {
  const char* display;
  const char* key;
};

TEST(SingleInstance, OneLockPerDisplay) {
  for (const auto& [display, key] : {KeyCase{":1", "1"}, KeyCase{":1.0", "1"}, KeyCase{"unix:1.1", "1"},
                                     KeyCase{"localhost:10.0", "localhost-10"}, KeyCase{"", "none"},
                                     KeyCase{"a/b:3", "a_b-3"}, KeyCase{"nonsense", "none"}})
    EXPECT_EQ(SingleInstance::displayKey(display), key) << display;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config").c_str()};
};

TEST_F(SingleInstanceTest, ASecondClaimOnTheSameDisplayFindsTheFirstAndAsksItToShow) {
  SingleInstance first(":1");
  ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
  EXPECT_EQ(first.lockPath(), dir.file("mirava/instance-1.lock"));
  struct stat folder {};
  ASSERT_EQ(::stat(dir.file("mirava").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::atomic<int> shown{0};
  ASSERT_TRUE(first.listen([&] { ++shown; }));

  SingleInstance second(":1.0");
  EXPECT_EQ(second.claim(), SingleInstance::Claim::alreadyRunning);
  EXPECT_TRUE(second.askToShow());
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(SingleInstance(":2").claim(), SingleInstance::Claim::first) << "another display is another instance";

  // A holder that stops answering still holds the display; the later launch gives up in bounded time.
  first.stopListening();
  EXPECT_FALSE(second.askToShow());
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SingleInstanceTest, AHolderThatDiedLeavesTheLockFree) {
  pid_t holder = ::fork();
  if (holder == 0) {
    SingleInstance instance(":1");
    if (instance.claim() != SingleInstance::Claim::first || !instance.listen([] {})) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  // Wait until the child holds the display, then kill it mid-run: its socket file stays behind.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(dir.file("mirava/instance-1.sock")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(SingleInstance(":1").claim(), SingleInstance::Claim::alreadyRunning);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  SingleInstance next(":1");
  ASSERT_EQ(next.claim(), SingleInstance::Claim::first);
  std::atomic<int> shown{0};
  ASSERT_TRUE(next.listen([&] { ++shown; }));
  EXPECT_TRUE(SingleInstance(":1").askToShow());
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheLockLivesInTheSettingsFolder) {
  test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  SingleInstance first(":1");
  EXPECT_EQ(first.claim(), SingleInstance::Claim::first);
  EXPECT_EQ(first.lockPath(), dir.file("config/mirava/instance-1.lock"));
  EXPECT_EQ(SingleInstance(":1").claim(), SingleInstance::Claim::alreadyRunning);
}

TEST_F(SingleInstanceTest, OtherUsersCannotReachTheChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);  // only the program's own folder stands in the way
  SingleInstance first(":1");
  std::atomic<int> shown{0};
  ASSERT_TRUE(first.listen([&] { ++shown; }));
  pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir.file("mirava/instance-1.sock");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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
