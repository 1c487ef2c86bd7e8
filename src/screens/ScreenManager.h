#pragma once
// Owner of every iPad's screen: decides per online iPad between an extended
// virtual display and a mirror, places displays, keeps a dropped iPad's screen
// for a grace period, retries failed streams and publishes `infos`. Main thread
// only. Screens are started only by one serialized reconcile loop; its steps
// await the backend without blocking, so other operations may run between
// them. Every screen entry has a generation that only grows, and a result that
// arrives for an older generation is dropped (a stale start's screen stopped).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/DeviceRegistry.h"
#include "model/ReportedDisplay.h"
#include "model/ScreenSettings.h"
#include "platform/Clock.h"
#include "screens/ScreenBackend.h"
#include "screens/ScreenInfo.h"

namespace mirava {

class ScreenManager : public std::enable_shared_from_this<ScreenManager> {
 public:
  using OnlineDevices = std::function<std::vector<OnlineScreenDevice>()>;
  // Runs the work on the main thread after the delay in seconds.
  using Schedule = std::function<void(double seconds, std::function<void()> work)>;

  static constexpr double defaultGrace = 45;
  static constexpr double retryDelay = 3.0;
  // The display assumed for an iPad that reported none: 2048 x 1536 at scale 2.
  static const ReportedDisplay fallbackDisplay;

  static inline const std::string movedNotice = "原位置已被占用，已放在相邻空位，可在桌面的显示设置里调整。";
  static inline const std::string overlapNotice = "位置与其他屏幕重叠，已保留原位置。";
  static inline const std::string refusedNotice = "系统没有接受这个位置，已保留原位置。";
  // "系统把位置调整为 x, y。"
  static std::string adjustedNotice(const ScreenRect& rect);

  // An empty schedule runs the work through the main queue after the delay.
  static std::shared_ptr<ScreenManager> make(std::shared_ptr<DeviceRegistry> registry,
                                             std::shared_ptr<ScreenBackend> backend, OnlineDevices onlineDevices,
                                             double grace = defaultGrace, Clock now = uptimeClock,
                                             Schedule schedule = {});
  ScreenManager(const ScreenManager&) = delete;
  ScreenManager& operator=(const ScreenManager&) = delete;

  const std::map<std::string, ScreenInfo>& infos() const { return infos_; }
  // Called when `infos` differs from what was last announced. Set once.
  std::function<void()> onChange;

  // Asks for a pass and returns at once; a request during a pass gives exactly
  // one further pass.
  void reconcile();

  // Serial number of a key's virtual display: 0x20000000...0x2FFFFFFF.
  static std::uint32_t serial(const std::string& key);
  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };
  // Points of the virtual display for a reported display (at least 960 x 540).
  static Size logicalSize(const std::optional<ReportedDisplay>& display, ScreenOrientation orientation);

  // `dropped`: the connection ended while admitted (the screen gets the grace
  // period); otherwise the iPad was dismissed and its screen goes at once.
  void deviceDeparted(const std::string& key, bool dropped);
  void setMode(const std::string& key, ScreenMode mode);
  void setOrientation(const std::string& key, ScreenOrientation orientation);
  void setQuality(const std::string& key, ScreenQuality quality);
  void retry(const std::string& key);
  // `done` runs once the move is settled.
  void move(const std::string& key, ScreenOrigin origin, std::function<void()> done = {});
  void streamFailed(const std::string& key, const std::string& message);
  void systemLayoutChanged();
  // `done` runs once every screen is stopped.
  void stopAll(std::function<void()> done = {});
  void restartAll(std::function<void()> done = {});

 private:
  struct Steps;
  friend struct Steps;
  struct Token {};

 public:
  ScreenManager(Token, std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<ScreenBackend> backend,
                OnlineDevices onlineDevices, double grace, Clock now, Schedule schedule);

 private:
  void notify();
  // Stores a new entry for the key under a fresh generation.
  void begin(const std::string& key, ScreenInfo info);
  void erase(const std::string& key);
  // The key's entry exists and is still of that generation.
  bool current(const std::string& key, std::uint64_t generation) const;
  void scheduleReconcile(double delay);
  void scheduleRetry(const std::string& key);

  const std::shared_ptr<DeviceRegistry> registry_;
  const std::shared_ptr<ScreenBackend> backend_;
  const OnlineDevices onlineDevices_;
  const Clock now_;
  const Schedule schedule_;
  const double grace_;

  std::map<std::string, ScreenInfo> infos_;
  std::map<std::string, ScreenInfo> lastNotified_;
  std::map<std::string, double> graceUntil_;
  std::set<std::string> immediate_;
  std::set<std::string> failedKeys_;
  std::map<std::string, int> retries_;
  bool running_ = false;
  bool pending_ = false;

  std::map<std::string, std::uint64_t> generations_;
  std::uint64_t nextGeneration_ = 0;
  // The generation of the key's latest start handed to the backend.
  std::map<std::string, std::uint64_t> latestStart_;
  // Grows with every stopAll(): a pass that began before it goes no further.
  std::uint64_t epoch_ = 0;
};

}  // namespace mirava
