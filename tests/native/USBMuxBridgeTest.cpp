#include "native/USBMuxBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "native/NativeServerSupport.h"
#include "native/USBMuxProtocol.h"
#include "support/TempDir.h"
#include "support/usbmuxd/RealUSBMuxd.h"
#include "support/usbmuxd/USBMuxDouble.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::USBMuxDouble;

// What a bridge reported, for waiting on from the test thread.
struct BridgeEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<USBMuxBridge::Device>> lists;
  std::vector<int> sockets;
  int cancels = 0;
  std::vector<std::function<void()>> dones;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 8000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(); });
  }
};

class USBMuxBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = std::make_unique<USBMuxDouble>(dir_.file("usbmuxd"));
    bridge_ = std::make_unique<USBMuxBridge>(double_->path());
    bridge_->onDevices = [this](const std::vector<USBMuxBridge::Device>& list) {
      std::lock_guard lock(events_.mutex);
      events_.lists.push_back(list);
      events_.changed.notify_all();
    };
    bridge_->onTunnel = [this](int socket, const USBMuxBridge::Device&, std::function<void()> done) {
      std::lock_guard lock(events_.mutex);
      events_.sockets.push_back(socket);
      events_.dones.push_back(done);
      events_.changed.notify_all();
      return std::function<void()>([this] {
        std::lock_guard lock(events_.mutex);
        events_.cancels++;
        events_.changed.notify_all();
      });
    };
  }
  void TearDown() override {
    {
      std::lock_guard lock(events_.mutex);
      for (auto& done : events_.dones) done();
      for (int fd : events_.sockets) ::close(fd);
    }
    bridge_.reset();
    double_.reset();
  }

  std::optional<std::vector<USBMuxBridge::Device>> lastList() {
    std::lock_guard lock(events_.mutex);
    if (events_.lists.empty()) return std::nullopt;
    return events_.lists.back();
  }
  bool listIs(const std::vector<std::int64_t>& ids) {
    return events_.waitFor([&] {
      if (events_.lists.empty() || events_.lists.back().size() != ids.size()) return false;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (events_.lists.back()[i].id != ids[i]) return false;
      }
      return true;
    });
  }

  static USBMuxDouble::Device iPad(std::int64_t id) {
    USBMuxDouble::Device device;
    device.id = id;
    device.serial = "00008027ABCDEF0123456789ABCDEF0123456789";
    device.lockdown = {{"ProductType", "iPad13,1"}, {"ProductVersion", "17.4"}, {"UniqueDeviceID", "ignored"}};
    return device;
  }

  bool listensReach(int count) {
    return double_->waitForRequests([count](const auto& requests) {
      int listens = 0;
      for (const auto& r : requests) listens += r.messageType == "Listen";
      return listens >= count;
    });
  }

  test::TempDir dir_;
  std::unique_ptr<USBMuxDouble> double_;
  std::unique_ptr<USBMuxBridge> bridge_;
  BridgeEvents events_;
};

TEST_F(USBMuxBridgeTest, ListenAndConnectRequestsAreExact) {
  double_->attach(iPad(7));
  bridge_->start();
  ASSERT_TRUE(double_->waitForRequests([](const auto& requests) {
    for (const auto& r : requests) {
      if (r.messageType == "Connect" && r.tag == 2) return true;
    }
    return false;
  }));
  auto requests = double_->requests();
  ASSERT_GE(requests.size(), 3u);
  const auto& listen = requests[0];
  EXPECT_EQ(listen.messageType, "Listen");
  EXPECT_EQ(listen.length, 16 + listen.body.size());
  EXPECT_EQ(listen.version, 1u);
  EXPECT_EQ(listen.type, 8u);
  EXPECT_EQ(listen.tag, 1u);
  EXPECT_EQ(listen.texts.at("ClientVersionString"), "Mirava");
  EXPECT_EQ(listen.texts.at("ProgName"), "Mirava");
  EXPECT_EQ(listen.numbers.at("kLibUSBMuxVersion"), 3);
  EXPECT_EQ(listen.body.rfind("<?xml", 0), 0u);
  const auto& lockdown = requests[1];
  EXPECT_EQ(lockdown.messageType, "Connect");
  EXPECT_EQ(lockdown.tag, 3u);
  EXPECT_EQ(lockdown.deviceID, 7);
  EXPECT_EQ(lockdown.port, 32498);
  bool sawTunnel = false;
  for (const auto& r : requests) {
    if (r.messageType == "Lockdown:GetValue") {
      EXPECT_EQ(r.texts.at("Label"), "Mirava");
    }
    if (r.messageType == "Connect" && r.tag == 2) {
      EXPECT_EQ(r.port, 59872);
      EXPECT_EQ(r.deviceID, 7);
      sawTunnel = true;
    }
  }
  EXPECT_TRUE(sawTunnel);
}

