// The published snapshots, the device commands, the host information and the
// report devices, over loopback connections and USB tunnels.

#include <gtest/gtest.h>

#include <future>

#include "model/LocalAddresses.h"
#include "model/RecentDevices.h"
#include "native/NativeServer.h"
#include "native/NativeServerSupport.h"
#include "support/TempDir.h"
#include "support/usbmuxd/USBMuxDouble.h"

namespace mirava {
namespace {

using test::NativePeer;
using test::deviceA;
using test::deviceB;
using test::deviceC;
using test::deviceJSON;
using test::reportHardware;
using test::text;

nlohmann::json zoomingDevice(const std::string& id) {
  auto description = deviceJSON(id);
  description["remoteZoom"] = true;
  return description;
}

// Base of all fixtures here. Members inherited from the harness, such as reports_ and viewports_,
// grow for the whole test, so the tests compare sizes or look at the last entry.
class NativeServerPublishTest : public test::NativeServerHarness {
 protected:
  void SetUp() override {
    // The harness must be set up first: options() captures the defaults store and the advertiser
    // log that it creates.
    NativeServerHarness::SetUp();
    auto custom = options();
    // Zero leaves heartbeat ticks to the test, so no timer traffic slips in between the messages a
    // test reads one by one.
    custom.heartbeatInterval = 0;
    startServer(custom);
  }

  // Keeps the order of the published list, so comparing the result with a vector checks the order
  // as well as the members.
  std::vector<std::string> deviceIDs() {
    std::vector<std::string> ids;
    for (const auto& device : server_->devices()) ids.push_back(device.id);
    return ids;
  }

  // A device whose approval request is listed (hello at the current clock).
  std::unique_ptr<NativePeer> pending(const std::string& id, const std::string& name = "Test iPad") {
    auto peer = connectPeer();
    // Counted before the hello, so the wait below also works when other requests are already
    // listed.
    auto before = server_->connectionRequests().size();
    introduce(*peer, deviceJSON(id, name));
    // A hello without a credential is what leads to an approval request; admit() sends the
    // credential and is let in at once.
    peer->sendHello();
    EXPECT_TRUE(peer->receiveOf(WireType::approvalPending));
    EXPECT_TRUE(eventually([&] { return server_->connectionRequests().size() > before; }));
    return peer;
  }

