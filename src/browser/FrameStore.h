#pragma once
// The meeting point of the browser viewer: the newest JPEG of the watched
// display with its frame number, source generation, visit number and size.
// Every operation is safe from any thread and holds one lock for its whole
// body; the injected clock is called under that lock and must not call back.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace mirava {

// Shared, immutable JPEG bytes: a snapshot hands out the same buffer, which
// stays valid after the store replaces its own.
using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class FrameStore {
 public:
  // Seconds without a poll after which a viewer no longer counts as active.
  static constexpr double viewerWindow = 6.0;

  struct Snapshot {
    JpegBytes jpeg;  // null when the store holds no picture
    std::int64_t number = 0;
    std::uint32_t displayID = 0;
    bool viewerActive = false;
    std::int64_t generation = 0;
  };

  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Size&) const = default;
  };

  explicit FrameStore(Clock now = uptimeClock);
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  // Clears the source, then makes (displayID, size) the new one; display 0
  // with size 0 x 0 only clears. Returns the new generation.
  std::int64_t setDisplay(std::uint32_t displayID, std::int64_t width, std::int64_t height);
  // Stores the picture when a source is set and `generation` is the current one.
  void update(JpegBytes jpeg, std::int64_t generation);
  // With `viewed` true the call counts as a poll and may start a new visit.
  Snapshot snapshot(bool viewed);
  std::optional<std::int64_t> activeVisit() const;
  bool hasDisplayedFrame() const;
  void confirmDisplayed(std::int64_t frame);
  void disconnectViewer();
  Size streamSize() const;

 private:
  bool activeAt(double t) const;  // lock held
  void clearSource();             // lock held

  mutable std::mutex lock_;
  JpegBytes jpeg_;
  std::int64_t number_ = 0;
  std::uint32_t displayID_ = 0;
  std::optional<double> lastViewed_;
  Clock now_;
  bool displayed_ = false;
  std::int64_t displayStartNumber_ = 0;
  std::int64_t generation_ = 0;
  std::int64_t visit_ = 0;
  Size size_;
};

}  // namespace mirava
