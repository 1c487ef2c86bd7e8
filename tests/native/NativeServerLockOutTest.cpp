// Peers that hold the native server's places while they wait, against the
// real server on loopback: approval requests nobody answers and silent
// sockets, from one address and from several, renewed the moment they end.
// A remembered iPad and a new unknown iPad probe once a server second
// (the clock is the test's) and must get in all the same.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "native/NativeServer.h"
#include "native/NativeServerSupport.h"
#include "native/WaitingPeer.h"
#include "support/PrivateNetwork.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::deviceA;
using test::deviceJSON;
using test::Holder;
using test::NativePeer;
using test::unknownID;

class NativeServerLockOutTest : public test::NativeServerHarness {
 protected:
  // A remembered iPad connects from .1 with its credential; true when it is admitted.
  bool rememberedGetsIn() {
    NativePeer peer;
    if (!peer.connect("127.0.0.1", server_->listeningPort(), "127.0.0.1")) return false;
    peer.sendDevice(deviceJSON(deviceA));
    auto identity = peer.receive(3s);
    if (!identity || identity->type != WireType::hostIdentity) return false;
    peer.sendHello(registry_->credential(deviceA).value_or(""));
    return peer.receiveOf(WireType::ready, 3s).has_value();
  }

  // A new unknown iPad connects from .6; true when its request is shown.
  bool unknownIsShown(unsigned number) {
    NativePeer peer;
    if (!peer.connect("127.0.0.1", server_->listeningPort(), "127.0.0.6")) return false;
    std::string name = "Probe " + std::to_string(number);
    peer.sendDevice(deviceJSON(unknownID(0xFFFF, number), name));
    auto identity = peer.receive(3s);
    if (!identity || identity->type != WireType::hostIdentity) return false;
    peer.sendHello();
    if (!peer.receiveOf(WireType::approvalPending, 3s)) return false;
    return eventually([&] {
      for (const auto& request : server_->connectionRequests()) {
        if (request.name == name) return true;
      }
      return false;
    });
  }

  struct Probes {
    int remembered = 0;
    int unknown = 0;
  };
  // `count` probes of each kind, one server second apart.
  Probes probe(int count) {
    Probes served;
    for (int i = 0; i < count; ++i) {
      advance(1.0);
      tick();
      served.remembered += rememberedGetsIn();
      served.unknown += unknownIsShown(static_cast<unsigned>(i));
    }
    return served;
  }
};

TEST_F(NativeServerLockOutTest, WaitingPeersNeverKeepARememberedOrANewIPadOut) {
  // IPv6 sources of one /64, local to lo in a network of the test's own.
  test::PrivateNetwork network;
  const bool ipv6 = network.entered() && network.routeLocally("fd00:6e::/48");
  struct Case {
    const char* name;
    Holder::Kind kind;
    std::vector<std::string> sources;
    bool renew;
  };
  const Case cases[] = {
      {"requests from one address", Holder::Kind::request, {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, false},
      {"requests from four addresses, renewed",
       Holder::Kind::request,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       true},
      {"silent sockets from four addresses, renewed",
       Holder::Kind::silent,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       true},
      {"requests from four addresses of one IPv6 /64, renewed",
       Holder::Kind::request,
       {"fd00:6e:0:1::2", "fd00:6e:0:1::3", "fd00:6e:0:1::4", "fd00:6e:0:1::5"},
       true},
      {"silent sockets from four addresses of one IPv6 /64, renewed",
       Holder::Kind::silent,
       {"fd00:6e:0:1::2", "fd00:6e:0:1::3", "fd00:6e:0:1::4", "fd00:6e:0:1::5"},
       true},
  };
  constexpr int probes = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sources.front().find(':') != std::string::npos && !ipv6) {
      std::printf("skipped: %s (needs a network namespace of its own and ip(8))\n", c.name);
      continue;
    }
    registry_ = std::make_shared<DeviceRegistry>();
    registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
    startServer(patient());
    std::vector<std::unique_ptr<Holder>> holders;
    for (unsigned i = 0; i < c.sources.size(); ++i) {
      holders.push_back(std::make_unique<Holder>(c.kind, c.sources[i], server_->listeningPort(), c.renew, i));
      // One at a time, so that each takes a free place.
      ASSERT_TRUE(eventually([&] {
        return c.kind == Holder::Kind::request ? holders.back()->requests() > 0 : holders.back()->connections() > 0;
      }));
    }
    auto served = probe(probes);
    EXPECT_GE(served.remembered * 10, probes * 9) << served.remembered << " of " << probes;
    EXPECT_GE(served.unknown * 10, probes * 9) << served.unknown << " of " << probes;
    holders.clear();
    stopServer();
  }
}