  // The next host information the peer gets, as JSON.
  nlohmann::json nextHostInfo(NativePeer& peer) {
    // Takes exactly the next message, whatever its type. A passing check therefore also proves
    // that nothing else was sent to this peer before the host information.
    auto info = peer.receive();
    EXPECT_TRUE(info && info->type == WireType::hostInfo);
    // Exceptions are switched off: a malformed payload gives a discarded value and a missing
    // message gives null, and is_object() is false for both.
    return info ? nlohmann::json::parse(text(info->payload), nullptr, false) : nlohmann::json();
  }
};

TEST_F(NativeServerPublishTest, DevicesAreListedInActivationOrderAndAReconnectMovesToTheEnd) {
  auto b = admitted(deviceB);
  auto a = admitted(deviceA);
  ASSERT_TRUE(eventually([&] { return deviceIDs() == std::vector<std::string>{deviceB, deviceA}; }));
  auto again = admitted(deviceB);  // replaces B's older connection
  ASSERT_TRUE(eventually([&] { return deviceIDs() == std::vector<std::string>{deviceA, deviceB}; }));
  EXPECT_EQ(server_->connectedCount(), 2);
  // Index 1 is B, which the reconnect moved behind A.
  auto device = server_->devices()[1];
  EXPECT_EQ(device.name, "Test iPad");
  EXPECT_EQ(device.screen, deviceB);
  EXPECT_EQ(device.mode, ConnectionMode::lan);
  EXPECT_FALSE(device.usb());
  // Both this text and the bare version below derive from the "17.4.1" in deviceJSON's os member.
  EXPECT_EQ(device.system, "iPadOS 17.4.1");
  EXPECT_EQ(device.version, "17.4.1");
  EXPECT_FALSE(device.initialized);
  EXPECT_FALSE(device.remoteZoom);
}

TEST_F(NativeServerPublishTest, RequestsAreListedOldestFirst) {
  // The clock runs backwards on purpose: the first hello is stamped 12 and the second 10. Sorting
  // by arrival would give Later, Earlier; sorting by time gives Earlier, Later.
  clock_ = 12;
  auto later = pending(deviceA, "Later");
  clock_ = 10;
  auto earlier = pending(deviceB, "Earlier");
  auto requests = server_->connectionRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name, "Earlier");
  EXPECT_EQ(requests[1].name, "Later");
  EXPECT_EQ(requests[0].system, "iPadOS 17.4.1");
  EXPECT_EQ(requests[0].mode, ConnectionMode::lan);
  // The answer goes by the request's own id, so the other request must stay untouched.
  server_->respond(requests[0].id, false);
  EXPECT_TRUE(earlier->receiveOf(WireType::rejection));
  // Silence can't be awaited, so this spends 100 ms of real time to see that the refusal did not
  // reach the other peer.
  EXPECT_FALSE(later->receive(std::chrono::milliseconds(100)));
}

TEST_F(NativeServerPublishTest, ReportSnapshotsNameTheConnectionKind) {
  auto wifi = admitted(deviceA);
  // The emptiness check guards back(), which is undefined on an empty vector. Later waits can
  // leave it out because reports_ does not shrink.
  ASSERT_TRUE(eventually([&] { return !reports_.empty() && reports_.back().connection == MacReportProtocol::Connection::wifi; }));
  auto usb = tunnel();
  // With a peer passed in, admit() returns null and the caller keeps ownership, so the result is
  // dropped here.
  admit(usb.get(), deviceB, deviceJSON(deviceB));
  // Both devices are connected at this point, so usb takes precedence over wifi in the snapshot.
  ASSERT_TRUE(eventually([&] { return reports_.back().connection == MacReportProtocol::Connection::usb; }));
  EXPECT_TRUE(server_->usbStreaming());
  wifi->close();
  usb->close();
  // The count is published before the report is posted to the main queue.
  ASSERT_TRUE(eventually([&] {
    return server_->connectedCount() == 0 && reports_.back().connection == MacReportProtocol::Connection::none;
  }));
  EXPECT_TRUE(reports_.back().devices.empty());
  EXPECT_FALSE(server_->usbStreaming());
  // At least as many, not equally many: a change may also be announced without a report.
  EXPECT_GE(changes_, static_cast<int>(reports_.size()));  // every report comes with a change
}

TEST_F(NativeServerPublishTest, SetZoomSendsOnlyValuesInRangeToAppsThatZoom) {
  auto zooming = connectPeer();
  // admitted() would send the plain description, so the peer that can zoom is introduced by hand.
  admit(zooming.get(), deviceA, zoomingDevice(deviceA));
  auto plain = admitted(deviceB);
  // The bounds are inclusive: 49 and 201 are dropped, 50 and 200 go out. All four fit in a byte,
  // so the cast does not alter them.
  for (int value : {49, 50, 200, 201}) server_->setZoom(deviceA, static_cast<std::uint8_t>(value));
  // A value in range, so that the missing remoteZoom is the sole reason for dropping it.
  server_->setZoom(deviceB, 100);
  server_->broadcastHostInfo();  // a marker behind the commands
  auto first = zooming->receive();
  ASSERT_TRUE(first);
  // The payload is the single byte 50; the 0, 0, 0, 1 before it is its length. As this is the
  // first message read, 49 was not sent.
  EXPECT_EQ(wireMessage(first->type, first->payload), (Bytes{16, 0, 0, 0, 1, 50}));
  auto second = zooming->receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(wireMessage(second->type, second->payload), (Bytes{16, 0, 0, 0, 1, 200}));
  // Reading the marker directly after 200 shows that 201 was not sent.
  EXPECT_TRUE(nextHostInfo(*zooming).is_object());
  EXPECT_TRUE(nextHostInfo(*plain).is_object());  // nothing before it
  EXPECT_TRUE(server_->devices()[0].remoteZoom);
}

TEST_F(NativeServerPublishTest, HostInformationFollowsPermissionAndSides) {
  auto a = admitted(deviceA);
  auto b = admitted(deviceB);
  // lastHostInfo_ belongs to the latest admit(), which was B's, so the code must be B's credential
  // and not A's.
  EXPECT_EQ(lastHostInfo_["code"], registry_->credential(deviceB));
  EXPECT_FALSE(lastHostInfo_.contains("dockSide"));
  EXPECT_EQ(lastHostInfo_["screenRecordingGranted"], false);
  EXPECT_TRUE(lastHostInfo_["hosts"].is_array());

  server_->updateScreenSides({{deviceA, "left"}});
  // Each peer has to consume its copy of this broadcast, or the reads further down would see this
  // message instead of the next one.
  auto infoA = nextHostInfo(*a);
  EXPECT_EQ(infoA["dockSide"], "left");
  EXPECT_FALSE(nextHostInfo(*b).contains("dockSide"));  // B's side did not change, B still hears

  server_->updateScreenSides({{deviceA, "left"}});   // the same map: nothing
  server_->updateScreenRecordingPermission(false);   // unchanged: nothing
  server_->updateScreenRecordingPermission(true);
  // This also proves that the two calls before were silent: had either sent something, the next
  // message would still carry false.
  EXPECT_EQ(nextHostInfo(*a)["screenRecordingGranted"], true);
  EXPECT_EQ(nextHostInfo(*b)["screenRecordingGranted"], true);
  // Member order and names, for the device whose side is known.
  server_->broadcastHostInfo();
  auto info = a->receive();
  ASSERT_TRUE(info);
  // Built from the addresses at this moment, in the same compact form that the server sends.
  std::string hosts = nlohmann::json(localIPv4s()).dump();
  EXPECT_EQ(text(info->payload), "{\"id\":\"" + server_->hostID() + "\",\"name\":\"Test Mac\",\"hosts\":" + hosts +
                                     ",\"screenRecordingGranted\":true,\"dockSide\":\"left\",\"code\":\"" +
                                     *registry_->credential(deviceA) + "\"}");
}

TEST_F(NativeServerPublishTest, ZoomViewportsArePublishedOnlyWhenTheyChange) {
  auto a = admitted(deviceA);
  // Without this the server ignores the viewports that follow, as the second half of the test
  // shows with B.
  a->send(WireType::ready);
  auto viewport = ZoomViewport::make(1000, 2000, 6000, 7000);
  // Big-endian pairs in the order left, top, right, bottom: 0x03E8 is 1000, 0x07D0 is 2000, 0x03E8
  // is 1000 again and 0x1B58 is 7000. With left equal to right there is no width, so it is
  // refused.
  Bytes flat{0x03, 0xE8, 0x07, 0xD0, 0x03, 0xE8, 0x1B, 0x58};  // left equal to right
  a->sendZoomViewport(flat);
  a->sendZoomViewport(viewport->encoded());
  a->sendZoomViewport(viewport->encoded());
  a->sendZoomViewport(Bytes{1, 2, 3});  // neither empty nor a viewport
  a->sendVideoStatus("playing");            // heard once the snapshot shows it
  // The status was sent last on the same connection, so once it shows, the four viewport messages
  // before it have been handled.
  ASSERT_TRUE(eventually([&] { return server_->hasDisplayedFrame(); }));
  // Draining the server's queue and then the main queue brings in any surplus callback before the
  // count; otherwise a second publish could arrive after the check and go unnoticed.
  drain();
  main_->runPending();
  ASSERT_EQ(viewports_.size(), 1u);
  EXPECT_EQ(viewports_[0], (std::map<std::string, ZoomViewport>{{deviceA, *viewport}}));
  // An empty payload is valid and clears the viewport, which counts as a change.
  a->sendZoomViewport({});
  ASSERT_TRUE(eventually([&] { return viewports_.size() == 2; }));
  EXPECT_TRUE(viewports_[1].empty());
  // An app that has not confirmed itself is not heard.
  auto b = admitted(deviceB);
  b->sendZoomViewport(viewport->encoded());
  b->send(WireType::ready);
  // Differs from the one sent before ready. If that had been heard, the third map would hold 1000,
  // 2000, 6000, 7000 instead.
  b->sendZoomViewport(ZoomViewport::make(0, 0, 5000, 5000)->encoded());
  ASSERT_TRUE(eventually([&] { return viewports_.size() == 3; }));
  EXPECT_EQ(viewports_[2], (std::map<std::string, ZoomViewport>{{deviceB, *ZoomViewport::make(0, 0, 5000, 5000)}}));
  // A connection that closes leaves the map with the next publish.
  b->close();
  ASSERT_TRUE(eventually([&] { return viewports_.size() == 4; }));
  // A is still connected but cleared its viewport earlier, so the map is empty once B leaves.
  EXPECT_TRUE(viewports_[3].empty());
}

TEST_F(NativeServerPublishTest, DisconnectDismissesWithTheNoticeAndDisconnectAllClearsRequests) {
  auto a = admitted(deviceA);
  auto b = admitted(deviceB);
  auto waiting = pending(deviceC);
  server_->disconnect(deviceA);
  auto notice = a->receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->type, WireType::error);
  EXPECT_EQ(text(notice->payload), NativeServer::disconnectedMessage);
  EXPECT_TRUE(a->waitClosed());
  ASSERT_TRUE(eventually([&] { return departed_.size() == 1; }));
  // The flag tells a drop from a dismissal: false here because the Mac ended it, true for B below
  // because the peer's side closed.
  EXPECT_EQ(departed_[0], std::make_pair(deviceA, false));

