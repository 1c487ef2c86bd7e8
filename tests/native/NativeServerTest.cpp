#include "native/NativeServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "model/LocalAddresses.h"
#include "native/NativeServerSupport.h"

namespace mirava {
namespace {

using test::NativePeer;
using test::deviceA;
using test::deviceB;
using test::deviceJSON;
using test::text;


class NativeServerTest : public test::NativeServerHarness {
 protected:
  // Four connections that keep their places, each registered before the
  // next one arrives: three admitted iPads and a tunnel at the cable.
  std::vector<std::unique_ptr<NativePeer>> keptConnections() {
    std::vector<std::unique_ptr<NativePeer>> peers;
    for (const auto& id : {deviceA, deviceB, test::deviceC}) peers.push_back(admitted(id));
    peers.push_back(tunnel(8));
    drain();
    return peers;
  }

  // A new device whose approval request is listed.
  std::unique_ptr<NativePeer> pendingPeer(const std::string& id) {
    auto peer = connectPeer();
    auto identity = introduce(*peer, deviceJSON(id));
    EXPECT_TRUE(identity && identity->type == WireType::hostIdentity);
    peer->sendHello();
    auto pending = peer->receive();
    EXPECT_TRUE(pending && pending->type == WireType::approvalPending);
    EXPECT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
    return peer;
  }

  // A new device through approval; returns its stored credential.
  std::unique_ptr<NativePeer> pairByApproval(const std::string& id) {
    auto peer = pendingPeer(id);
    server_->respond(server_->connectionRequests().at(0).id, true);
    auto ready = peer->receive();
    EXPECT_TRUE(ready && ready->type == WireType::ready);
    auto info = peer->receive();
    EXPECT_TRUE(info && info->type == WireType::hostInfo);
    return peer;
  }
};

TEST_F(NativeServerTest, NewDeviceIsAdmittedAfterApprovalWithExactMessages) {
  startServer();
  auto peer = connectPeer();
  auto identity = introduce(*peer, deviceJSON(deviceA));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
  EXPECT_EQ(text(identity->payload), "{\"id\":\"" + server_->hostID() + "\",\"name\":\"Test Mac\"}");

  peer->sendHello();
  auto pending = peer->receive();
  ASSERT_TRUE(pending);
  EXPECT_EQ(wireMessage(pending->type, pending->payload), (Bytes{12, 0, 0, 0, 0}));

  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
  auto request = server_->connectionRequests().at(0);
  EXPECT_EQ(request.name, "Test iPad");
  EXPECT_EQ(request.model, "iPad Pro 11 英寸 3 代");
  EXPECT_EQ(request.system, "iPadOS 17.4.1");
  EXPECT_EQ(request.mode, ConnectionMode::lan);
  EXPECT_TRUE(request.remembersApproval);

  server_->respond(request.id, true);
  auto ready = peer->receive();
  ASSERT_TRUE(ready);
  EXPECT_EQ(wireMessage(ready->type, ready->payload), (Bytes{5, 0, 0, 0, 0}));
  auto info = peer->receive();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, WireType::hostInfo);
  auto json = nlohmann::json::parse(text(info->payload));
  auto record = registry_->record(deviceA);
  ASSERT_TRUE(record);
  EXPECT_EQ(json["id"], server_->hostID());
  EXPECT_EQ(json["name"], "Test Mac");
  EXPECT_TRUE(json["hosts"].is_array());
  EXPECT_EQ(json["screenRecordingGranted"], false);
  EXPECT_EQ(json["code"], record->credential);
  EXPECT_FALSE(json.contains("dockSide"));
  EXPECT_EQ(text(info->payload), "{\"id\":\"" + server_->hostID() + "\",\"name\":\"Test Mac\",\"hosts\":" +
                                     nlohmann::json(localIPv4s()).dump() +
                                     ",\"screenRecordingGranted\":false,\"code\":\"" + record->credential + "\"}");
  EXPECT_EQ(record->name, "Test iPad");

  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 1; }));
  auto devices = server_->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, deviceA);
  EXPECT_EQ(devices[0].screen, deviceA);
  EXPECT_TRUE(server_->connectionRequests().empty());
  EXPECT_EQ(keyframes(), std::vector<std::string>{deviceA});
  EXPECT_TRUE(traced("Mirava native: activated 1B4E28BA/Test iPad/127.0.0.1 mode=lan"));
}