// Whether the server has read every byte this peer sent: the kernel's queue
// of unread bytes on the server's end of the loopback connection is empty.
bool serverReadAll(const NativePeer& peer, std::uint16_t serverPort) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X", serverPort);
  char remote[32];
  std::snprintf(remote, sizeof remote, ":%04X", ntohs(local.sin_port));
  // The listener may be a dual-stack IPv6 socket.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state, queues;
      fields >> slot >> localAddress >> remoteAddress >> state >> queues;
      if (localAddress.ends_with(wanted) && remoteAddress.ends_with(remote)) {
        return queues.substr(queues.find(':') + 1) == "00000000";
      }
    }
  }
  return false;
}

// Only a complete description counts: the peer whose description is still
// arriving gives way like a silent one, the iPad that described itself keeps
// its place however many addresses come after it.
TEST_F(NativeServerLockOutTest, IPadThatDescribedItselfOutlastsPeersOfFourAddresses) {
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  auto custom = patient();
  custom.maxHandshakes = 4;
  startServer(custom);
  auto arriving = std::make_unique<NativePeer>();
  ASSERT_TRUE(arriving->connect("127.0.0.1", server_->listeningPort(), "127.0.0.2"));
  auto description = wireMessage(WireType::device, deviceJSON(test::deviceB).dump());
  ASSERT_TRUE(arriving->sendRaw(Bytes(description.begin(), description.begin() + 20)));
  ASSERT_TRUE(eventually([&] { return serverReadAll(*arriving, server_->listeningPort()); }));
  auto iPad = std::make_unique<NativePeer>();
  ASSERT_TRUE(iPad->connect("127.0.0.1", server_->listeningPort(), "127.0.0.1"));
  ASSERT_TRUE(introduce(*iPad, deviceJSON(deviceA)));
  std::vector<std::unique_ptr<NativePeer>> silent;
  for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
    silent.push_back(std::make_unique<NativePeer>());
    ASSERT_TRUE(silent.back()->connect("127.0.0.1", server_->listeningPort(), source));
  }
  drain();

  std::vector<std::unique_ptr<NativePeer>> newcomers;
  for (const char* source : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    newcomers.push_back(std::make_unique<NativePeer>());
    ASSERT_TRUE(newcomers.back()->connect("127.0.0.1", server_->listeningPort(), source));
    drain();
  }
  EXPECT_TRUE(arriving->waitClosed()) << "the oldest, its bytes notwithstanding";
  EXPECT_TRUE(silent[0]->waitClosed());
  EXPECT_TRUE(silent[1]->waitClosed());
  EXPECT_FALSE(iPad->waitClosed(std::chrono::milliseconds(50)));
  iPad->sendHello(registry_->credential(deviceA).value_or(""));
  EXPECT_TRUE(iPad->receiveOf(WireType::ready));
}

// A description protects its connection for the stall window from the
// `device` on, however long the peer took to send it; once the window is
// over without a `hello`, a newcomer takes its place.
TEST_F(NativeServerLockOutTest, TheStallWindowRunsFromTheDescription) {
  auto custom = patient();
  custom.maxHandshakes = 2;
  custom.maxLooks = 1;
  startServer(custom);
  auto connect = [&](const char* source) {
    auto peer = std::make_unique<NativePeer>();
    EXPECT_TRUE(peer->connect("127.0.0.1", server_->listeningPort(), source));
    EXPECT_TRUE(eventually([&] { return traced(std::string("incoming connection from ") + source); }));
    return peer;
  };
  auto slow = connect("127.0.0.2");
  advance(1.5);
  ASSERT_TRUE(introduce(*slow, deviceJSON(unknownID(2, 1), "Slow")));
  auto quick = connect("127.0.0.3");
  ASSERT_TRUE(introduce(*quick, deviceJSON(unknownID(2, 2), "Quick")));

  advance(1.0);  // 2.5 s after the slow one's accept, 1.0 s after its description
  auto newcomer = connect("127.0.0.4");
  ASSERT_TRUE(newcomer->sendDevice(deviceJSON(unknownID(2, 3), "Newcomer")));
  EXPECT_TRUE(newcomer->waitClosed()) << "every handshake place is held by a described peer";
  EXPECT_FALSE(slow->waitClosed(50ms));

  advance(1.5);  // their hello never came
  auto later = connect("127.0.0.5");
  EXPECT_TRUE(slow->waitClosed()) << "the one that described itself first";
  EXPECT_FALSE(quick->waitClosed(50ms));
}