  b->close();  // a drop over the network
  ASSERT_TRUE(eventually([&] { return departed_.size() == 2 && server_->connectedCount() == 0; }));
  EXPECT_EQ(departed_[1], std::make_pair(deviceB, true));
  EXPECT_TRUE(server_->wifiDropped());

  // No admitted device is left, so this exercises the waiting request alone. It must be told and
  // closed, and the drop mark that B left must go too.
  server_->disconnectAll();
  EXPECT_TRUE(waiting->receiveOf(WireType::error));
  EXPECT_TRUE(waiting->waitClosed());
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
  EXPECT_FALSE(server_->wifiDropped());
}

TEST_F(NativeServerPublishTest, WifiDropIsReportedForTwentySecondsWhileNoneIsAdmitted) {
  auto a = admitted(deviceA);
  a->close();
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
  EXPECT_TRUE(server_->wifiDropped());
  // The fake clock stood still at 1000 when A closed, so this reads 1019.9, just inside the twenty
  // seconds; the next step reaches 1020, where the mark has already ended.
  advance(19.9);
  EXPECT_TRUE(server_->wifiDropped());
  advance(0.1);
  EXPECT_FALSE(server_->wifiDropped());
}

TEST_F(NativeServerPublishTest, StateIsPublishedAgainWhenTheWifiDropMarkRunsOut) {
  // The refresh interval is an option given at start, so the server from SetUp has to go before
  // one with a short interval replaces it.
  stopServer();
  auto custom = options();
  custom.heartbeatInterval = 0;
  custom.wifiDropRefresh = 0.05;
  startServer(custom);
  auto a = admitted(deviceA);
  a->close();
  ASSERT_TRUE(eventually([&] {
    return server_->connectedCount() == 0 && reports_.back().connection == MacReportProtocol::Connection::none;
  }));
  // Counted up to the close's own report: the refresh, on a short real timer,
  // may already have come behind it.
  std::size_t published = reports_.size();
  while (published > 1 && reports_[published - 2].connection == MacReportProtocol::Connection::none) --published;
  // The refresh comes from a real timer of 0.05 s, but the drop is judged by the fake clock.
  // Without this step the clock would still be inside the twenty seconds and the mark would read
  // as set.
  advance(20.5);
  // Nothing else happens: the refresh alone publishes, and the window then reads no drop.
  ASSERT_TRUE(eventually([&] { return reports_.size() > published; }));
  EXPECT_FALSE(server_->wifiDropped());
}

