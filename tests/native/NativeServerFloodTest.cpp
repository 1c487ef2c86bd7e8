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
#include "platform/Trace.h"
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

  // Lines of `kind` (its first three words) written as they are, plus those
  // the folded lines count.
  std::size_t linesOfKind(const std::string& kind) {
    std::size_t total = 0;
    std::regex folded("^" + kind + " … \\(([0-9]+) more lines of this kind in the last second\\)$");
    for (const auto& line : traces()) {
      std::smatch match;
      if (std::regex_search(line, match, folded)) {
        total += std::stoul(match[1]);
      } else if (line.rfind(kind + " ", 0) == 0) {
        ++total;
      }
    }
    return total;
  }
  // Ticks (which writes what was folded once its second is over) until `expected` lines of `kind` are told.
  bool foldedEventually(const std::string& kind, std::size_t expected) {
    return eventually([&] {
      tick();
      return linesOfKind(kind) >= expected;
    });
  }
};

// One timer serves every handshake deadline: once it has closed the first
// silent connection it is set again for the next.
TEST_F(NativeServerFloodTest, OneDeadlineTimerClosesEverySilentConnectionInTurn) {
  startServer();  // deadline 0.5 s
  auto first = connectPeer();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = connectPeer();
  EXPECT_TRUE(first->waitClosed(std::chrono::milliseconds(3000)));
  EXPECT_TRUE(second->waitClosed(std::chrono::milliseconds(3000)));
}

// Connections still describing themselves hold places of their own: at the
// limit a newcomer takes the place of one that has made no handshake step,
// of the address holding the most, the oldest; bytes that complete no
// `device` count for nothing, and a described iPad keeps its place.
TEST_F(NativeServerFloodTest, NewcomersReplaceTheOldestThatMadeNoStepOfTheBusiestAddress) {
  auto custom = patient();
  custom.maxHandshakes = 4;
  startServer(custom);
  std::vector<std::unique_ptr<NativePeer>> silent;
  silent.push_back(connectFrom("127.0.0.3", server_->listeningPort()));
  silent.push_back(connectFrom("127.0.0.2", server_->listeningPort()));
  ASSERT_TRUE(silent.back()->sendRaw(Bytes{0x09, 0x00, 0x00, 0x01, 0x00, 0x7B}));  // a description that never ends
  silent.push_back(connectFrom("127.0.0.2", server_->listeningPort()));
  auto iPad = connectFrom("127.0.0.1", server_->listeningPort());
  ASSERT_TRUE(introduce(*iPad, deviceJSON(deviceA)));
  ASSERT_TRUE(incoming(4));

  auto newcomer = connectFrom("127.0.0.4", server_->listeningPort());
  EXPECT_TRUE(silent[1]->waitClosed()) << "the oldest of the busiest address, its bytes notwithstanding";
  EXPECT_TRUE(eventually([&] { return traced("evicted no-id/?/127.0.0.2: a new connection from 127.0.0.4 takes its place"); }));
  auto another = connectFrom("127.0.0.5", server_->listeningPort());
  EXPECT_TRUE(silent[0]->waitClosed()) << "one each: the oldest";
  EXPECT_FALSE(iPad->waitClosed(std::chrono::milliseconds(50)));
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  iPad->sendHello(registry_->credential(deviceA).value_or(""));
  EXPECT_TRUE(iPad->receiveOf(WireType::ready));
  EXPECT_FALSE(silent[2]->waitClosed(std::chrono::milliseconds(50)));
}

// Requests and admitted iPads hold places of their own, so connections that
// never describe themselves take none of them; only when admitted iPads and
// tunnels hold every iPad place is a newcomer refused.
TEST_F(NativeServerFloodTest, OnlyAdmittedIPadsAndTunnelsFillThePort) {
  auto custom = patient();
  custom.maxHandshakes = 2;
  startServer(custom);
  std::vector<std::unique_ptr<NativePeer>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connectFrom("127.0.0.2", server_->listeningPort()));
  ASSERT_TRUE(incoming(2));
  auto first = admitted(deviceA);
  EXPECT_TRUE(silent[0]->waitClosed());

  auto waiting = connectPeer();
  ASSERT_TRUE(introduce(*waiting, deviceJSON(deviceB)));
  waiting->sendHello();
  ASSERT_TRUE(waiting->receiveOf(WireType::approvalPending));
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));

  // Silent sockets fill the handshake places again and take nothing more.
  for (int i = 0; i < 2; ++i) silent.push_back(connectFrom("127.0.0.2", server_->listeningPort()));
  auto third = admitted(test::deviceC);
  auto fourth = admitted(test::deviceD);
  auto cable = tunnel();
  EXPECT_EQ(server_->connectedCount(), 3);
  auto refused = connectFrom("127.0.0.5", server_->listeningPort());
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_TRUE(eventually([&] { return traced("refused new connection from 127.0.0.5: "); }));
  for (auto* peer : {first.get(), third.get(), fourth.get(), cable.get(), waiting.get()}) {
    EXPECT_FALSE(peer->waitClosed(std::chrono::milliseconds(50)));
  }
  EXPECT_EQ(server_->connectionRequests().size(), 1u);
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

// A flood's lines are folded by kind: a few as they are, the rest counted;
// the lines of an admitted iPad are never folded.
TEST_F(NativeServerFloodTest, FloodLinesAreFoldedByKindAndAnIPadsLinesStay) {
  startServer(patient());
  constexpr std::size_t churn = 40;
  for (std::size_t i = 0; i < churn; ++i) connectPeer()->close();
  EXPECT_TRUE(foldedEventually("Mirava native: incoming", churn));
  EXPECT_TRUE(foldedEventually("Mirava native: closed", churn));
  EXPECT_LE(tracedCount("closed no-id/"), static_cast<std::size_t>(traceLinesPerKind));

  // Three admitted iPads and a tunnel at the cable hold every place.
  std::vector<std::unique_ptr<NativePeer>> described;
  for (const auto& id : {deviceA, deviceB, test::deviceC}) described.push_back(admitted(id));
  described.push_back(tunnel());
  constexpr std::size_t refusals = 30;
  std::vector<std::unique_ptr<NativePeer>> refused;
  for (std::size_t i = 0; i < refusals; ++i) refused.push_back(connectPeer());
  for (auto& peer : refused) EXPECT_TRUE(peer->waitClosed());
  EXPECT_TRUE(foldedEventually("Mirava native: refused", refusals));
  EXPECT_LE(tracedCount("refused new connection from"), static_cast<std::size_t>(traceLinesPerKind));

  // Far more lines of its kind than a second writes: an admitted iPad's close line stays.
  for (std::size_t i = 0; i < churn; ++i) connectPeer()->close();
  described[1]->close();
  EXPECT_TRUE(eventually([&] { return traced("closed 6FA459EA/Test iPad/127.0.0.1 activated=true"); }));
}

}  // namespace
}  // namespace mirava
