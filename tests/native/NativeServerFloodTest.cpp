// The native server under hostile load, against the real server on loopback:
// connections that are not admitted give their places to newcomers, a port held by another socket is tried again, main-queue deliveries
// fold by kind and key-frame requests per screen and picture interval, and
// floods of connections that never identify themselves are traced in summary.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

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
  auto peer = std::make_unique<NativePeer>();
  EXPECT_TRUE(peer->connect("127.0.0.1", port, source)) << source;
  return peer;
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

TEST_F(NativeServerFloodTest, OnlyAdmittedIPadsAndTunnelsKeepTheirPlace) {
  startServer(patient());
  // Seven bytes each: an empty description proves nothing.
  auto describeEmpty = [&](const std::string& source) {
    auto peer = connectFrom(source, server_->listeningPort());
    EXPECT_TRUE(peer->sendRaw(Bytes{0x09, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D}));
    EXPECT_TRUE(peer->receive()) << "answered with the host identity";
    return peer;
  };
  std::vector<std::unique_ptr<NativePeer>> empty;
  for (int i = 0; i < 4; ++i) empty.push_back(describeEmpty("127.0.0.2"));
  auto first = admitted(deviceA);
  EXPECT_TRUE(empty[0]->waitClosed()) << "the longest without progress";
  EXPECT_EQ(server_->connectedCount(), 1);

  auto waiting = connectPeer();
  ASSERT_TRUE(introduce(*waiting, deviceJSON(deviceB)));
  EXPECT_TRUE(empty[1]->waitClosed());
  waiting->sendHello();
  ASSERT_TRUE(waiting->receiveOf(WireType::approvalPending));
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
  auto third = admitted(test::deviceC);
  EXPECT_TRUE(empty[2]->waitClosed()) << ".2 holds the most";

  // One each: a request waiting for the user gives way before a connection
  // still describing itself, is told so and leaves the window.
  auto fourth = connectFrom("127.0.0.3", server_->listeningPort());
  expectRefusal(*waiting, RejectionCode::timeout);
  EXPECT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
  auto late = connectFrom("127.0.0.4", server_->listeningPort());
  EXPECT_TRUE(fourth->waitClosed()) << "silent, where the other spoke";
  admit(late.get(), test::deviceD, deviceJSON(test::deviceD));

  // Admitted iPads and a tunnel at the cable: nothing may give way.
  auto cable = tunnel();
  empty[3]->close();
  ASSERT_TRUE(eventually([&] { return tracedCount("/127.0.0.2 activated=false") == 4; }));
  auto refused = connectFrom("127.0.0.5", server_->listeningPort());
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_TRUE(traced("refused new connection from 127.0.0.5: 4 connections already open"));
  for (auto* peer : {first.get(), third.get(), late.get(), cable.get()}) {
    EXPECT_FALSE(peer->waitClosed(std::chrono::milliseconds(50)));
  }
}

TEST_F(NativeServerFloodTest, IPadYetToDescribeItselfOutlastsABusierGroup) {
  startServer(patient());
  auto iPad = connectPeer();
  ASSERT_TRUE(incoming(1));
  std::vector<std::unique_ptr<NativePeer>> empty;
  for (int i = 0; i < 3; ++i) {
    empty.push_back(connectFrom("127.0.0.2", server_->listeningPort()));
    ASSERT_TRUE(empty.back()->sendRaw(Bytes{0x09, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D}));
    ASSERT_TRUE(empty.back()->receive());
  }
  auto one = connectFrom("127.0.0.3", server_->listeningPort());
  EXPECT_TRUE(empty[0]->waitClosed());
  auto identity = introduce(*iPad, deviceJSON(deviceA));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);

  auto two = connectFrom("127.0.0.4", server_->listeningPort());
  EXPECT_TRUE(empty[1]->waitClosed()) << ".2 still holds two";
  // One each from four groups: a socket that never sent a byte gives way
  // before any that did, the oldest first.
  auto three = connectFrom("127.0.0.5", server_->listeningPort());
  EXPECT_TRUE(one->waitClosed());
  auto four = connectFrom("127.0.0.6", server_->listeningPort());
  EXPECT_TRUE(two->waitClosed());
  EXPECT_FALSE(iPad->waitClosed(std::chrono::milliseconds(50)));
  EXPECT_FALSE(empty[2]->waitClosed(std::chrono::milliseconds(50)));
}

