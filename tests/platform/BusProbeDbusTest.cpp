// Whether a bus answers, asked of a real dbus-daemon: one at work answers;
// the same daemon stopped (SIGSTOP) is silent within the bound and answers
// again once continued; a listener whose queue is full and that never
// accepts is silent; nothing listening, or an address only libdbus can
// reach, says so.

#include "platform/BusProbe.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

TEST(BusProbeTest, ARunningDaemonAnswersAndAStoppedOneIsSilent) {
  test::TempDir dir;
  std::string address;
  pid_t daemon = test::startSessionBus(dir, "", address);
  ASSERT_GT(daemon, 0);
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(askBus(address, 30), BusAnswer::answers);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  EXPECT_EQ(askBus(address, 0.5), BusAnswer::silent);
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_EQ(askBus(address, 30), BusAnswer::answers);
  test::stop(daemon);
  EXPECT_EQ(askBus(address, 30), BusAnswer::absent);
}

TEST(BusProbeTest, AListenerWhoseQueueIsFullIsSilent) {
  test::TempDir dir;
  const std::string path = dir.file("full");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Connections are queued until the queue is full, and never accepted.
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  EXPECT_EQ(askBus("unix:path=" + path, 0.5), BusAnswer::silent);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(BusProbeTest, WhatCannotBeAskedSaysSo) {
  test::TempDir dir;
  EXPECT_EQ(askBus("unix:path=" + dir.file("nothing"), 30), BusAnswer::absent);
  EXPECT_EQ(askBus("autolaunch:", 30), BusAnswer::unknown);
  EXPECT_EQ(askBus("", 30), BusAnswer::unknown);
  EXPECT_EQ(askBus("unix:path=" + dir.file("nothing") + ";autolaunch:", 30), BusAnswer::unknown);
}

}  // namespace
}  // namespace mirava
