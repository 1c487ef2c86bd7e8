// The sway client against a peer on its socket that is not sway (anything
// may listen there): a peer that answers every request with replies of
// another type, without pause, holds a request no longer than its time-out,
// and the client lets go of it while it still sends. And against a listener
// whose queue of connections is full (a sway busy or stopped): a request
// waits for room until its time-out instead of failing at once.

#include "platform/wlroots/SwayClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/ManualQueue.h"
#include "support/FullListener.h"
#include "support/TempDir.h"

namespace mirava::wlroots {
namespace {

using namespace std::chrono_literals;

// The type of the request the client sends first on `fd` (its header read).
std::uint32_t requestType(int fd) {
  char header[kIpcHeader];
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t type = 0;
  std::memcpy(&type, header + 10, 4);
  return type;
}

// Listens on `path`; for the first connection, reads a request and then sends
// replies of another type until the client lets go, or, after `giveUp`, the
// reply that was asked for.
class ChattyPeer {
 public:
  ChattyPeer(const std::string& path, std::chrono::seconds giveUp) {
    listener_ = test::listenLocal(path, 1);
    bound_ = listener_ >= 0;
    thread_ = std::thread([this, giveUp] { serve(giveUp); });
  }
  ~ChattyPeer() {
    thread_.join();
    ::close(listener_);
  }
  bool bound() const { return bound_; }
  // Whether the client closed while replies were still going out.
  bool letGo() const { return letGo_; }

 private:
  void serve(std::chrono::seconds giveUp) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Seconds of replies held ready (where this process may raise the limit),
    // so that a pause of the peer never leaves the client waiting for more.
    const int room = 64 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const std::uint32_t type = requestType(fd);
    // Many small ones at a time: the client takes longer over them than the
    // peer, so that it always finds more waiting.
    std::string other;
    for (int i = 0; i < 4096; ++i) other += ipcMessage(static_cast<IpcType>(0x80000000u), "{}");
    const auto end = std::chrono::steady_clock::now() + giveUp;
    while (std::chrono::steady_clock::now() < end) {
      if (::send(fd, other.data(), other.size(), MSG_NOSIGNAL) < 0) {
        letGo_ = true;
        break;
      }
    }
    if (!letGo_) {
      const std::string answer = ipcMessage(static_cast<IpcType>(type), R"({"major":1,"minor":7,"patch":0})");
      [[maybe_unused]] auto sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Until the client closes.
      char byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> letGo_{false};
  std::thread thread_;
};

TEST(SwayClient, APeerThatKeepsSendingOtherRepliesHoldsARequestNoLongerThanItsTimeOut) {
  test::TempDir dir;
  ChattyPeer peer(dir.file("sway-ipc.sock"), 30s);
  ASSERT_TRUE(peer.bound());
  ManualQueue main;
  std::optional<std::optional<SwayVersion>> answer;
  {
    SwayClient client(dir.file("sway-ipc.sock"), main, 1.0);
    client.version([&](std::optional<SwayVersion> v) { answer = v; });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!answer && std::chrono::steady_clock::now() < limit) {
      main.runPending();
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer) << "the request outlived its time-out and took the peer's late answer";
  EXPECT_TRUE(peer.letGo());
}

// Answers the next connection's request with sway's version, once `queue`
// has taken the connections it held off its queue.
class VersionAfterRoom {
 public:
  explicit VersionAfterRoom(test::FullListener& queue) : queue_(queue) {}
  ~VersionAfterRoom() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    thread_ = std::thread([this] {
      const int fd = queue_.accept();
      if (fd < 0) return;
      const std::uint32_t type = requestType(fd);
      const std::string answer = ipcMessage(static_cast<IpcType>(type), R"({"major":1,"minor":7,"patch":0})");
      [[maybe_unused]] auto sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      char byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      ::close(fd);
    });
  }

 private:
  test::FullListener& queue_;
  std::thread thread_;
};

std::optional<SwayVersion> versionOf(const std::string& path, double timeout, const std::function<void()>& asked = {}) {
  ManualQueue main;
  std::optional<std::optional<SwayVersion>> answer;
  SwayClient client(path, main, timeout);
  client.version([&](std::optional<SwayVersion> v) { answer = v; });
  if (asked) asked();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!answer && std::chrono::steady_clock::now() < limit) {
    main.runPending();
    std::this_thread::sleep_for(5ms);
  }
  return answer.value_or(std::nullopt);
}

TEST(SwayClient, AFullQueueOfConnectionsHoldsARequestUntilItsTimeOutAndRoomLetsItThrough) {
  {
    test::TempDir dir;
    test::FullListener queue(dir.file("sway-ipc.sock"));
    ASSERT_TRUE(queue.full());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(versionOf(dir.file("sway-ipc.sock"), 1.0));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s) << "a full queue failed the request before its time-out";
  }
  {
    test::TempDir dir;
    test::FullListener queue(dir.file("sway-ipc.sock"));
    ASSERT_TRUE(queue.full());
    VersionAfterRoom peer(queue);
    const auto version = versionOf(dir.file("sway-ipc.sock"), 30.0, [&] { peer.serve(); });
    ASSERT_TRUE(version);
    EXPECT_EQ(version->minor, 7);
  }
}

}  // namespace
}  // namespace mirava::wlroots
