#pragma once
// Parts for display-session tests: a native server on an ephemeral loopback
// port that advertises nothing and looks for no usbmuxd, and a stand-in for
// the server's streaming flag and frame path that keeps every frame per
// screen key, with the time it came. Header only; any thread.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/NativeServer.h"
#include "platform/defaults/UserDefaults.h"
#include "screens/DisplaySession.h"

namespace mirava::test {

class SilentAdvertiser final : public BonjourAdvertiser {
 public:
  void advertise(const BonjourService&) override {}
  void withdraw() override {}
};

// `heartbeat`: seconds between the server's heartbeat ticks; 0 turns it off.
inline std::shared_ptr<NativeServer> loopbackServer(std::shared_ptr<DeviceRegistry> registry,
                                                    double heartbeat = 1.0) {
  NativeServer::Options options;
  options.heartbeatInterval = heartbeat;
  options.port = 0;
  options.defaults = std::make_shared<MemoryDefaults>();
  options.macName = "Test Mac";
  options.usbmuxdSocket = "/nonexistent/mirava-test/usbmuxd";
  options.makeAdvertiser = [] { return std::make_unique<SilentAdvertiser>(); };
  return NativeServer::make(std::move(registry), std::move(options));
}

// The streaming flag and the frames the session's screens send.
class StreamStandIn : public std::enable_shared_from_this<StreamStandIn> {
 public:
  DisplaySession::ServerLink link() {
    std::weak_ptr<StreamStandIn> weak = weak_from_this();
    return {[weak] {
              auto self = weak.lock();
              return self && self->streaming.load();
            },
            [weak](bool on) {
              if (auto self = weak.lock()) self->streaming = on;
            },
            NativeFrameLink::to(shared_from_this())};
  }

  void broadcast(const WireFrame& frame, const std::string& screen) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    frames_[screen].push_back(frame);
    times_[screen].push_back(now);
  }
  bool hasSubscribers(const std::string&) const { return true; }
  bool isCongested(const std::string&) const { return false; }
  std::vector<WireFrame> frames(const std::string& screen) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = frames_.find(screen);
    return it == frames_.end() ? std::vector<WireFrame>{} : it->second;
  }

  // When each of frames(screen) came.
  std::vector<std::chrono::steady_clock::time_point> times(const std::string& screen) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = times_.find(screen);
    return it == times_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
  }

  std::atomic<bool> streaming{false};

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<WireFrame>> frames_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times_;
};

}  // namespace mirava::test