TEST_F(NativeServerFloodTest, FloodLinesAreSummarisedOnceASecondAndOthersStay) {
  startServer(patient());
  constexpr std::size_t churn = 40;
  for (std::size_t i = 0; i < churn; ++i) connectPeer()->close();
  ASSERT_TRUE(incoming(churn));
  EXPECT_TRUE(summarisedEventually("closed connections that never identified themselves", "closed no-id/", churn));
  EXPECT_EQ(tracedCount("closed no-id/"), 1u) << "one line as it is, the rest counted";
  EXPECT_EQ(tracedCount("incoming connection from"), churn) << "other lines stay";

  // Three admitted iPads and a tunnel at the cable hold every place.
  std::vector<std::unique_ptr<NativePeer>> described;
  for (const auto& id : {deviceA, deviceB, test::deviceC}) described.push_back(admitted(id));
  described.push_back(tunnel());
  constexpr std::size_t refusals = 30;
  std::vector<std::unique_ptr<NativePeer>> refused;
  for (std::size_t i = 0; i < refusals; ++i) refused.push_back(connectPeer());
  for (auto& peer : refused) EXPECT_TRUE(peer->waitClosed());
  EXPECT_TRUE(summarisedEventually("refused new connections", "refused new connection from", refusals));
  EXPECT_EQ(tracedCount("refused new connection from"), 1u);

  // A connection that identified itself keeps its own close line, even in a flood's second.
  described[1]->close();
  EXPECT_TRUE(eventually([&] { return traced("closed 6FA459EA/Test iPad/127.0.0.1 activated=true"); }));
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

// The viewport that ends a flood: once the server publishes it, it has read everything before.
ZoomViewport floodEnd() { return *ZoomViewport::make(3, 3, 4, 4); }

// An admitted iPad whose app confirmed itself, sending `rounds` of two zoom
// viewports and two video states at full speed, then `playing`; returns once
// the server has handled all of it (the snapshot shows the last state).
void floodViewportsAndStates(NativeServer& server, NativePeer& peer, int rounds) {
  Bytes burst;
  auto append = [&](WireType type, const Bytes& payload) {
    auto message = wireMessage(type, payload);
    burst.insert(burst.end(), message.begin(), message.end());
  };
  auto wide = ZoomViewport::make(0, 0, 10000, 10000)->encoded();
  auto small = ZoomViewport::make(1, 1, 2, 2)->encoded();
  for (int i = 0; i < rounds; ++i) {
    append(WireType::zoomViewport, wide);
    append(WireType::zoomViewport, small);
    append(WireType::videoStatus, Bytes{'p', 'l', 'a', 'y', 'i', 'n', 'g'});
    append(WireType::videoStatus, Bytes{'w', 'a', 'i', 't', 'i', 'n', 'g'});
  }
  append(WireType::videoStatus, Bytes{'p', 'l', 'a', 'y', 'i', 'n', 'g'});
  append(WireType::zoomViewport, floodEnd().encoded());
  ASSERT_TRUE(peer.sendRaw(burst));
  auto heard = [&] {
    auto map = NativeServerAccess::zoomViewports(server);
    return map.size() == 1 && map.begin()->second == floodEnd();
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!heard() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(heard());
}

TEST_F(NativeServerFloodTest, DeliveriesWaitingForTheMainQueueFoldByKind) {
  startServer(patient());
  auto peer = admitted(deviceA);
  peer->send(WireType::ready);
  ASSERT_TRUE(eventually([&] { return reports_.size() >= 2; }));
  drain();
  main_->runPending();
  auto reports = reports_.size();
  auto viewports = viewports_.size();
  auto changes = changes_;

  // Interleaved kinds used to close each other's waiting delivery.
  floodViewportsAndStates(*server_, *peer, 500);
  drain();
  main_->runPending();
  EXPECT_EQ(reports_.size() - reports, 1u) << "one snapshot for the whole flood";
  ASSERT_EQ(viewports_.size() - viewports, 1u) << "one viewport map for the whole flood";
  EXPECT_EQ(viewports_.back().at(deviceA), floodEnd());
  EXPECT_TRUE(reports_.back().displayed);
  // The USB bridge's lists (empty, as no usbmuxd runs) change nothing and bring no call of their own.
  EXPECT_EQ(changes_ - changes, 1);

  // A departure keeps its place: a publish made after it comes after it, and
  // the publish before it folds into that later one.
  std::vector<std::string> calls;
  server_->onReportSnapshot = [&](MacReportProtocol::Connection connection, bool, std::vector<MacReportProtocol::Device>) {
    calls.push_back(connection == MacReportProtocol::Connection::none ? "report none" : "report wifi");
  };
  server_->onDeviceDeparted = [&](std::string id, bool) { calls.push_back("departed " + id.substr(0, 8)); };
  server_->disconnect("nobody");
  peer->close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->connectedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  drain();
  main_->runPending();
  EXPECT_EQ(calls, (std::vector<std::string>{"departed 1B4E28BA", "report none"}));
}

TEST_F(NativeServerFloodTest, KeyFrameRequestsFoldPerScreenAndPicture) {
  startServer(patient());
  auto peer = admitted(deviceA);
  peer->send(WireType::ready);
  ASSERT_TRUE(eventually([&] { return keyframes().size() == 1; })) << "activation asks for one";

  // Requests within one picture interval of the last key frame asked for
  // are answered by a single one at the end of that interval.
  Bytes burst;
  for (int i = 0; i < 2000; ++i) {
    auto message = wireMessage(WireType::requestKey, Bytes{});
    burst.insert(burst.end(), message.begin(), message.end());
  }
  ASSERT_TRUE(peer->sendRaw(burst));
  floodViewportsAndStates(*server_, *peer, 0);
  drain();
  EXPECT_EQ(keyframes(), std::vector<std::string>{deviceA});

  advance(1.0 / 30);
  ASSERT_TRUE(eventually([&] { return keyframes().size() == 2; }));
  drain();
  EXPECT_EQ(keyframes(), (std::vector<std::string>{deviceA, deviceA}));

  // A request after a quiet interval is passed on at once.
  advance(1.0);
  peer->send(WireType::requestKey);
  ASSERT_TRUE(eventually([&] { return keyframes().size() == 3; }));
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
