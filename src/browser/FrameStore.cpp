/*
 * Decides which pictures and confirmations still count once the source changes. setDisplay returns
 * a generation that must be passed back to update; clearSource advances it, so pictures made for
 * an earlier source are dropped. A viewed snapshot keeps the viewer active, and one that finds no
 * active viewer opens a new visit and clears the source, after which update stores nothing until
 * setDisplay sets a display again.
 */
#include "browser/FrameStore.h"

namespace mirava {

FrameStore::FrameStore(Clock now) : now_(now ? std::move(now) : Clock(uptimeClock)) {}

std::int64_t FrameStore::setDisplay(std::uint32_t displayID, std::int64_t width, std::int64_t height) {
  std::lock_guard guard(lock_);
  clearSource();
  displayID_ = displayID;
  size_ = {width, height};
  return generation_;
}

void FrameStore::update(JpegBytes jpeg, std::int64_t generation) {
  std::lock_guard guard(lock_);
  if (displayID_ == 0 || generation != generation_ || !jpeg) return;
  jpeg_ = std::move(jpeg);
  ++number_;
}

FrameStore::Snapshot FrameStore::snapshot(bool viewed) {
  std::lock_guard guard(lock_);
  const double t = now_();
  bool active = activeAt(t);
  if (viewed) {
    if (!active) {
      ++visit_;
      clearSource();
    }
    lastViewed_ = t;
    active = true;
  }
  return Snapshot{jpeg_, number_, displayID_, active, generation_};
}

std::optional<std::int64_t> FrameStore::activeVisit() const {
  std::lock_guard guard(lock_);
  if (!activeAt(now_())) return std::nullopt;
  return visit_;
}

bool FrameStore::hasDisplayedFrame() const {
  std::lock_guard guard(lock_);
  return displayed_ && activeAt(now_());
}

void FrameStore::confirmDisplayed(std::int64_t frame) {
  std::lock_guard guard(lock_);
  // Numbers keep rising across sources: if the source was cleared at 7 and number_ is now 9, only
  // 8 and 9 confirm, so a late confirmation of an older picture is ignored.
  if (displayID_ != 0 && displayStartNumber_ < frame && frame <= number_) displayed_ = true;
}

void FrameStore::disconnectViewer() {
  std::lock_guard guard(lock_);
  // Makes the next viewed poll start a new visit even within viewerWindow.
  lastViewed_.reset();
  clearSource();
}

FrameStore::Size FrameStore::streamSize() const {
  std::lock_guard guard(lock_);
  return size_;
}

bool FrameStore::activeAt(double t) const { return lastViewed_ && t - *lastViewed_ < viewerWindow; }

void FrameStore::clearSource() {
  ++generation_;
  displayID_ = 0;
  size_ = {};
  jpeg_.reset();
  displayed_ = false;
  displayStartNumber_ = number_;
}

}  // namespace mirava