TEST_F(NativeServerPublishTest, ForgetIsRefusedWhileConnectedOrWaiting) {
  // Creates the registry record by hand so that there is something to forget while the device is
  // not yet admitted.
  registry_->remember(deviceA, "A", std::nullopt, std::nullopt, std::nullopt);
  RecentDevices::touch(deviceA, "A", false, *defaults_);
  auto waiting = pending(deviceA);  // remembered, but no credential presented
  EXPECT_FALSE(server_->forgetDevice(deviceA));
  // A refusal must leave the record intact, not half removed.
  EXPECT_TRUE(registry_->record(deviceA));
  waiting->close();
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().empty(); }));
  auto a = admitted(deviceA);
  EXPECT_FALSE(server_->forgetDevice(deviceA));
  a->close();
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
  // Accepted now that the device is neither connected nor waiting; both the record and the entry
  // in the recent list must go.
  EXPECT_TRUE(server_->forgetDevice(deviceA));
  EXPECT_FALSE(registry_->record(deviceA));
  for (const auto& entry : RecentDevices::all(*defaults_)) EXPECT_NE(entry.id, deviceA);
  EXPECT_FALSE(server_->forgetDevice(deviceA));  // nothing left to forget
}

TEST_F(NativeServerPublishTest, BlockNamesTheDeviceFromWhatIsKnownAndRefusesItsConnections) {
  // B is known from the recent list alone and C from nowhere, which gives B its recent name and C
  // the fallback "iPad".
  RecentDevices::touch(deviceB, "Recent B", false, *defaults_);
  server_->blockDevice(deviceB);
  server_->blockDevice(deviceC);
  auto blocked = registry_->blockedDevices();
  ASSERT_EQ(blocked.size(), 2u);
  std::map<std::string, std::string> names;
  for (const auto& entry : blocked) names[entry.id] = entry.name;
  EXPECT_EQ(names[deviceB], "Recent B");
  EXPECT_EQ(names[deviceC], "iPad");
  // Blocking B also takes it off the recent list.
  EXPECT_TRUE(RecentDevices::all(*defaults_).empty());

  auto a = admitted(deviceA);  // remembered as "Pad", connected as "Test iPad"
  server_->blockDevice(deviceA);
  expectRefusal(*a, RejectionCode::blocked);
  // The refusal callback and the connection count are published separately, so both are awaited.
  ASSERT_TRUE(eventually([&] { return refused_.size() == 1 && server_->connectedCount() == 0; }));
  // The name of the live connection wins over the "Pad" stored in the registry.
  EXPECT_EQ(refused_[0], std::make_pair(RejectionCode::blocked, std::string("Test iPad")));
  EXPECT_TRUE(registry_->isBlocked(deviceA));
  EXPECT_FALSE(registry_->record(deviceA));

  server_->unblockDevice(deviceA);
  EXPECT_FALSE(registry_->isBlocked(deviceA));
}

