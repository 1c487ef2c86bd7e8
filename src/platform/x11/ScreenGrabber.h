#pragma once
// Grabs rectangles of the X screen into BGRA frames over a connection of its
// own: XShm for the pixels (segments private to this user and marked for
// removal at once), XDamage to tell whether anything was drawn since the last
// look, XFixes for the cursor image. One thread at a time uses a grabber (the
// capture stream's queue).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PixelFrame.h"
#include "platform/x11/MonitorLayout.h"

namespace mirava::x11 {

class ScreenGrabber {
 public:
  // Empty without an X server (or without the Damage extension).
  static std::unique_ptr<ScreenGrabber> open();
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Also notices a server that hung up since the last request.
  bool alive() const;
  // The server's monitors, without names.
  std::vector<Monitor> monitors();
  std::optional<Size> framebuffer();
  // Whether anything was drawn inside `area` (or, with `cursor`, the cursor
  // moved or changed there) since the last call. Always true the first time.
  bool changed(const Rect& area, bool cursor);
  // Copies `area` into `out`, scaled to out's size, with the cursor drawn on
  // top when asked. False when the area cannot be read.
  bool grab(const Rect& area, bool cursor, PixelFrame& out);

 private:
  struct Impl;
  explicit ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirava::x11
