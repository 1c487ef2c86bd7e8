#pragma once
// A native server on an ephemeral loopback port with a fake clock, an
// in-memory store, a recording advertiser, captured trace lines and a manual
// main queue, for the server's tests.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/DeviceRegistry.h"
#include "native/NativeServer.h"
#include "native/NativePeer.h"
#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

// The server's queue and heartbeat, reached from tests only.
struct NativeServerAccess {
  // One heartbeat tick, as the timer would run it.
  static void tick(NativeServer& server) {
    server.queue_->sync([&] { server.heartbeatTick(); });
  }
  // Returns once everything the queue held before has run.
  static void drain(NativeServer& server) {
    server.queue_->sync([] {});
  }
  static std::map<std::string, ZoomViewport> zoomViewports(NativeServer& server) {
    return server.queue_->syncResult([&] { return server.publishedZoomViewports_; });
  }
  // Whether a key-frame request waits for the end of its picture interval.
  static bool keyframeDeferred(NativeServer& server) {
    return server.queue_->syncResult([&] {
      for (const auto& [key, pacing] : server.keyPacing_) {
        if (pacing.deferred) return true;
      }
      return false;
    });
  }
  // The most unsent bytes any connection not yet admitted holds.
  static std::size_t unsentBeforeAdmission(NativeServer& server) {
    return server.queue_->syncResult([&] {
      std::size_t most = 0;
      for (const auto& [key, client] : server.clients_) {
        if (!client->authorized) most = std::max(most, client->unsent->load());
      }
      return most;
    });
  }
  // Sends `bytes` to every connection not yet admitted, through the same
  // cap as every reply before admission.
  static void sendBeforeAdmission(NativeServer& server, std::size_t bytes) {
    server.queue_->sync([&] {
      for (const auto& client : server.clientList()) {
        if (!client->authorized) server.send(client, WireType::ping, Bytes(bytes, 0));
      }
    });
  }
  // Keeps the queue busy for a while, as a long fan-out would.
  static void occupy(NativeServer& server, std::chrono::milliseconds duration) {
    server.queue_->async([duration] { std::this_thread::sleep_for(duration); });
  }
};

}  // namespace mirava

namespace mirava::test {

// Device ids of the iPads the server tests play.
inline const std::string deviceA = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
inline const std::string deviceB = "6FA459EA-EE8A-4CA4-894E-DB77E160355E";
inline const std::string deviceC = "9E2B0A5C-3F6D-4B71-8C2E-5A4D3B2C1F0E";
inline const std::string deviceD = "2C5F39CB-3AB2-42E3-994A-5C7D9B1E2F30";

// Remembers every service it was asked to advertise.
struct AdvertiserLog {
  std::mutex mutex;
  std::vector<std::optional<BonjourService>> history;  // nothing: withdrawn

  std::optional<BonjourService> last() {
    std::lock_guard lock(mutex);
    return history.empty() ? std::nullopt : history.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return history.size();
  }
};

class RecordingAdvertiser final : public BonjourAdvertiser {
 public:
  explicit RecordingAdvertiser(std::shared_ptr<AdvertiserLog> log) : log_(std::move(log)) {}
  void advertise(const BonjourService& service) override {
    std::lock_guard lock(log_->mutex);
    log_->history.push_back(service);
  }
  void withdraw() override {
    std::lock_guard lock(log_->mutex);
    log_->history.push_back(std::nullopt);
  }