// Requests waiting for the user have places of their own. When they are
// taken, a newer request of the same address replaces its oldest; one of
// another address replaces a request of an address that gave way lately, but
// never the request the window shows. The one that gives way is told
// `timeout` and leaves the window.
TEST_F(NativeServerLockOutTest, ARequestShownStaysAndOnlyWaitingOnesGiveWay) {
  auto custom = patient();
  custom.maxWaitingRequests = 2;
  startServer(custom);
  auto request = [&](const char* source, unsigned number) {
    auto peer = std::make_unique<NativePeer>();
    EXPECT_TRUE(peer->connect("127.0.0.1", server_->listeningPort(), source));
    EXPECT_TRUE(introduce(*peer, deviceJSON(unknownID(1, number), "Request " + std::to_string(number))));
    peer->sendHello();
    EXPECT_TRUE(peer->receiveOf(WireType::approvalPending)) << number;
    return peer;
  };
  auto names = [&] {
    std::vector<std::string> listed;
    for (const auto& shown : server_->connectionRequests()) listed.push_back(shown.name);
    return listed;
  };
  auto first = request("127.0.0.3", 1);
  auto second = request("127.0.0.2", 2);
  ASSERT_TRUE(eventually([&] { return names().size() == 2; }));
  auto third = request("127.0.0.2", 3);
  expectRefusal(*second, RejectionCode::timeout);
  EXPECT_TRUE(eventually([&] { return names() == std::vector<std::string>{"Request 1", "Request 3"}; }));

  // Another address: the request of the address that gave way goes, not
  // the one shown, however old.
  auto fourth = request("127.0.0.4", 4);
  expectRefusal(*third, RejectionCode::timeout);
  EXPECT_TRUE(eventually([&] { return names() == std::vector<std::string>{"Request 1", "Request 4"}; }));
  EXPECT_FALSE(first->waitClosed(50ms));
  EXPECT_FALSE(fourth->waitClosed(50ms));
}

// A peer of `source` (127.0.0.0/8) connected to the server.
std::unique_ptr<NativePeer> connectFrom(const char* source, std::uint16_t port) {
  auto peer = std::make_unique<NativePeer>();
  EXPECT_TRUE(peer->connect("127.0.0.1", port, source)) << source;
  return peer;
}

// The id crosses the network in the clear: a `device` naming a remembered
// iPad from any address but the one its credential came from last never
// pushes out the iPad's own handshake from there, which goes on to be
// admitted; the one that named it is closed unanswered.
TEST_F(NativeServerLockOutTest, ASpoofedIDNeverPushesOutTheIPadAtItsCredentialsAddress) {
  struct Case {
    const char* name;
    const char* spoofer;
  };
  const Case cases[] = {
      {"from another /24", "127.0.2.1"},
      {"from another address of the iPad's own /24", "127.0.1.9"},
  };
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  startServer(patient());
  const auto port = server_->listeningPort();
  {
    auto first = connectFrom("127.0.1.1", port);
    admit(first.get(), deviceA, deviceJSON(deviceA));
  }
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto iPad = connectFrom("127.0.1.1", port);
    ASSERT_TRUE(introduce(*iPad, deviceJSON(deviceA)));
    auto spoofer = connectFrom(c.spoofer, port);
    spoofer->sendDevice(deviceJSON(deviceA, "Spoofer"));
    EXPECT_TRUE(spoofer->waitClosed()) << "the spoofer is closed";
    EXPECT_FALSE(iPad->waitClosed(50ms)) << "the iPad's handshake stays";
    iPad->sendHello(registry_->credential(deviceA).value_or(""));
    EXPECT_TRUE(iPad->receiveOf(WireType::ready));
    iPad.reset();
    ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
  }
}

