/*
 * Tests the netlink reader on byte strings built in memory, then the path monitor against live
 * kernel routes. The builder turns link and route records into framed messages, and readNetlink
 * collects these in a RouteTables whose path() gives the verdict. In the live test one worker
 * thread spawns the commands and starts the monitor. Reports land in a mutex-guarded log that the
 * worker waits on, and a promise carries one outcome string back to the test body, which turns it
 * into a pass, a failure or a skip.
 */
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "services/NetworkPathMonitor.h"

extern char** environ;

namespace mirava {
namespace {

// ---- the netlink reader on hand-made messages ------------------------------

struct MessageBuilder {
  std::string bytes;

  // Copies the object's raw bytes in host byte order, which is how netlink headers travel between
  // kernel and process. T must be trivially copyable.
  template <class T>
  void append(const T& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void pad() {
    while (bytes.size() % 4) bytes.push_back('\0');
  }
  void message(std::uint16_t type, const std::string& payload) {
    nlmsghdr header{};
    // The length covers header and payload but not the padding added afterwards, so a reader has
    // to round up to find the next message. A route message is 16 + 12 + 8 = 36 bytes and needs no
    // padding.
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof(nlmsghdr) + payload.size());
    header.nlmsg_type = type;
    append(header);
    bytes += payload;
    pad();
  }
  static std::string link(int index, unsigned flags) {
    MessageBuilder b;
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    b.append(info);
    return b.bytes;
  }
  static std::string route(unsigned char family, unsigned char dstLength, unsigned char type, int oif) {
    MessageBuilder b;
    rtmsg route{};
    route.rtm_family = family;
    route.rtm_dst_len = dstLength;
    route.rtm_type = type;
    route.rtm_table = RT_TABLE_MAIN;
    b.append(route);
    rtattr attribute{};
    // RTA_LENGTH adds the 4-byte attribute header to the 4-byte index, giving 8.
    attribute.rta_len = RTA_LENGTH(sizeof(std::int32_t));
    attribute.rta_type = RTA_OIF;
    b.append(attribute);
    b.append(static_cast<std::int32_t>(oif));
    return b.bytes;
  }
};

TEST(NetlinkReader, DefaultRoutesOnRunningInterfacesSatisfyThePath) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  // Each later row spoils one condition of the first. The "down" row still has IFF_UP and lacks
  // only IFF_RUNNING, so being enabled is not enough.
  struct {
    const char* name;
    unsigned flags;
    unsigned char dstLength;
    unsigned char type;
    bool satisfied;
  } cases[] = {
      {"default route, running", up, 0, RTN_UNICAST, true},
      {"default route, down", IFF_UP, 0, RTN_UNICAST, false},
      {"default route on loopback", up | IFF_LOOPBACK, 0, RTN_UNICAST, false},
      {"only a subnet route", up, 24, RTN_UNICAST, false},
      {"unreachable default", up, 0, RTN_UNREACHABLE, false},
  };
  for (const auto& c : cases) {
    MessageBuilder b;
    // A running loopback is present in every case, but the route leaves through interface 3, whose
    // flags decide the result.
    b.message(RTM_NEWLINK, MessageBuilder::link(1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
    b.message(RTM_NEWLINK, MessageBuilder::link(3, c.flags));
    b.message(RTM_NEWROUTE, MessageBuilder::route(AF_INET6, c.dstLength, c.type, 3));
    b.message(NLMSG_DONE, std::string(4, '\0'));
    RouteTables tables;
    // The optional has three outcomes: true for a finished dump, false for one that goes on, and
    // empty for refused bytes.
    EXPECT_EQ(readNetlink(b.bytes, tables), std::optional<bool>(true)) << c.name;
    EXPECT_EQ(tables.path().satisfied, c.satisfied) << c.name;
  }
}

TEST(NetlinkReader, MalformedMessagesAreRefused) {
  MessageBuilder whole;
  whole.message(RTM_NEWROUTE, MessageBuilder::route(AF_INET, 0, RTN_UNICAST, 2));
  RouteTables tables;
  EXPECT_EQ(readNetlink(whole.bytes, tables), std::optional<bool>(false)) << "a dump not yet done";
  // The header still claims 36 bytes while 34 are left. EXPECT_FALSE tests whether the optional is
  // empty, so a contained false would fail here.
  EXPECT_FALSE(readNetlink(whole.bytes.substr(0, whole.bytes.size() - 2), tables));
  std::string lying = whole.bytes;
  // On a little-endian host this is the low byte of nlmsg_len, so 36 becomes 255.
  lying[0] = static_cast<char>(0xFF);  // a length beyond the bytes
  EXPECT_FALSE(readNetlink(lying, tables));
  MessageBuilder error;
  error.message(NLMSG_ERROR, std::string(20, '\0'));
  EXPECT_FALSE(readNetlink(error.bytes, tables));
}

// ---- the monitor against the kernel, in a private network namespace ------

int run(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is taken by value and stays alive until the
  // child has been waited for.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, like one that could not be spawned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PathLog {
 public:
  void add(const NetworkPath& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  // Waits for the n-th report (1-based).
  std::optional<NetworkPath> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before blocking, so a report that came earlier is returned at once;
    // reports are never removed.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return paths_.size() >= n; })) return std::nullopt;
    return paths_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NetworkPath> paths_;
};

TEST(NetworkPathMonitor, FollowsTheDefaultRouteOfARealInterface) {
  // Everything happens on one thread that moved into a network namespace of
  // its own: the commands it spawns and the monitor's sockets live there, and
  // nothing outside it is touched.
  std::promise<std::string> outcome;
  std::thread worker([&] {
    // A new network namespace usually needs a privilege, so a refusal skips the test instead of
    // failing it.
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome.set_value("skip: no private network namespace here");
      return;
    }
    if (run({"ip", "link", "add", "mv0", "type", "veth", "peer", "name", "mv1"}) != 0) {
      outcome.set_value("skip: no veth interfaces here");
      return;
    }
    // Declared before the monitor and so destroyed after it, because the monitor's callback holds
    // a reference to the log.
    PathLog log;
    NetworkPathMonitor monitor("Mirava.test.path");
    if (!monitor.start([&](const NetworkPath& path) { log.add(path); })) {
      outcome.set_value("monitor did not start");
      return;
    }
    auto first = log.wait(1);
    if (!first || first->satisfied) {
      outcome.set_value("first report should be unsatisfied");
      return;
    }
    run({"ip", "link", "set", "mv0", "up"});
    // A veth end has a carrier only while its peer is up too, so mv0 is not running until this
    // succeeds.
    run({"ip", "link", "set", "mv1", "up"});
    run({"ip", "route", "add", "default", "dev", "mv0"});
    std::optional<NetworkPath> path;
    // Each command may cause reports of its own, so reports 2 to 9 are looked through until one is
    // satisfied or none arrives in time.
    for (std::size_t n = 2; n < 10; ++n) {
      path = log.wait(n);
      if (!path || path->satisfied) break;
    }
    if (!path || !path->satisfied || path->interfaces.size() != 1) {
      outcome.set_value("the default route did not satisfy the path");
      return;
    }
    // Counted before the deletion so that a quick report is not missed: with 4 logged, the wait is
    // for the fifth.
    std::size_t reports = log.count();
    run({"ip", "route", "del", "default", "dev", "mv0"});
    auto after = log.wait(reports + 1);
    if (!after || after->satisfied) {
      outcome.set_value("removing the default route did not unsatisfy the path");
      return;
    }
    outcome.set_value("ok");
  });
  // Every way out of the worker sets the promise exactly once; without that, get() would throw or
  // block. The join then waits for the monitor to be destroyed.
  std::string result = outcome.get_future().get();
  worker.join();
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body and not in
  // the worker's lambda.
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace mirava