TEST_F(NativeServerTest, RememberedDeviceWithCredentialIsAdmittedAndReplacesItsOlderConnection) {
  startServer();
  auto first = pairByApproval(deviceA);
  std::string credential = registry_->credential(deviceA).value_or("");
  ASSERT_EQ(credential.size(), 64u);

  auto second = connectPeer("::1");
  introduce(*second, deviceJSON(deviceA));
  second->sendHello(credential);
  auto ready = second->receive();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, WireType::ready);
  EXPECT_TRUE(first->waitClosed());  // dismissed without a notice
  ASSERT_TRUE(eventually([&] { return departed_.size() == 1 && server_->connectedCount() == 1; }));
  EXPECT_EQ(departed_[0], std::make_pair(deviceA, false));
  EXPECT_TRUE(traced("hello 1B4E28BA/Test iPad/::1 credential=present -> admit"));
}

TEST_F(NativeServerTest, ApprovalDeclinedRefusesAndRecordsTheDecline) {
  startServer();
  auto peer = pendingPeer(deviceA);
  server_->respond(server_->connectionRequests()[0].id, false);
  expectRefusal(*peer, RejectionCode::declined);
  ASSERT_EQ(registry_->declinedDevices().size(), 1u);
  EXPECT_EQ(registry_->declinedDevices()[0].id, deviceA);
  EXPECT_FALSE(registry_->record(deviceA));
  EXPECT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
  EXPECT_TRUE(refused_.empty());  // only blocked and full are reported
}

struct RefusalCase {
  const char* label;
  std::function<void(DeviceRegistry&)> prepare;
  std::string credential;
  bool automatic;
  RejectionCode code;
  bool reported;
};

