// The native server under hostile load, against the real server on loopback:
// silent sockets give their places to peers that talk, a port held by another
// socket is tried again, publishes reach the main queue coalesced, and floods
// of connections that never identify themselves are traced in summary.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "native/NativeServer.h"
#include "native/NativeServerSupport.h"
#include "native/NativeTrace.h"

namespace mirava {
namespace {

using test::deviceA;
using test::deviceB;
using test::deviceJSON;
using test::NativePeer;

// A loopback connection from the given source address (127.0.0.x).
std::unique_ptr<NativePeer> connectFrom(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  EXPECT_TRUE(ok) << source;
  return std::make_unique<NativePeer>(fd);
}

// A listening IPv4 socket on every address at `port` (0: the system's pick); -1 when it cannot be had.
int holdPort(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class NativeServerFloodTest : public test::NativeServerHarness {
 protected:
  // Silent sockets stay until the test ends them.
  NativeServer::Options patient() {
    auto custom = options();
    custom.handshakeDeadline = 60;
    return custom;
  }

  std::size_t tracedCount(const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& line : traces()) count += line.find(fragment) != std::string::npos;
    return count;
  }
  // Waits until the server has registered `count` incoming connections in all.
  bool incoming(std::size_t count) {
    return eventually([&] { return tracedCount("incoming connection from") >= count; });
  }

  // Starts the server on a port another socket listens on, retrying every
  // 50 ms; returns that socket (-1 when the port could not be held).
  int startOnHeldPort(std::uint16_t& port) {
    int holder = holdPort(0);
    if (holder < 0) return holder;
    port = portOf(holder);
    auto custom = options();
    custom.port = port;
    custom.listenerRetryInterval = 0.05;
    try {
      startServer(custom);
      ADD_FAILURE() << "start() succeeded on a held port";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), EADDRINUSE);
    }
    return holder;
  }

  // The number a summary line of `kind` carries, summed over every such line.
  std::size_t summarised(const std::string& kind) {
    std::size_t total = 0;
    std::regex pattern(kind + ": ([0-9]+) in the last [0-9.]+ s$");
    for (const auto& line : traces()) {
      std::smatch match;
      if (std::regex_search(line, match, pattern)) total += std::stoul(match[1]);
    }
    return total;
  }
  // Advances the clock a second at a time, ticking, until the summaries count `expected` lines of `kind`.
  bool summarisedEventually(const std::string& kind, const std::string& verbatim, std::size_t expected) {
    return eventually([&] {
      advance(1.0);
      tick();
      return tracedCount(verbatim) + summarised(kind) >= expected;
    });
  }
};

TEST_F(NativeServerFloodTest, SilentSocketsGiveWayToPeersThatTalk) {
  startServer(patient());
  // The oldest silent socket comes from .3, but .2 holds the most.
  std::vector<std::unique_ptr<NativePeer>> silent;
  silent.push_back(connectFrom("127.0.0.3", server_->listeningPort()));
  for (int i = 0; i < 3; ++i) silent.push_back(connectFrom("127.0.0.2", server_->listeningPort()));
  ASSERT_TRUE(incoming(4));

  auto first = admitted(deviceA);
  EXPECT_TRUE(silent[1]->waitClosed()) << "the oldest from the busiest address";
  EXPECT_TRUE(traced("evicted no-id/?/127.0.0.2 for a new connection from 127.0.0.1: 4 connections already open"));
  EXPECT_EQ(server_->connectedCount(), 1);

  auto second = admitted(deviceB);  // .2 still holds two against one
  EXPECT_TRUE(silent[2]->waitClosed());
  auto third = admitted(test::deviceC);  // one each: the older one gives way
  EXPECT_TRUE(silent[0]->waitClosed());
  EXPECT_FALSE(silent[3]->waitClosed(std::chrono::milliseconds(200)));
  EXPECT_EQ(server_->connectedCount(), 3);
}

