#pragma once
// The hand-out step that the capture streams over a kept picture share (the
// PipeWire one, the screencopy one): on the stream's output queue, with the
// picture lock held, the kept picture goes out as a frame of the output
// size with its changed region, or the idle frame is sent, or a wake is
// armed for when the next picture may go. Called under the stream's run lock.

#include <functional>
#include <mutex>

#include "platform/KeptPicture.h"
#include "screens/CaptureSchedule.h"
#include "screens/CaptureStream.h"

namespace mirava {

// What a stream keeps of its source, guarded by its picture lock.
struct KeptSource {
  KeptPicture& kept;
  bool havePicture;
  // What changed in the kept picture since it last went out; emptied when it goes.
  ChangedRegion& pending;
};

// `dirty`: a picture is owed (output queue only). `guard` holds the picture
// lock and is released before `onFrame` runs.
void handOutKept(CaptureSchedule& schedule, const StreamConfiguration& config, KeptSource source, bool& dirty,
                 std::unique_lock<std::mutex>& guard, const std::function<void(const CapturedFrame&)>& onFrame,
                 const std::function<ScreenRect()>& screenRect);

}  // namespace mirava
