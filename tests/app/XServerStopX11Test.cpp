// The tests' X server, once it has ended, leaves alone the lock file and
// socket of a newer server that took the same display number.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <string>

#include "support/xorg/XServer.h"

namespace mirava {
namespace {

TEST(XServerStopTest, ANewerServersLockAndSocketStay) {
  std::string why;
  auto server = test::XServer::start(test::XServer::Kind::xvfb, &why);
  if (!server) GTEST_SKIP() << why;
  const std::string lock = "/tmp/.X" + std::to_string(server->number()) + "-lock";
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(server->number());

  // The server dies without cleaning up, and a newer one (this process
  // standing in) takes its number: its own lock and listening socket. The
  // lock is replaced in one step, so no real server can take the number
  // meanwhile (the dead one's pid stays alive as a zombie until reaped).
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  const std::string ours = lock + ".test";
  char newer[12];
  std::snprintf(newer, sizeof newer, "%10d\n", static_cast<int>(::getpid()));
  std::ofstream(ours) << newer;
  ASSERT_EQ(std::rename(ours.c_str(), lock.c_str()), 0);
  ::unlink(socket.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, socket.c_str(), socket.size());
  const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(listener, 1) == 0;
  if (!bound) {
    ::close(listener);
    ::unlink(lock.c_str());
    FAIL() << "could not stand in for the newer server";
  }

  server.reset();
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(socket));

  ::close(listener);
  ::unlink(socket.c_str());
  ::unlink(lock.c_str());
}

}  // namespace
}  // namespace mirava