TEST_F(NativeServerFloodTest, OnlyConnectionsThatNeverIdentifiedGiveWay) {
  startServer(patient());
  std::vector<std::unique_ptr<NativePeer>> described;
  for (int i = 0; i < 3; ++i) {
    described.push_back(connectPeer());
    ASSERT_TRUE(introduce(*described.back(), deviceJSON(deviceB)));
  }
  // Half a `device` message is no identification.
  auto partial = connectPeer();
  auto message = wireMessage(WireType::device, deviceJSON(deviceA).dump());
  ASSERT_TRUE(partial->sendRaw(Bytes(message.begin(), message.begin() + 10)));
  ASSERT_TRUE(incoming(4));

  auto talker = connectPeer();
  ASSERT_TRUE(introduce(*talker, deviceJSON(deviceA)));
  EXPECT_TRUE(partial->waitClosed());

  // Every place is held by a connection that identified itself: refused as before.
  auto refused = connectFrom("127.0.0.2", server_->listeningPort());
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_TRUE(traced("refused new connection from 127.0.0.2: 4 connections already open"));
  for (auto& peer : described) EXPECT_FALSE(peer->waitClosed(std::chrono::milliseconds(50)));
  EXPECT_FALSE(talker->waitClosed(std::chrono::milliseconds(50)));
}

TEST_F(NativeServerFloodTest, FloodLinesAreSummarisedOnceASecondAndOthersStay) {
  startServer(patient());
  constexpr std::size_t churn = 40;
  for (std::size_t i = 0; i < churn; ++i) connectPeer()->close();
  ASSERT_TRUE(incoming(churn));
  EXPECT_TRUE(summarisedEventually("closed connections that never identified themselves", "closed no-id/", churn));
  EXPECT_EQ(tracedCount("closed no-id/"), 1u) << "one line as it is, the rest counted";
  EXPECT_EQ(tracedCount("incoming connection from"), churn) << "other lines stay";

  std::vector<std::unique_ptr<NativePeer>> described;
  for (int i = 0; i < 4; ++i) {
    described.push_back(connectPeer());
    ASSERT_TRUE(introduce(*described.back(), deviceJSON(deviceB)));
  }
  constexpr std::size_t refusals = 30;
  std::vector<std::unique_ptr<NativePeer>> refused;
  for (std::size_t i = 0; i < refusals; ++i) refused.push_back(connectPeer());
  for (auto& peer : refused) EXPECT_TRUE(peer->waitClosed());
  EXPECT_TRUE(summarisedEventually("refused new connections", "refused new connection from", refusals));
  EXPECT_EQ(tracedCount("refused new connection from"), 1u);

  // A connection that identified itself keeps its own close line, even in a flood's second.
  described[0]->close();
  EXPECT_TRUE(eventually([&] { return traced("closed 6FA459EA/Test iPad/127.0.0.1 activated=false"); }));
}