TEST_F(NativeServerPublishTest, SynchronousCommandsWaitForABusyQueueWithoutDeadlock) {
  auto a = admitted(deviceA);
  // A stand-in main thread issues the commands while the queue is occupied.
  NativeServerAccess::occupy(*server_, std::chrono::milliseconds(200));
  auto result = std::async(std::launch::async, [&] {
    bool forgot = server_->forgetDevice(deviceA);
    bool usb = server_->usbStreaming();
    server_->blockDevice(deviceB);
    return std::make_pair(forgot, usb);
  });
  // This thread pumps no main-queue work while it waits, so the commands must complete without
  // depending on the main queue.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Forgetting fails because A is connected, and no USB stream exists because A came over the
  // network.
  EXPECT_EQ(result.get(), std::make_pair(false, false));
  EXPECT_TRUE(registry_->isBlocked(deviceB));
}

TEST_F(NativeServerPublishTest, AutoReconnectChangesShowInTheRequests) {
  registry_->remember(deviceA, "A", std::nullopt, std::nullopt, std::nullopt);
  auto waiting = pending(deviceA);
  // The device is remembered but presented no credential, so it waits for approval and is still
  // marked as remembered.
  EXPECT_TRUE(server_->connectionRequests()[0].remembersApproval);
  // Must reach the request that is already listed; the device sends no second hello.
  server_->setAutoReconnect(false, deviceA);
  ASSERT_TRUE(eventually([&] {
    auto requests = server_->connectionRequests();
    return requests.size() == 1 && !requests[0].remembersApproval;
  }));
}

// ---------------------------------------------------------------------------
// Report devices

struct ReportCase {
  // Also becomes the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  nlohmann::json description;
  ConnectionMode mode;
  // The first is the UDID of the current cable, the second one learnt earlier for this device.
  // They are separate because the first counts over USB alone.
  std::optional<std::string> usbUDID, knownUDID;
  std::optional<std::string> idType, id;  // nothing: no report device
};

