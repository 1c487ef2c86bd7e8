/*
 * Keeps a standing copy of the source's picture and sends it on as frames no faster than the
 * schedule allows. Taking writes new pixels into the copy and notes their rectangles as pending;
 * handing out copies the captured area into a fresh frame and then clears the pending changes.
 * Between the two steps, pending gathers the changes of every picture taken, so a picture too
 * early to send loses nothing.
 */
#include "screens/systems/KeptHandOut.h"

#include <vector>

#include "platform/PictureStages.h"

namespace mirava {

namespace {

bool takeChanges(KeptPicture& kept, bool& havePicture, ChangedRegion& pending, const PictureRows& rows, int width,
                  int height, const std::optional<std::vector<PixelRect>>& damage) {
  // Judged before havePicture is set below. After a size change neither the old pixels nor the
  // given damage can be built on, so the whole picture is copied.
  const bool whole = !havePicture || kept.picture().width() != width || kept.picture().height() != height;
  havePicture = true;
  if (whole) {
    kept.resize(width, height);
    rows.copy(kept.picture(), PixelRect{0, 0, width, height});
    pending.add(PixelRect{0, 0, width, height});
    return true;
  }
  // No damage list means the changes are unknown and rows are compared; an empty list means
  // nothing changed, and the result is false.
  if (!damage) return rows.copyChanged(kept.picture(), pending);
  for (const PixelRect& r : *damage) {
    rows.copy(kept.picture(), r);
    pending.add(r);
  }
  return !damage->empty();
}

}  // namespace

bool takeIntoKept(KeptPicture& kept, bool& havePicture, ChangedRegion& pending, const PictureRows& rows, int width,
                  int height, const std::optional<std::vector<PixelRect>>& damage) {
  const bool changed = takeChanges(kept, havePicture, pending, rows, width, height, damage);
  if (changed) markPictureStage(PictureStage::kept);
  return changed;
}

void handOutKept(CaptureSchedule& schedule, const StreamConfiguration& config, KeptSource source, bool& dirty,
                 std::unique_lock<std::mutex>& guard, const std::function<void(const CapturedFrame&)>& onFrame,
                 const std::function<ScreenRect()>& screenRect) {
  const double time = CaptureSchedule::now();
  if (!source.havePicture) return;
  if (!source.pending.isNothing()) dirty = true;
  // At most one picture per interval: anything sooner waits for the deadline.
  if (!schedule.isDue(time)) {
    if (dirty || schedule.owesIdle()) schedule.armTimer(schedule.due(time));
    return;
  }
  if (!dirty) {
    guard.unlock();
    if (schedule.takeIdle() && onFrame) onFrame(CapturedFrame{FrameStatus::idle, PixelFrame(), screenRect()});
    return;
  }
  const PixelFrame& kept = source.kept.picture();
  const PixelRect whole{0, 0, kept.width(), kept.height()};
  const PixelRect area = captureArea(whole, config.sourceRect);
  if (area.isEmpty()) return;
  auto frame = schedule.frame(time, config.width > 0 ? config.width : area.width,
                              config.height > 0 ? config.height : area.height);
  // Without a frame, dirty and pending stay set, so a later call still owes this picture.
  if (!frame) return;
  const std::vector<PixelRect> written =
      source.pending.isEverything() ? std::vector<PixelRect>{whole} : source.pending.rects();
  ChangedRegion changed;
  if (!source.kept.handOut(area, written, *frame, changed)) return schedule.retry(time);
  // Cleared while the lock is still held: after the unlock the source may add new changes, which
  // clearing would lose.
  source.pending.setNothing();
  guard.unlock();
  dirty = false;
  schedule.pictured(time);
  markPictureStage(PictureStage::handedOut);
  if (onFrame) onFrame(CapturedFrame{FrameStatus::complete, std::move(*frame), screenRect(), std::move(changed)});
}

}  // namespace mirava