// Four iPads hold every iPad place and one of them, roaming, reconnects
// while its old link is half open: the newcomer gets a look, says who it is,
// and takes over its own stale place. Every other newcomer is refused once
// read (or once its look is over), so the four places stay a bound.
TEST_F(NativeServerLockOutTest, ARoamingIPadTakesItsOwnStalePlaceWhenEveryPlaceIsHeld) {
  startServer(patient());
  const auto port = server_->listeningPort();
  auto stale = connectFrom("127.0.1.1", port);
  admit(stale.get(), deviceA, deviceJSON(deviceA));
  // Three remembered iPads over the network (as many as the registry
  // remembers) and one at the cable.
  std::vector<std::unique_ptr<NativePeer>> others;
  for (const auto& id : {test::deviceB, test::deviceC}) others.push_back(admitted(id));
  others.push_back(tunnel(8));
  drain();
  ASSERT_EQ(server_->connectedCount(), 3);

  auto roaming = connectFrom("127.0.1.1", port);
  auto identity = introduce(*roaming, deviceJSON(deviceA));
  ASSERT_TRUE(identity && identity->type == WireType::hostIdentity);
  roaming->sendHello(registry_->credential(deviceA).value_or(""));
  EXPECT_TRUE(roaming->receiveOf(WireType::ready));
  EXPECT_TRUE(stale->waitClosed()) << "its stale connection is let go";

  auto fifth = connectFrom("127.0.1.5", port);
  fifth->sendDevice(deviceJSON(test::deviceD));
  EXPECT_TRUE(fifth->waitClosed()) << "another iPad, once read";
  auto silent = connectFrom("127.0.1.6", port);
  EXPECT_TRUE(silent->waitClosed()) << "one that says nothing, once its look is over";
  EXPECT_TRUE(eventually([&] { return traced("refused new connection from 127.0.1.6: 4 connections already open"); }));
  EXPECT_TRUE(traced("refused new connection from 127.0.1.5: 4 connections already open"));
  EXPECT_FALSE(roaming->waitClosed(50ms));
  for (auto& peer : others) EXPECT_FALSE(peer->waitClosed(50ms));
  EXPECT_EQ(server_->connectedCount(), 3);
}

class NativeServerPlacesTest : public test::NativeServerHarness {
 protected:
  std::size_t tracedCount(const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& line : traces()) count += line.find(fragment) != std::string::npos;
    return count;
  }
  // A connection from `source`, once the server has taken it in.
  std::unique_ptr<NativePeer> arrive(const char* source) {
    const std::string line = std::string("incoming connection from ") + source;
    const auto before = tracedCount(line);
    auto peer = connectFrom(source, server_->listeningPort());
    EXPECT_TRUE(eventually([&] { return tracedCount(line) > before; })) << source;
    return peer;
  }
};

// Silent connections of one address renewed as they give way, in the
// iPad's own /24: once they have given way a few times, theirs go before the
// iPad's young connection, older as it is, until its `device` comes.
TEST_F(NativeServerPlacesTest, SilentConnectionsOfAnAddressThatGaveWayGoBeforeTheIPadsOlderOne) {
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  auto custom = patient();
  custom.maxHandshakes = 2;
  startServer(custom);
  std::vector<std::unique_ptr<NativePeer>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(arrive("127.0.1.10"));
  auto iPad = arrive("127.0.1.1");
  for (int i = 0; i < 2; ++i) silent.push_back(arrive("127.0.1.10"));
  EXPECT_TRUE(silent[5]->waitClosed()) << "the renewals' own, younger than the iPad's";
  auto identity = introduce(*iPad, deviceJSON(deviceA));
  ASSERT_TRUE(identity && identity->type == WireType::hostIdentity);
  iPad->sendHello(registry_->credential(deviceA).value_or(""));
  EXPECT_TRUE(iPad->receiveOf(WireType::ready));
}