// Lets googletest print a failing case by name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const ReportCase& c) { return out << c.name; }

// The id is JSON rather than a string so that a case can pass a number. The default is deviceA in
// lower case, so cases that expect deviceA also check that it is put into upper case.
nlohmann::json described(const std::string& version, nlohmann::json id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427") {
  return {{"id", id}, {"name", "Pad"}, {"hardware", reportHardware()}, {"os", {{"version", version}, {"build", "21E219"}}},
          {"app", {{"version", "1.2.0"}, {"build", "42"}}}};
}

// The same UDID in both cases: a cable may give it in upper case, and the report must carry the
// lower-case form.
const std::string udidUpper = "00008027ABCDEF0123456789ABCDEF0123456789";
const std::string udidLower = "00008027abcdef0123456789abcdef0123456789";

class ReportDeviceTable : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportDeviceTable, Builds) {
  const auto& c = GetParam();
  std::string payload = c.description.dump();
  auto device = NativeServer::makeReportDevice(Bytes(payload.begin(), payload.end()), c.mode, c.usbUDID, c.knownUDID);
  // A case without an expected id must give no device at all; a case with one must set idType too,
  // since it is dereferenced below.
  ASSERT_EQ(device.has_value(), c.id.has_value());
  if (!device) return;
  EXPECT_EQ(toString(device->idType), *c.idType);
  EXPECT_EQ(device->id, *c.id);
  EXPECT_TRUE(device->appVerified);
  // Anything but usb is reported as wifi, so lan and direct look the same.
  EXPECT_EQ(device->connection,
            c.mode == ConnectionMode::usb ? MacReportProtocol::DeviceConnection::usb : MacReportProtocol::DeviceConnection::wifi);
}