 private:
  std::shared_ptr<AdvertiserLog> log_;
};

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline nlohmann::json deviceJSON(const std::string& id, const std::string& name = "Test iPad",
                                 bool automaticReconnect = false) {
  return {{"id", id},
          {"displayName", name},
          {"model", "iPad13,4"},
          {"automaticReconnect", automaticReconnect},
          {"display", {{"width", 2388}, {"height", 1668}, {"scale", 2.0}}},
          {"os", {{"version", "17.4.1"}}}};
}

// The members of a `device` message that the report reads.
inline nlohmann::json reportHardware() {
  return {{"model", "iPad13,4"},
          {"architecture", "arm64"},
          {"screens", {{{"width", 2388}, {"height", 1668}, {"scale", 2.0}}}},
          {"cpu_cores", 8},
          {"memory_bytes", 8589934592LL}};
}

// A description that the report accepts: hardware, system and app.
inline nlohmann::json reportableDevice(const std::string& id, const std::string& osVersion = "17.4.1",
                                       const std::string& osBuild = "21E237") {
  auto description = deviceJSON(id);
  description["hardware"] = reportHardware();
  description["os"] = {{"version", osVersion}, {"build", osBuild}};
  description["app"] = {{"version", "1.2.0"}, {"build", "42"}};
  return description;
}

class NativeServerHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    setTraceSink([this](std::string_view line) {
      std::lock_guard lock(traceMutex_);
      traces_.emplace_back(line);
    });
    main_ = std::make_shared<ManualQueue>();
    setMainQueue(main_);
    registry_ = std::make_shared<DeviceRegistry>();
    defaults_ = std::make_shared<MemoryDefaults>();
    log_ = std::make_shared<AdvertiserLog>();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : traces()) std::fprintf(stderr, "trace: %s\n", line.c_str());
    }
    stopServer();
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }

  // Drops the server and waits until it is gone and every tunnel it was
  // handed has finished (a closing channel outlives the server for a moment),
  // so that nothing it queued reaches this fixture later.
  void stopServer() {
    std::weak_ptr<NativeServer> weak = server_;
    server_.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!weak.expired() || done_.load() < tunnels_) && std::chrono::steady_clock::now() < deadline) {
      main_->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    main_->runPending();
  }

  NativeServer::Options options() {
    NativeServer::Options options;
    options.port = 0;
    options.clock = [this] { return clock_.load(); };
    options.handshakeDeadline = 0.5;
    options.defaults = defaults_;
    options.macName = "Test Mac";
    options.usbmuxdSocket = "/nonexistent/mirava-test/usbmuxd";
    options.makeAdvertiser = [log = log_] { return std::make_unique<RecordingAdvertiser>(log); };
    return options;
  }

  // Silent sockets stay until something else ends them, and the test ticks.
  NativeServer::Options patient() {
    auto custom = options();
    custom.handshakeDeadline = 60;
    custom.heartbeatInterval = 0;
    return custom;
  }

  void startServer(NativeServer::Options custom) {
    server_ = NativeServer::make(registry_, std::move(custom));
    server_->onDeviceRefused = [this](RejectionCode code, std::string name) { refused_.emplace_back(code, name); };
    server_->onDeviceDeparted = [this](std::string id, bool dropped) { departed_.emplace_back(id, dropped); };
    server_->onKeyframeNeeded = [this](std::optional<std::string> key) {
      std::lock_guard lock(traceMutex_);
      keyframes_.push_back(key.value_or("*"));
    };
    server_->onUncongested = [this](std::string key) {
      std::lock_guard lock(traceMutex_);
      uncongested_.push_back(key);
    };
    server_->onZoomViewportsChanged = [this](std::map<std::string, ZoomViewport> map) { viewports_.push_back(map); };
    server_->onReportSnapshot = [this](MacReportProtocol::Connection connection, bool displayed,
                                       std::vector<MacReportProtocol::Device> devices) {
      reports_.push_back({connection, displayed, std::move(devices)});
    };
    server_->onChange = [this] { ++changes_; };
    server_->start();
  }
  void startServer() { startServer(options()); }

  std::unique_ptr<NativePeer> connectPeer(const std::string& host = "127.0.0.1") {
    auto peer = std::make_unique<NativePeer>();
    EXPECT_TRUE(peer->connect(host, server_->listeningPort()));
    return peer;
  }

  // Runs main-queue work until the condition holds (or 5 s pass).
  template <class Pred>
  bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      main_->runPending();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    main_->runPending();
    return pred();
  }

  std::vector<std::string> traces() {
    std::lock_guard lock(traceMutex_);
    return traces_;
  }
  bool traced(const std::string& fragment) {
    for (const auto& line : traces()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> keyframes() {
    std::lock_guard lock(traceMutex_);
    return keyframes_;
  }
  std::vector<std::string> uncongested() {
    std::lock_guard lock(traceMutex_);
    return uncongested_;
  }

  void tick() { NativeServerAccess::tick(*server_); }
  void drain() { NativeServerAccess::drain(*server_); }
  void advance(double seconds) { clock_ = clock_ + seconds; }

  // Connects a remembered device with its credential and reads ready and hostInfo.
  std::unique_ptr<NativePeer> admit(NativePeer* peer, const std::string& id, const nlohmann::json& description) {
    std::unique_ptr<NativePeer> owned;
    if (!peer) {
      owned = connectPeer();
      peer = owned.get();
    }
    if (!registry_->record(id)) registry_->remember(id, "Pad", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(introduce(*peer, description));
    peer->sendHello(registry_->credential(id).value_or(""));
    auto ready = peer->receive();
    EXPECT_TRUE(ready && ready->type == WireType::ready);
    auto info = peer->receive();
    EXPECT_TRUE(info && info->type == WireType::hostInfo);
    if (info) lastHostInfo_ = nlohmann::json::parse(text(info->payload), nullptr, false);
    // Activation publishes in the block that sent ready and hostInfo.
    drain();
    main_->runPending();
    return owned;
  }
  std::unique_ptr<NativePeer> admitted(const std::string& id) { return admit(nullptr, id, deviceJSON(id)); }

  // A USB tunnel adopted as the bridge hands one over (an iPad8,1 on 16.1);
  // the test holds the app's end.
  // With `sendBuffer`, the server's end holds about that many bytes unread.
  std::unique_ptr<NativePeer> tunnel(std::int64_t usbID = 7, std::optional<std::string> udid = std::nullopt,
                                     int sendBuffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (sendBuffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    USBMuxBridge::Device device;
    device.id = usbID;
    device.model = "iPad8,1";
    device.version = "16.1";
    device.udid = std::move(udid);
    ++tunnels_;
    cancel_ = server_->adoptUSB(fds[0], device, [this] { done_++; });
    return std::make_unique<NativePeer>(fds[1]);
  }

  // Device then hello; returns the hostIdentity reply.
  std::optional<WireMessage> introduce(NativePeer& peer, const nlohmann::json& description) {
    EXPECT_TRUE(peer.sendDevice(description));
    return peer.receive();
  }

  // Expects rejection {"code":...}, the code's notice and the end of the connection.
  void expectRefusal(NativePeer& peer, RejectionCode code) {
    auto rejection = peer.receive();
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->type, WireType::rejection);
    EXPECT_EQ(text(rejection->payload), "{\"code\":\"" + std::string(toString(code)) + "\"}");
    auto notice = peer.receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->type, WireType::error);
    EXPECT_EQ(text(notice->payload), NativeServer::message(code));
    EXPECT_TRUE(peer.waitClosed());
  }

  std::atomic<double> clock_{1000};
  std::shared_ptr<ManualQueue> main_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<MemoryDefaults> defaults_;
  std::shared_ptr<AdvertiserLog> log_;
  std::shared_ptr<NativeServer> server_;
  std::vector<std::pair<RejectionCode, std::string>> refused_;
  std::vector<std::pair<std::string, bool>> departed_;
  std::vector<std::map<std::string, ZoomViewport>> viewports_;
  struct ReportSnapshot {
    MacReportProtocol::Connection connection;
    bool displayed;
    std::vector<MacReportProtocol::Device> devices;
  };
  std::vector<ReportSnapshot> reports_;
  int changes_ = 0;  // onChange calls, on the main queue
  nlohmann::json lastHostInfo_;  // of the last admit()
  std::function<void()> cancel_;  // of the last tunnel()
  std::atomic<int> done_{0};      // tunnels the server has finished with
  int tunnels_ = 0;               // tunnels handed to the server

 private:
  std::mutex traceMutex_;
  std::vector<std::string> traces_;
  std::vector<std::string> keyframes_;
  std::vector<std::string> uncongested_;
};

}  // namespace mirava::test