// While every handshake place is held, newcomers get looks, at most as many
// as there are: a newcomer past them takes the oldest look, and a look
// kept for someone who says nothing ends after its time, well before the
// handshake deadline, as does the look of one that took another's.
TEST_F(NativeServerPlacesTest, LooksAreBoundedPassedOnAndEndBeforeTheDeadline) {
  auto custom = patient();
  custom.maxHandshakes = 1;
  custom.maxLooks = 2;
  custom.handshakeDeadline = 2.0;
  startServer(custom);
  auto squatter = arrive("127.0.0.2");
  ASSERT_TRUE(introduce(*squatter, deviceJSON(unknownID(3, 1), "Squatter")));
  auto first = arrive("127.0.0.3");
  auto second = arrive("127.0.0.4");
  auto third = arrive("127.0.0.5");
  EXPECT_TRUE(first->waitClosed());
  EXPECT_TRUE(traced("evicted no-id/?/127.0.0.3: a new connection from 127.0.0.5 takes its place"));
  EXPECT_FALSE(traced("evicted no-id/?/127.0.0.3: a new connection from 127.0.0.4"));
  EXPECT_TRUE(eventually([&] {
    return traced("look of no-id/?/127.0.0.4 ended without a description") &&
           traced("look of no-id/?/127.0.0.5 ended without a description");
  })) << "each look ends by its own time, not by the deadline";
}

// A remembered iPad reconnects while its older connection holds an
// approval request and every handshake place is held: the older one goes
// and the newcomer, in a look, still gets a handshake place of its own.
TEST_F(NativeServerPlacesTest, AReconnectingIPadWhoseOlderConnectionHoldsARequestGetsAPlaceOfItsOwn) {
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  auto custom = patient();
  custom.maxHandshakes = 1;
  custom.maxLooks = 1;
  startServer(custom);
  auto older = arrive("127.0.0.1");
  ASSERT_TRUE(introduce(*older, deviceJSON(deviceA)));
  older->sendHello();
  ASSERT_TRUE(older->receiveOf(WireType::approvalPending));
  auto squatter = arrive("127.0.0.2");
  ASSERT_TRUE(introduce(*squatter, deviceJSON(unknownID(3, 2), "Squatter")));
  auto newer = arrive("127.0.0.1");
  auto identity = introduce(*newer, deviceJSON(deviceA));
  ASSERT_TRUE(identity && identity->type == WireType::hostIdentity);
  EXPECT_TRUE(older->waitClosed());
  EXPECT_TRUE(squatter->waitClosed());
  newer->sendHello(registry_->credential(deviceA).value_or(""));
  EXPECT_TRUE(newer->receiveOf(WireType::ready));
}

// Before admission only a few hundred bytes are due (and at most three
// pings wait for their send), so a connection not yet admitted that has a
// few KiB waiting unsent is a peer that does not read: it is closed. One
// that reads keeps its place. (Over a cable whose socket buffers are small.)
TEST_F(NativeServerPlacesTest, APeerThatDoesNotReadIsClosedOnceAFewKiBWaitUnsentBeforeAdmission) {
  startServer(patient());
  auto reading = tunnel(7, std::nullopt, 4096);
  auto stalled = tunnel(8, std::nullopt, 4096);
  for (auto* cable : {reading.get(), stalled.get()}) {
    ASSERT_TRUE(introduce(*cable, deviceJSON(cable == reading.get() ? test::deviceB : test::deviceC)));
    cable->sendHello();
    ASSERT_TRUE(cable->receiveOf(WireType::approvalPending));
  }
  std::size_t most = 0;
  for (int i = 0; i < 64 && !traced("bytes unread"); ++i) {
    NativeServerAccess::sendBeforeAdmission(*server_, 512);
    most = std::max(most, NativeServerAccess::unsentBeforeAdmission(*server_));
    ASSERT_TRUE(reading->receiveOf(WireType::ping));
  }
  EXPECT_TRUE(traced("bytes unread")) << "closed as a peer that does not read";
  EXPECT_LE(most, std::size_t{NativeServer::maxUnsentBytes});
  EXPECT_TRUE(stalled->waitClosed());
  EXPECT_FALSE(reading->waitClosed(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace mirava
