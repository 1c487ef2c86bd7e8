// The private session bus the D-Bus tests start: its address is given only
// once the daemon answers on it. A daemon whose socket file is there well
// before it listens (as on a loaded machine) must not fool it.

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ChildEnvironment.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

bool answers(const std::string& address) {
  const std::string prefix = "unix:path=";
  if (address.rfind(prefix, 0) != 0) return false;
  std::string path = address.substr(prefix.size());
  path = path.substr(0, path.find(','));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  if (path.size() >= sizeof where.sun_path) return false;
  std::memcpy(where.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return connected;
}

TEST(SessionBusTest, TheAddressComesOnceTheDaemonListens) {
  test::TempDir tools, bus;
  // A dbus-daemon whose socket file appears a while before the real daemon takes its place.
  std::ofstream(tools.file("dbus-daemon"))
      << "#!/bin/sh\n"
         "for a; do case \"$a\" in --config-file=*) conf=${a#--config-file=};; esac; done\n"
         "socket=$(sed -n 's|.*<listen>unix:path=\\([^<]*\\)</listen>.*|\\1|p' \"$conf\")\n"
         ": > \"$socket\"\n"
         "sleep 2\n"
         "rm -f \"$socket\"\n"
         "exec /usr/bin/dbus-daemon \"$@\"\n";
  std::filesystem::permissions(tools.file("dbus-daemon"), std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  test::ScopedEnv inFront("PATH", (tools.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());

  std::string address;
  pid_t daemon = test::startSessionBus(bus, "", address);
  ASSERT_GT(daemon, 0);
  EXPECT_FALSE(address.empty());
  EXPECT_TRUE(answers(address)) << address;
  test::stop(daemon);
}

}  // namespace
}  // namespace mirava