TEST_F(NativeServerTest, RefusalsSendTheirCodeAndNoticeThenClose) {
  auto fill = [](DeviceRegistry& registry) {
    registry.remember("00000000-0000-4000-8000-000000000001", "one", std::nullopt, std::nullopt, std::nullopt);
    registry.remember("00000000-0000-4000-8000-000000000002", "two", std::nullopt, std::nullopt, std::nullopt);
    registry.remember("00000000-0000-4000-8000-000000000003", "three", std::nullopt, std::nullopt, std::nullopt);
  };
  auto rememberA = [](DeviceRegistry& registry) {
    registry.remember(deviceA, "A", std::nullopt, std::nullopt, std::nullopt);
  };
  std::vector<RefusalCase> cases = {
      {"wrong credential", rememberA, std::string(64, 'a'), false, RejectionCode::credentialRevoked, false},
      {"blocked", [](DeviceRegistry& r) { r.block(deviceA, "Blocked iPad"); }, "", false, RejectionCode::blocked, true},
      {"full", fill, "", false, RejectionCode::full, true},
      {"automatic, not remembered", [](DeviceRegistry&) {}, "", true, RejectionCode::manualConnectionRequired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stopServer();
    registry_ = std::make_shared<DeviceRegistry>();
    c.prepare(*registry_);
    refused_.clear();
    startServer();
    auto peer = connectPeer();
    introduce(*peer, deviceJSON(deviceA, "Test iPad", c.automatic));
    peer->sendHello(c.credential);
    expectRefusal(*peer, c.code);
    if (c.reported) {
      ASSERT_TRUE(eventually([&] { return refused_.size() == 1; }));
      EXPECT_EQ(refused_[0].first, c.code);
      EXPECT_EQ(refused_[0].second, "Test iPad");
    } else {
      EXPECT_TRUE(refused_.empty());
    }
  }
}

TEST_F(NativeServerTest, RequestExpiresAfterItsTimeAndHelloIsThenNotEvaluated) {
  startServer();
  auto peer = pendingPeer(deviceA);
  clock_ = clock_ + 59.9;
  // A younger request survives a hello (nothing is sent back).
  peer->sendHello();
  EXPECT_FALSE(peer->receive(std::chrono::milliseconds(200)));
  clock_ = clock_ + 0.1;
  peer->sendHello();
  expectRefusal(*peer, RejectionCode::timeout);
  EXPECT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
}

TEST_F(NativeServerTest, UnansweredRequestIsRefusedByTheHeartbeat) {
  startServer();
  auto peer = pendingPeer(deviceA);
  clock_ = clock_ + 60;
  expectRefusal(*peer, RejectionCode::timeout);
}

TEST_F(NativeServerTest, ConnectionLimitRefusesTheFifthNetworkConnection) {
  startServer();
  auto peers = keptConnections();
  auto fifth = connectPeer();
  EXPECT_TRUE(fifth->waitClosed());
  EXPECT_TRUE(traced("refused new connection from 127.0.0.1: 4 connections already open"));
  for (auto& peer : peers) EXPECT_FALSE(peer->waitClosed(std::chrono::milliseconds(50)));
  EXPECT_EQ(server_->connectedCount(), 3);
}

TEST_F(NativeServerTest, SilentConnectionIsClosedAtTheDeadlineButAPendingOneStays) {
  startServer();
  auto silent = connectPeer();
  auto waiting = pendingPeer(deviceA);
  EXPECT_TRUE(silent->waitClosed(std::chrono::milliseconds(3000)));
  EXPECT_FALSE(waiting->waitClosed(std::chrono::milliseconds(700)));
  EXPECT_TRUE(traced("closed no-id/?/127.0.0.1 activated=false authorized=false closing=false"));
}

TEST_F(NativeServerTest, OversizedFrameClosesOnlyItsSender) {
  startServer();
  auto bad = connectPeer();
  auto good = connectPeer();
  bad->sendRaw(Bytes{9, 0x00, 0x80, 0x00, 0x01});  // 8 MiB + 1
  EXPECT_TRUE(bad->waitClosed());
  auto identity = introduce(*good, deviceJSON(deviceA));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
}

TEST_F(NativeServerTest, StopClosesEverythingWithoutDepartures) {
  startServer();
  auto peer = pairByApproval(deviceA);
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 1; }));
  server_->stop();
  EXPECT_TRUE(peer->waitClosed());
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
  main_->runPending();
  EXPECT_TRUE(departed_.empty());
  EXPECT_TRUE(server_->devices().empty());
  EXPECT_EQ(log_->last(), std::nullopt);  // the advertisement went with the listener
}

TEST_F(NativeServerTest, DroppedAdmittedConnectionReportsDeparture) {
  startServer();
  auto peer = pairByApproval(deviceA);
  peer->close();
  ASSERT_TRUE(eventually([&] { return departed_.size() == 1 && server_->connectedCount() == 0; }));
  EXPECT_EQ(departed_[0], std::make_pair(deviceA, true));
}

