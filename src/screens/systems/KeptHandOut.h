#pragma once
// The two steps that the capture streams over a kept picture share (the
// PipeWire one, the screencopy one). Taking: on the source's thread, with the
// picture lock held, a source picture goes into the kept one. Handing out: on
// the stream's output queue, with the picture lock held, the kept picture
// goes out as a frame of the output size with its changed region, or the
// idle frame is sent, or a wake is armed for when the next picture may go;
// called under the stream's run lock.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/KeptPicture.h"
#include "platform/PictureRows.h"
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

// A source picture of `width` x `height` taken into `kept`: whole where there
// is none yet or its size changed, else the rectangles of `damage` (in the
// picture's coordinates, inside it), else what differs, found row by row.
// What changed is added to `pending`; true when anything did.
bool takeIntoKept(KeptPicture& kept, bool& havePicture, ChangedRegion& pending, const PictureRows& rows, int width,
                  int height, const std::optional<std::vector<PixelRect>>& damage);

// `dirty`: a picture is owed (output queue only). `guard` holds the picture
// lock and is released before `onFrame` runs.
void handOutKept(CaptureSchedule& schedule, const StreamConfiguration& config, KeptSource source, bool& dirty,
                 std::unique_lock<std::mutex>& guard, const std::function<void(const CapturedFrame&)>& onFrame,
                 const std::function<ScreenRect()>& screenRect);

}  // namespace mirava
