#pragma once
// The rows of a source picture (a capture buffer, 32 bits a pixel) copied
// into a kept picture of the same size: whole rectangles where the source
// says what changed, or compared row by row where it does not, so that a
// small change still counts as small. Plain value over memory it does not
// own; used by one thread at a time.

#include <cstdint>

#include "platform/PixelFrame.h"

namespace mirava {

struct PictureRows {
  // The source's top-left pixel, and bytes per row.
  const std::uint8_t* data = nullptr;
  int stride = 0;
  // ORed into each pixel copied (opaque alpha over BGRx padding).
  std::uint32_t fill = 0;

  // Rows of the kept picture compared at a time; each band that changed
  // becomes one rectangle of the changed region.
  static constexpr int kBand = 16;

  // Copies rectangle `r` (inside both pictures) into `kept`.
  void copy(PixelFrame& kept, const PixelRect& r) const;
  // Copies what differs from `kept` into it and adds where to `changed`, one
  // rectangle per band of kBand rows (the last band may be shorter); true
  // when anything differed.
  bool copyChanged(PixelFrame& kept, ChangedRegion& changed) const;

 private:
  const std::uint32_t* row(int y) const;
  int firstDifference(const std::uint32_t* from, const std::uint32_t* to, int count) const;
};

}  // namespace mirava