TEST_F(NativeServerTest, PeerTextsNeverBreakATraceLine) {
  startServer();
  auto peer = connectPeer();
  auto description = deviceJSON("evil\nMirava native: activated\x1b[2J");
  description["displayName"] = "bad\r\nname";
  introduce(*peer, description);
  for (const auto& line : traces()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_TRUE(traced("device info evil?Mir/bad name/127.0.0.1 model=iPad13,4"));
}

struct DescriptionCase {
  const char* label;
  std::function<void(nlohmann::json&)> change;
  std::string name;
  std::string model;
  std::string system;
};

TEST_F(NativeServerTest, DeviceDescriptionMembersAreCheckedAndCleaned) {
  std::vector<DescriptionCase> cases = {
      {"as sent", [](nlohmann::json&) {}, "Test iPad", "iPad Pro 11 英寸 3 代", "iPadOS 17.4.1"},
      {"old system", [](nlohmann::json& d) { d["os"]["version"] = "12.5.7"; }, "Test iPad", "iPad Pro 11 英寸 3 代", "iOS 12.5.7"},
      {"bad version", [](nlohmann::json& d) { d["os"]["version"] = "1.2.3.4.5"; }, "Test iPad", "iPad Pro 11 英寸 3 代", ""},
      {"long model", [](nlohmann::json& d) { d["model"] = "iPad" + std::string(29, '1'); }, "Test iPad", "", "iOS 17.4.1"},
      {"model with space", [](nlohmann::json& d) { d["model"] = "iPad 13"; }, "Test iPad", "", "iOS 17.4.1"},
      {"messy name", [](nlohmann::json& d) { d["displayName"] = "  My\n  iPad\t "; }, "My iPad", "iPad Pro 11 英寸 3 代", "iPadOS 17.4.1"},
      {"empty display name", [](nlohmann::json& d) { d["displayName"] = " \n"; d["name"] = "Kitchen"; }, "Kitchen", "iPad Pro 11 英寸 3 代", "iPadOS 17.4.1"},
      {"no names", [](nlohmann::json& d) { d.erase("displayName"); }, "iPad Pro 11 英寸 3 代", "iPad Pro 11 英寸 3 代", "iPadOS 17.4.1"},
  };
  startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto description = deviceJSON(deviceA);
    c.change(description);
    auto peer = connectPeer();
    introduce(*peer, description);
    peer->sendHello();
    ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
    auto request = server_->connectionRequests()[0];
    EXPECT_EQ(request.name, c.name);
    EXPECT_EQ(request.model, c.model);
    EXPECT_EQ(request.system, c.system);
    peer->close();
    ASSERT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
  }
}

// An iPad whose name holds bytes that are not UTF-8 is still read: its texts
// are made valid where they come in, so they can be stored and sent later.
TEST_F(NativeServerTest, ADescriptionWithMalformedUtf8IsReadWithItsTextsMadeValid) {
  startServer();
  auto description = deviceJSON(deviceA);
  description["displayName"] = "Bob@s iPad";
  std::string raw = description.dump();
  raw.replace(raw.find("Bob@s"), 5, "Bob\xFFs");
  auto peer = connectPeer();
  ASSERT_TRUE(peer->send(WireType::device, raw));
  auto identity = peer->receive();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
  peer->sendHello();
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
  EXPECT_EQ(server_->connectionRequests()[0].name, "Bob\uFFFDs iPad");
  EXPECT_EQ(server_->connectionRequests()[0].model, "iPad Pro 11 英寸 3 代");
}

TEST_F(NativeServerTest, DeviceIdsAreCanonicalOrKeptOrIgnored) {
  startServer();
  auto lower = connectPeer();
  introduce(*lower, deviceJSON("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  EXPECT_TRUE(traced("device info 1B4E28BA/Test iPad/127.0.0.1 model=iPad13,4 display=2388x1668@2.0"));
  // Not a UUID: kept as sent, but hello treats the connection as having no id.
  auto odd = connectPeer();
  introduce(*odd, deviceJSON("not-a-uuid"));
  EXPECT_TRUE(traced("device info not-a-uu/"));
  odd->sendHello();
  expectRefusal(*odd, RejectionCode::identityUnavailable);
  // 65 characters: ignored.
  auto longer = connectPeer();
  introduce(*longer, deviceJSON(std::string(65, 'A')));
  EXPECT_TRUE(traced("device info no-id/"));
}

// ---------------------------------------------------------------------------
// USB tunnels

class NativeServerUSBTest : public NativeServerTest {};

TEST_F(NativeServerUSBTest, CableAdmitsUnknownDeviceWithoutApproval) {
  startServer();
  auto peer = tunnel();
  introduce(*peer, deviceJSON(deviceA));
  peer->send(WireType::requestKey);
  auto ready = peer->receive();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, WireType::ready);
  auto info = peer->receive();
  ASSERT_TRUE(info);
  auto json = nlohmann::json::parse(text(info->payload));
  ASSERT_TRUE(registry_->record(deviceA));
  EXPECT_EQ(json["code"], registry_->record(deviceA)->credential);  // a new record's own credential
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 1; }));
  EXPECT_EQ(server_->devices()[0].mode, ConnectionMode::usb);
  cancel_();
  EXPECT_TRUE(peer->waitClosed());
  ASSERT_TRUE(eventually([&] { return done_.load() == 1; }));
  EXPECT_EQ(departed_.at(0), std::make_pair(deviceA, true));
}

