#pragma once
// The last picture of a capture source (BGRA at the source's own size) and
// the frames handed out of it: a part of the picture written into a frame of
// an output size, scaled where the sizes differ, with the region in which each
// frame differs from the one handed out before it. Only what changed is scaled
// again, and a pool frame that comes back is rewritten only where the picture
// changed since it went out. Used by one thread at a time (a capture stream's).

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/PixelFrame.h"

namespace mirava {

class KeptPicture {
 public:
  // Drawn over the picture in the frames handed out only (a cursor).
  struct Overlay {
    // What it covers, in picture pixels.
    PixelRect rect;
    // Draws onto `target`, whose pixel (0, 0) is picture pixel (x, y).
    std::function<void(PixelFrame& target, int x, int y)> draw;
  };

  KeptPicture();
  ~KeptPicture();
  KeptPicture(const KeptPicture&) = delete;
  KeptPicture& operator=(const KeptPicture&) = delete;

  // Written by the owner, then named to handOut(). Empty until resize().
  PixelFrame& picture() { return picture_; }
  const PixelFrame& picture() const { return picture_; }
  // A picture of width x height; a new size leaves its pixels undefined
  // until written. The next hand-out counts as whole either way.
  void resize(int width, int height);
  // Nothing handed out before counts any more (a failed write): the next
  // hand-out is scaled whole and changed everywhere.
  void forget();

  // Writes `area` of the picture into `out`, scaled to out's size, once the
  // picture was written in `written` (picture pixels) since the last
  // hand-out. `changed` receives where `out` differs from the frame handed
  // out last, in out's pixels: what the written rectangles reach through the
  // scaler; everything when that is not known (the first hand-out, a new
  // area or output size, a failure). False when `area` lies outside the
  // picture or scaling failed.
  bool handOut(const PixelRect& area, const std::vector<PixelRect>& written, PixelFrame& out, ChangedRegion& changed,
               const Overlay* overlay = nullptr);
  // The part of `out` that picture rectangle `r` reaches, for the area of the
  // last hand-out.
  PixelRect reach(const PixelRect& r, const PixelFrame& out) const;

 private:
  class HandedFrames;
  using Rows = std::pair<int, int>;

  bool updateScaled(const std::vector<PixelRect>& reads, bool whole, const PixelFrame& out, std::vector<Rows>& rows);
  bool drawScaledOverlay(const Overlay& overlay, PixelFrame& out, Rows& rows);

  PixelFrame picture_;
  // The area scaled to the output size, when the sizes differ.
  PixelFrame scaled_;
  bool scaledValid_ = false;
  std::unique_ptr<HandedFrames> handed_;
  PixelRect area_;
  int handedWidth_ = 0;
  int handedHeight_ = 0;
  bool whole_ = true;
  // The last hand-out succeeded: the next region is counted from it.
  bool known_ = false;
};

}  // namespace mirava
