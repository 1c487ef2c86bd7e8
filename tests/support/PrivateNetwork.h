#pragma once
// Puts the calling thread (and every process and thread it starts from then
// on) into a network namespace of its own with only `lo` up, and takes it
// back out on destruction. A program under test then owns its ports there,
// whatever else on the machine listens on them; its peers, made on the same
// thread, reach it and nothing else. Needs CAP_SYS_ADMIN; without it nothing
// changes (entered() is false).

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace mirava::test {

class PrivateNetwork {
 public:
  PrivateNetwork() {
    outer_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outer_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    inner_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags |= IFF_UP;
      ::ioctl(probe, SIOCSIFFLAGS, &request);
    }
    if (probe >= 0) ::close(probe);
  }
  ~PrivateNetwork() {
    if (entered_) ::setns(outer_, CLONE_NEWNET);
    if (inner_ >= 0) ::close(inner_);
    if (outer_ >= 0) ::close(outer_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool entered() const { return entered_; }

  // Makes every address of an IPv6 prefix ("fd00:1::/64") local to `lo`
  // here, so that peers may bind any of them as their source.
  bool routeLocally(const std::string& prefix) {
    if (!entered_) return false;
    std::string command = "ip -6 route add local " + prefix + " dev lo >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // Runs `work` on this thread in the namespace it was in before (sockets it
  // makes stay there), then comes back.
  template <class Work>
  auto outside(Work work) {
    struct Back {
      int inner;
      bool entered;
      ~Back() {
        if (entered) ::setns(inner, CLONE_NEWNET);
      }
    } back{inner_, entered_ && inner_ >= 0 && ::setns(outer_, CLONE_NEWNET) == 0};
    return work();
  }

 private:
  int outer_ = -1;
  int inner_ = -1;
  bool entered_ = false;
};

}  // namespace mirava::test