TEST_F(NativeServerUSBTest, CableGivesARememberedDeviceAFreshCredentialInsteadOfItsStoredOne) {
  auto stored = registry_->remember(deviceA, "A", std::nullopt, std::nullopt, std::nullopt)->credential;
  startServer();
  auto peer = tunnel();
  introduce(*peer, deviceJSON(deviceA));
  peer->send(WireType::requestKey);
  ASSERT_TRUE(peer->receive());
  auto info = peer->receive();
  ASSERT_TRUE(info);
  auto json = nlohmann::json::parse(text(info->payload));
  ASSERT_TRUE(json.contains("code"));
  EXPECT_NE(json["code"], stored);
  EXPECT_EQ(json["code"], registry_->credential(deviceA));
  // The stored credential no longer admits anyone.
  EXPECT_EQ(registry_->admission(deviceA, stored, false).rejection(), RejectionCode::credentialRevoked);
}

TEST_F(NativeServerUSBTest, CableRefusalsFollowTheRegistry) {
  startServer();
  {
    auto peer = tunnel();
    introduce(*peer, deviceJSON(deviceA, "A", true));
    peer->send(WireType::requestKey);
    expectRefusal(*peer, RejectionCode::manualConnectionRequired);
  }
  registry_->block(deviceB, "B");
  {
    auto peer = tunnel();
    introduce(*peer, deviceJSON(deviceB));
    peer->send(WireType::requestKey);
    expectRefusal(*peer, RejectionCode::blocked);
  }
}

TEST_F(NativeServerUSBTest, UsbTunnelIsAdoptedEvenWhenFourConnectionsAreOpen) {
  startServer();
  auto peers = keptConnections();
  auto peer = tunnel();
  auto identity = introduce(*peer, deviceJSON(deviceA));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
}

// ---------------------------------------------------------------------------
// Identity and advertisement

TEST_F(NativeServerTest, HostIdIsReadCanonicalAndReplacedWhenUnreadable) {
  defaults_->set("nativeHostID", "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  auto server = NativeServer::make(registry_, options());
  EXPECT_EQ(server->hostID(), "1B4E28BA-2FA1-41D2-883F-0016D3CCA427");
  EXPECT_EQ(defaults_->string("nativeHostID"), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");

  defaults_->set("nativeHostID", "not a uuid");
  auto other = NativeServer::make(registry_, options());
  EXPECT_TRUE(DeviceRegistry::isValidDeviceID(other->hostID()));
  EXPECT_EQ(defaults_->string("nativeHostID"), other->hostID());
}

TEST_F(NativeServerTest, AdvertisementCarriesModeIdAndShortenedName) {
  struct Case {
    std::optional<std::string> stored;
    std::string advertised;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "direct"}, {"usb", "direct"}, {"lan", "lan"}, {"bogus", "direct"}}) {
    SCOPED_TRACE(c.advertised);
    if (c.stored) {
      defaults_->set("defaultConnectionMode", *c.stored);
    } else {
      defaults_->remove("defaultConnectionMode");
    }
    auto custom = options();
    custom.macName = std::string(100, 'M');
    startServer(custom);
    auto service = log_->last();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name, "Mirava-" + server_->hostID());
    EXPECT_EQ(service->type, "_mirava._tcp");
    EXPECT_EQ(service->port, server_->listeningPort());
    ASSERT_EQ(service->txt.size(), 3u);  // no directIPv6 without awdl0
    EXPECT_EQ(service->txt[0].first, "preferredMode");
    EXPECT_EQ(text(service->txt[0].second), c.advertised);
    EXPECT_EQ(service->txt[1], std::make_pair(std::string("id"), Bytes(server_->hostID().begin(), server_->hostID().end())));
    EXPECT_EQ(text(service->txt[2].second), std::string(80, 'M'));
    stopServer();
  }
}