// The major version picks the identifier. From 13 on it is the description's own id, even over USB
// with a UDID at hand; "13" without a dot counts as 13. For 12.5.7 a UDID is needed: the cable's
// over USB, the learnt one over the network. old_wifi_unknown passes a cable UDID with a network
// mode and gets nothing, and forty zeros are no UDID. Missing or mistyped members refuse the
// device, except that the name may be absent.
INSTANTIATE_TEST_SUITE_P(
    NativeServer, ReportDeviceTable,
    ::testing::Values(
        ReportCase{"modern_wifi", described("17.4"), ConnectionMode::lan, {}, {}, "idfv", deviceA},
        ReportCase{"modern_usb", described("17.4"), ConnectionMode::usb, udidUpper, {}, "idfv", deviceA},
        ReportCase{"major_without_dot", described("13"), ConnectionMode::direct, {}, {}, "idfv", deviceA},
        ReportCase{"old_usb", described("12.5.7"), ConnectionMode::usb, udidUpper, {}, "udid", udidLower},
        ReportCase{"old_wifi_known", described("12.5.7"), ConnectionMode::lan, {}, udidLower, "udid", udidLower},
        ReportCase{"old_wifi_unknown", described("12.5.7"), ConnectionMode::lan, udidLower, {}, {}, {}},
        ReportCase{"old_usb_zero_udid", described("12.5"), ConnectionMode::usb, std::string(40, '0'), {}, {}, {}},
        ReportCase{"version_not_a_number", described("x.1"), ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"id_not_a_uuid", described("17.4", "ABC"), ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"id_zero_uuid", described("17.4", "00000000-0000-0000-0000-000000000000"), ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"id_a_number", described("17.4", 5), ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"not_an_object", nlohmann::json::array({1, 2}), ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"hardware_not_object", [] { auto d = described("17.4"); d["hardware"] = "x"; return d; }(),
                   ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"app_missing", [] { auto d = described("17.4"); d.erase("app"); return d; }(), ConnectionMode::lan,
                   {}, {}, {}, {}},
        ReportCase{"name_a_number_is_passed_on_and_refused", [] { auto d = described("17.4"); d["name"] = 5; return d; }(),
                   ConnectionMode::lan, {}, {}, {}, {}},
        ReportCase{"without_name", [] { auto d = described("17.4"); d.erase("name"); return d; }(), ConnectionMode::lan,
                   {}, {}, "idfv", deviceA},
        ReportCase{"version_not_text", [] { auto d = described("17.4"); d["os"]["version"] = 17; return d; }(),
                   ConnectionMode::lan, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeServerReport, UnreadablePayloadGivesNothing) {
  // No bytes, an unfinished object and bytes that are not UTF-8: each must end in an empty result
  // rather than an exception.
  for (const Bytes& payload : {Bytes{}, Bytes{'{'}, Bytes{0xFF, 0xFE}}) {
    EXPECT_FALSE(NativeServer::makeReportDevice(payload, ConnectionMode::lan, std::nullopt, std::nullopt));
  }
}

class NativeServerReportTest : public NativeServerPublishTest {
 protected:
  // Version 12 is too old to be reported by its own id, so these tests depend on a UDID being
  // found.
  nlohmann::json oldPad() { return test::reportableDevice(deviceA, "12.5.7", "16H81"); }
};

TEST_F(NativeServerReportTest, TunnelWhoseCableIsNotListedGetsNoReportDevice) {
  // The tunnel carries a UDID, but the harness points the server at a usbmuxd socket that does not
  // exist, so the bridge lists no cable to confirm it.
  auto usb = tunnel(7, udidLower);
  admit(usb.get(), deviceA, oldPad());
  // Reports still queued from the admission are flushed first, so that the growth awaited below
  // comes from ready.
  main_->runPending();
  auto before = reports_.size();
  usb->send(WireType::ready);
  ASSERT_TRUE(eventually([&] { return reports_.size() > before; }));  // the publish after ready
  EXPECT_EQ(reports_.back().connection, MacReportProtocol::Connection::usb);
  EXPECT_TRUE(server_->reportDevices().empty());
  EXPECT_FALSE(server_->devices()[0].initialized);
  // Nothing was verified, so the store must not have been written either.
  EXPECT_FALSE(defaults_->value(NativeServer::initializedUSBDeviceIDsKey));
}

class NativeServerCableReportTest : public NativeServerReportTest {
 protected:
  void SetUp() override {
    NativeServerHarness::SetUp();
    double_ = std::make_unique<test::USBMuxDouble>(dir_.file("usbmuxd"));
  }
  void TearDown() override {
    // The server goes first, while the usbmuxd it talks to is still there.
    NativeServerHarness::TearDown();
    double_.reset();
  }
  void start() {
    auto custom = options();
    custom.heartbeatInterval = 0;
    custom.usbmuxdSocket = double_->path();
    startServer(custom);
  }
  // The old iPad plugged in; its tunnel admitted by cable and confirmed.
  std::unique_ptr<NativePeer> plugIn() {
    // Attached with the upper-case UDID, while the tests expect the lower-case one in the report
    // and in the store.
    double_->attach({7, udidUpper, "USB", {{"ProductType", "iPad8,1"}, {"ProductVersion", "12.5.7"}}});
    auto fd = double_->nextTunnel(8000);
    EXPECT_TRUE(fd);
    if (!fd) return nullptr;
    auto peer = std::make_unique<NativePeer>(*fd);
    introduce(*peer, oldPad());
    // No hello and no credential: over a listed cable, asking for the key is enough to be
    // admitted, and the host information is the answer.
    peer->send(WireType::requestKey);
    EXPECT_TRUE(peer->receiveOf(WireType::hostInfo));
    // The cable has to be listed before ready is sent, because a ready from an unlisted cable
    // yields no report device.
    EXPECT_TRUE(eventually([&] { return server_->usbDevices().size() == 1; }));
    peer->send(WireType::ready);
    EXPECT_TRUE(eventually([&] { return server_->reportDevices().size() == 1; }));
    return peer;
  }
  // Declared before the double, so it is destroyed after it; the socket lives in this directory.
  test::TempDir dir_;
  std::unique_ptr<test::USBMuxDouble> double_;
};

TEST_F(NativeServerCableReportTest, OldIpadIsReportedByItsUdidOverUsbAndLaterOverWifi) {
  start();
  auto usb = plugIn();
  // plugIn() returns null when no tunnel was opened, and the rest would dereference it.
  ASSERT_TRUE(usb);
  auto report = server_->reportDevices()[0];
  EXPECT_EQ(report.idType, MacReportProtocol::IDType::udid);
  EXPECT_EQ(report.id, udidLower);
  EXPECT_EQ(report.connection, MacReportProtocol::DeviceConnection::usb);
  // Maps the device's id to the UDID learnt by cable; this is what later identifies the iPad over
  // the network.
  EXPECT_EQ(defaults_->value(NativeServer::verifiedUSBUDIDsKey), (nlohmann::json{{deviceA, udidLower}}));
  EXPECT_EQ(defaults_->value(NativeServer::initializedUSBDeviceIDsKey), nlohmann::json::array({deviceA}));
  ASSERT_TRUE(eventually([&] { return !server_->devices().empty() && server_->devices()[0].initialized; }));
  ASSERT_TRUE(eventually([&] { return reports_.back().devices.size() == 1; }));
  EXPECT_EQ(reports_.back().connection, MacReportProtocol::Connection::usb);

  // A second verification with the same UDID writes neither key again.
  defaults_->set(NativeServer::verifiedUSBUDIDsKey, "untouched");
  defaults_->set(NativeServer::initializedUSBDeviceIDsKey, "untouched");
  auto again = tunnel(7, udidLower);  // the cable the bridge lists
  introduce(*again, oldPad());
  again->send(WireType::requestKey);
  ASSERT_TRUE(again->receiveOf(WireType::hostInfo));
  again->send(WireType::ready);
  // One connection, not two: the second tunnel of the same device replaces the first.
  ASSERT_TRUE(eventually([&] { return server_->reportDevices().size() == 1 && server_->connectedCount() == 1; }));
  // The marker text survives because the UDID and the id were already known; any write would have
  // replaced it.
  EXPECT_EQ(defaults_->string(NativeServer::verifiedUSBUDIDsKey), "untouched");
  EXPECT_EQ(defaults_->string(NativeServer::initializedUSBDeviceIDsKey), "untouched");
  again->close();
  usb->close();
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));

  // Over the network the UDID learnt by cable identifies it.
  auto wifi = connectPeer();
  admit(wifi.get(), deviceA, oldPad());
  wifi->send(WireType::ready);
  ASSERT_TRUE(eventually([&] { return server_->reportDevices().size() == 1; }));
  // The store holds just the marker text by now, so this UDID comes from what the running server
  // remembers.
  EXPECT_EQ(server_->reportDevices()[0].id, udidLower);
  EXPECT_EQ(server_->reportDevices()[0].connection, MacReportProtocol::DeviceConnection::wifi);
  // Without that, an older iPad over the network is not reported.
  auto other = connectPeer();
  auto description = oldPad();
  // Same old system under another id, for which no cable ever supplied a UDID.
  description["id"] = deviceB;
  admit(other.get(), deviceB, description);
  other->send(WireType::ready);
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 2; }));
  // Flushes what B's ready has queued so far, so that the count below is not taken too early.
  main_->runPending();
  auto published = reports_.size();
  server_->disconnect(deviceC);  // publishes, after B's ready
  ASSERT_TRUE(eventually([&] { return reports_.size() > published; }));
  // Two devices are connected but one is reported: A by its learnt UDID, while B is left out.
  EXPECT_EQ(reports_.back().devices.size(), 1u);
}

TEST_F(NativeServerCableReportTest, LearntUdidsSurviveARestart) {
  // Seeded before start(), in the form the server itself writes, as if an earlier run had verified
  // the cable.
  defaults_->set(NativeServer::verifiedUSBUDIDsKey, nlohmann::json{{deviceA, udidLower}});
  defaults_->set(NativeServer::initializedUSBDeviceIDsKey, nlohmann::json::array({deviceA}));
  start();
  auto wifi = connectPeer();
  admit(wifi.get(), deviceA, oldPad());
  wifi->send(WireType::ready);
  ASSERT_TRUE(eventually([&] { return server_->reportDevices().size() == 1; }));
  auto report = server_->reportDevices()[0];
  EXPECT_EQ(report.id, udidLower);
  EXPECT_EQ(report.connection, MacReportProtocol::DeviceConnection::wifi);
  // No cable was attached in this run, so the mark can come from the stored list alone, and it
  // holds over the network too.
  EXPECT_TRUE(server_->devices()[0].initialized);
}

}  // namespace
}  // namespace mirava