TEST_F(USBMuxBridgeTest, DevicesAreListedByIdWithTheirLockdownDetails) {
  double_->attach(iPad(7));
  double_->attach(iPad(3));
  auto network = iPad(5);
  network.connectionType = "Network";
  double_->attach(network);
  bridge_->start();
  ASSERT_TRUE(events_.waitFor([&] {
    return !events_.lists.empty() && events_.lists.back().size() == 2 && events_.lists.back()[0].model &&
           events_.lists.back()[1].model;
  }));
  auto list = *lastList();
  EXPECT_EQ(list[0].id, 3);
  EXPECT_EQ(list[1].id, 7);
  EXPECT_EQ(list[0].usbSerial, "00008027ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(list[0].udid, "00008027abcdef0123456789abcdef0123456789");
  EXPECT_EQ(list[0].model, "iPad13,1");
  EXPECT_EQ(list[0].system(), "iPadOS 17.4");
  EXPECT_NE(list[0].name(), "USB 设备");
}

TEST_F(USBMuxBridgeTest, DetachCancelsTheTunnelAndShortensTheList) {
  double_->attach(iPad(7));
  bridge_->start();
  ASSERT_TRUE(events_.waitFor([&] { return events_.sockets.size() == 1; }));
  double_->detach(7);
  ASSERT_TRUE(events_.waitFor([&] { return events_.cancels >= 1; }));
  EXPECT_TRUE(listIs({}));
  // Until the owner calls done, the worker repeats the cancel every second.
  ASSERT_TRUE(events_.waitFor([&] { return events_.cancels >= 2; }, 3000ms));
}

TEST_F(USBMuxBridgeTest, LostDaemonEmptiesTheListAndTheBridgeReconnects) {
  double_->attach(iPad(7));
  bridge_->start();
  ASSERT_TRUE(events_.waitFor([&] { return events_.sockets.size() == 1; }));
  double_->dropConnections();
  ASSERT_TRUE(events_.waitFor([&] { return events_.cancels >= 1; }));
  EXPECT_TRUE(listIs({}));
  ASSERT_TRUE(listensReach(2));
  EXPECT_TRUE(listIs({7}));
}

TEST_F(USBMuxBridgeTest, MessageLengthsAreBounded) {
  struct Case {
    std::uint32_t length;
    bool endsConnection;
  };
  for (const auto& c : std::vector<Case>{{15, true}, {1048576, true}}) {
    SCOPED_TRACE(c.length);
    double_->attach(iPad(7));
    int listens = double_->listenCount();
    if (listens == 0) bridge_->start();
    ASSERT_TRUE(listIs({7}));
    listens = double_->listenCount();
    double_->sendHeaderWithLength(c.length);
    EXPECT_TRUE(listIs({}));  // the connection ended: nothing is attached any more
    ASSERT_TRUE(listensReach(listens + 1));
  }
  // Just below the limit is accepted.
  EXPECT_EQ(usbmux::messageLength(Bytes{0xFF, 0xFF, 0x0F, 0x00, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}), 1048575u);
  EXPECT_EQ(usbmux::messageLength(Bytes{0x0F, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
}

TEST_F(USBMuxBridgeTest, RefusedTunnelIsRetried) {
  double_->refuseTunnels(7, 1);
  double_->attach(iPad(7));
  bridge_->start();
  ASSERT_TRUE(events_.waitFor([&] { return events_.sockets.size() == 1; }, 8000ms));
  int tunnelConnects = 0;
  for (const auto& r : double_->requests()) tunnelConnects += r.messageType == "Connect" && r.tag == 2;
  EXPECT_EQ(tunnelConnects, 2);
}

TEST_F(USBMuxBridgeTest, StartingTwiceListensOnce) {
  bridge_->start();
  bridge_->start();
  ASSERT_TRUE(listensReach(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(double_->listenCount(), 1);
}

struct UDIDCase {
  std::optional<std::string> serial;
  std::optional<std::string> udid;
};

TEST(USBMuxBridgeDevice, LegacyUDIDAndSystemNames) {
  std::vector<UDIDCase> cases = {
      {std::string(40, '0'), std::nullopt},
      {"ABCDEF0123456789ABCDEF0123456789ABCDEF01", "abcdef0123456789abcdef0123456789abcdef01"},
      {"00008027-001A2B3C4D5E", std::nullopt},
      {"000080270123456789ABCDEF", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(USBMuxBridge::legacyUDID(c.serial), c.udid);

  USBMuxBridge::Device device;
  EXPECT_EQ(device.name(), "USB 设备");
  EXPECT_EQ(device.system(), std::nullopt);
  device.version = "17.4";
  device.model = "iPad13,1";
  EXPECT_EQ(device.system(), "iPadOS 17.4");
  device.model = "iPhone14,2";
  EXPECT_EQ(device.system(), "iOS 17.4");
  device.model = "iPad6,11";
  device.version = "12.5.7";
  EXPECT_EQ(device.system(), "iOS 12.5.7");
  device.version = "x.1";
  EXPECT_EQ(device.system(), "iOS x.1");
}

// A daemon's texts become valid UTF-8 where they are read, so that every
// later JSON write of them (settings, wire, report) can succeed.
TEST(USBMuxProtocolText, MalformedUtf8InAPlistIsMadeValid) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>DeviceName\xFF</key><string>Bob\xC3(s iPad\xED\xA0\x80</string>"
      "<key>Number</key><integer>0</integer></dict></plist>\n";
  auto parsed = usbmux::parseDictionary(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value("DeviceName\uFFFD", ""), "Bob\uFFFD(s iPad\uFFFD\uFFFD\uFFFD");
  EXPECT_NO_THROW((void)parsed->dump());
}

TEST(USBMuxBridgeAddress, ExplicitPathThenEnvironmentThenDefault) {
  EXPECT_EQ(USBMuxBridge::socketAddress("/tmp/x"), "/tmp/x");
  {
    test::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:/tmp/y");
    EXPECT_EQ(USBMuxBridge::socketAddress(""), "UNIX:/tmp/y");
  }
  test::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", nullptr);
  EXPECT_EQ(USBMuxBridge::socketAddress(""), "/var/run/usbmuxd");
}

TEST(USBMuxBridgeRealDaemon, ConnectsToUsbmuxdAndListsNoDevices) {
  auto missing = test::RealUSBMuxd::missingRequirement();
  if (!missing.empty()) GTEST_SKIP() << missing;
  test::RealUSBMuxd daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  BridgeEvents events;
  {
    USBMuxBridge bridge("UNIX:" + daemon.socketPath());
    bridge.onDevices = [&](const std::vector<USBMuxBridge::Device>& list) {
      std::lock_guard lock(events.mutex);
      events.lists.push_back(list);
      events.changed.notify_all();
    };
    bridge.start();
    // A working Listen publishes nothing until a device comes; a failed one
    // publishes an empty list at once.
    std::this_thread::sleep_for(1500ms);
    std::lock_guard lock(events.mutex);
    EXPECT_TRUE(events.lists.empty());
  }
  EXPECT_NE(daemon.log().find("Client"), std::string::npos) << daemon.log();
}

// ---------------------------------------------------------------------------
// From the double through the bridge into the server

class USBCableTest : public test::NativeServerHarness {
 protected:
  void SetUp() override {
    NativeServerHarness::SetUp();
    double_ = std::make_unique<USBMuxDouble>(dir_.file("usbmuxd"));
  }
  void TearDown() override {
    NativeServerHarness::TearDown();
    double_.reset();
  }
  test::TempDir dir_;
  std::unique_ptr<USBMuxDouble> double_;
};

TEST_F(USBCableTest, PeerBehindTheDoubleIsAdmittedByCable) {
  auto custom = options();
  custom.usbmuxdSocket = double_->path();
  startServer(custom);
  auto device = USBMuxDouble::Device{7, "ABCDEF0123456789ABCDEF0123456789ABCDEF01", "USB",
                                     {{"ProductType", "iPad13,4"}, {"ProductVersion", "17.4"}}};
  double_->attach(device);
  auto fd = double_->nextTunnel(8000);
  ASSERT_TRUE(fd);
  test::NativePeer peer(*fd);
  auto identity = introduce(peer, test::deviceJSON("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
  peer.send(WireType::requestKey);
  auto ready = peer.receive();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, WireType::ready);
  auto info = peer.receive();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, WireType::hostInfo);
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 1 && server_->usbDevices().size() == 1; }));
  EXPECT_EQ(server_->devices()[0].mode, ConnectionMode::usb);
  EXPECT_EQ(server_->usbDevices()[0].model, "iPad13,4");

  double_->detach(7);
  EXPECT_TRUE(peer.waitClosed());
  ASSERT_TRUE(eventually([&] { return departed_.size() == 1 && server_->usbDevices().empty(); }));
  EXPECT_EQ(departed_[0].second, true);
}

TEST_F(USBCableTest, BlockedDeviceBehindTheDoubleIsRefused) {
  registry_->block("1B4E28BA-2FA1-41D2-883F-0016D3CCA427", "Blocked");
  auto custom = options();
  custom.usbmuxdSocket = double_->path();
  startServer(custom);
  double_->attach({7, "serial", "USB", {}});
  auto fd = double_->nextTunnel(8000);
  ASSERT_TRUE(fd);
  test::NativePeer peer(*fd);
  introduce(peer, test::deviceJSON("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
  peer.send(WireType::requestKey);
  expectRefusal(peer, RejectionCode::blocked);
}

}  // namespace
}  // namespace mirava