TEST_F(NativeServerTest, LongNameIsCutAtACharacterBoundaryToFitATxtString) {
  auto custom = options();
  std::string name;
  for (int i = 0; i < 90; ++i) name += "名";  // 3 bytes each
  custom.macName = name;
  startServer(custom);
  auto value = log_->last()->txt[2].second;
  EXPECT_LE(value.size(), 250u);
  EXPECT_EQ(value.size() % 3, 0u);
  EXPECT_EQ(text(value), name.substr(0, value.size()));
}

TEST_F(NativeServerTest, PreferredModeChangesReadvertiseButUsbIsIgnored) {
  startServer();
  auto before = log_->count();
  server_->updatePreferredMode(ConnectionMode::usb);
  server_->updatePreferredMode(ConnectionMode::lan);
  ASSERT_TRUE(eventually([&] { return log_->count() == before + 1; }));
  EXPECT_EQ(text(log_->last()->txt[0].second), "lan");
}

TEST_F(NativeServerTest, StartFailsWhenThePortIsTaken) {
  startServer();
  auto custom = options();
  custom.port = server_->listeningPort();
  auto other = NativeServer::make(registry_, custom);
  EXPECT_THROW(other->start(), std::system_error);
}

// ---------------------------------------------------------------------------
// Names

struct NameCase {
  nlohmann::json value;
  std::optional<std::string> cleaned;
};

TEST(NativeServerNames, CleanDeviceNameJoinsWordsAndDropsControls) {
  std::vector<NameCase> cases = {
      {"My  iPad", "My iPad"},
      {"  line\nbreak\r\n  here  ", "line break here"},
      {"tab\tand\u200Bzero", "tab and zero"},
      {"\u202Eevil", "evil"},
      {" \n\t ", std::nullopt},
      {42, std::nullopt},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(NativeServer::cleanDeviceName(&c.value), c.cleaned);
  }
  EXPECT_EQ(NativeServer::cleanDeviceName(nullptr), std::nullopt);
}

TEST(NativeServerNames, FallbackNames) {
  NativeServer::Client client(false, {}, {});
  EXPECT_EQ(NativeServer::fallbackName(client, std::nullopt), "iPad");
  EXPECT_EQ(NativeServer::fallbackName(client, "Kitchen"), "Kitchen");
  client.deviceID = "ABCDEF-1A2B";
  EXPECT_EQ(NativeServer::fallbackName(client, std::nullopt), "iOS · 1A2B");
  EXPECT_EQ(NativeServer::fallbackName(client, "iPad"), "iPad · 1A2B");
  client.model = "iPad13,4";
  EXPECT_EQ(NativeServer::fallbackName(client, "iPad"), "iPad Pro 11 英寸 3 代");
  client.model = "iPad99,9";  // unknown: the family name is generic, the identifier is not
  EXPECT_EQ(NativeServer::fallbackName(client, std::nullopt), "iPad99,9");
  EXPECT_EQ(NativeServer::deviceModel(client), "iPad99,9");
}

}  // namespace
}  // namespace mirava