TEST(NativeTraceSummary, WritesAtMostOneLineASecondPerKind) {
  std::vector<std::string> lines;
  setTraceSink([&](std::string_view line) { lines.emplace_back(line); });
  TraceSummary summary;
  summary.add(TraceSummary::Kind::closed, 10.0, "closed a");
  summary.add(TraceSummary::Kind::closed, 10.4, "closed b");
  summary.add(TraceSummary::Kind::refused, 10.5, "refused c");  // its own second
  summary.add(TraceSummary::Kind::closed, 10.9, "closed d");
  summary.flush(10.99);
  summary.add(TraceSummary::Kind::closed, 11.2, "closed e");  // the second has passed: one line for three
  summary.flush(11.5);                                         // nothing left to count
  summary.add(TraceSummary::Kind::closed, 11.9, "closed f");  // within the second of the count
  summary.flush(12.1);
  summary.flush(13.2);
  summary.add(TraceSummary::Kind::closed, 20.0, "closed g");  // after a quiet second: as it is
  setTraceSink(nullptr);
  std::vector<std::string> expected{
      "Mirava native: closed a",
      "Mirava native: refused c",
      "Mirava native: closed connections that never identified themselves: 3 in the last 1.2 s",
      "Mirava native: closed connections that never identified themselves: 1 in the last 2.0 s",
      "Mirava native: closed g",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(NativeServerFloodTest, HeldPortIsTriedAgainUntilItIsFree) {
  std::uint16_t port = 0;
  int holder = startOnHeldPort(port);
  ASSERT_GE(holder, 0);
  int listening = 0;
  server_->onListening = [&] { ++listening; };
  // Several attempts pass while the port is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  main_->runPending();
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(server_->listeningPort(), 0);

  ::close(holder);
  ASSERT_TRUE(eventually([&] { return listening == 1; }));
  EXPECT_EQ(server_->listeningPort(), port);
  EXPECT_TRUE(traced("listening on port " + std::to_string(port)));
  ASSERT_TRUE(log_->last());
  EXPECT_EQ(log_->last()->port, port) << "advertised once it listens";
  auto peer = connectPeer();
  auto identity = introduce(*peer, deviceJSON(deviceA));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
}

TEST_F(NativeServerFloodTest, StopEndsTheRetries) {
  std::uint16_t port = 0;
  int holder = startOnHeldPort(port);
  ASSERT_GE(holder, 0);
  server_->stop();
  drain();
  ::close(holder);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drain();
  EXPECT_EQ(server_->listeningPort(), 0);
  EXPECT_FALSE(traced("listening on port"));
}

TEST_F(NativeServerFloodTest, PublishesWaitingForTheMainQueueBecomeOne) {
  startServer(patient());
  auto peer = admitted(deviceA);
  std::vector<std::string> calls;
  server_->onReportSnapshot = [&](MacReportProtocol::Connection connection, bool, std::vector<MacReportProtocol::Device>) {
    calls.push_back(connection == MacReportProtocol::Connection::none ? "report none" : "report wifi");
  };
  // The USB bridge's device lists bring onChange calls of their own; only
  // those right after a report belong to a publish.
  server_->onChange = [&] {
    if (!calls.empty() && calls.back().rfind("report", 0) == 0) calls.push_back("change");
  };
  server_->onDeviceDeparted = [&](std::string id, bool) { calls.push_back("departed " + id.substr(0, 8)); };

  for (int i = 0; i < 20; ++i) server_->disconnect("nobody");
  drain();
  main_->runPending();
  EXPECT_EQ(calls, (std::vector<std::string>{"report wifi", "change"}));

  // A callback queued between publishes keeps its place: the publish before it
  // is delivered before it, the later one after it.
  calls.clear();
  server_->disconnect("nobody");
  peer->close();
  ASSERT_TRUE(eventually([&] { return calls.size() >= 5; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"report wifi", "change", "departed 1B4E28BA", "report none", "change"}));
}

TEST_F(NativeServerFloodTest, RemovalThatChangesNothingPublishesNothing) {
  startServer(patient());
  main_->runPending();
  // Only a publish reports a snapshot (onChange also follows the USB bridge's device lists).
  auto reports = reports_.size();
  connectPeer()->close();
  auto described = connectPeer();
  ASSERT_TRUE(introduce(*described, deviceJSON(deviceB)));
  described->close();
  ASSERT_TRUE(eventually([&] { return tracedCount("closed no-id/") == 1 && traced("closed 6FA459EA/"); }));
  drain();
  main_->runPending();
  EXPECT_EQ(reports_.size(), reports);

  // A waiting request that ends does change what is published.
  auto waiting = connectPeer();
  ASSERT_TRUE(introduce(*waiting, deviceJSON(deviceA)));
  waiting->sendHello();
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
  waiting->close();
  EXPECT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
}

}  // namespace
}  // namespace mirava
