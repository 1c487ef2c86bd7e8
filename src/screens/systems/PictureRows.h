#pragma once
// Rows of a source buffer (a captured picture, 32-bit BGRA or BGRx) copied
// into a capture stream's kept picture: whole rectangles, or only what
// differs from it, with where. Used on the thread that writes the kept picture.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/PixelFrame.h"

namespace mirava {

// Rows of a buffer from the crop's top-left on, to copy into the kept
// picture; `fill` is ORed into each pixel (opaque alpha over BGRx padding).
struct PictureRows {
  const std::uint8_t* data;
  int stride;
  std::uint32_t fill;

  // Rows of the kept picture compared at a time; each band that changed
  // becomes one rectangle of the changed region.
  static constexpr int kBand = 16;

  const std::uint32_t* row(int y) const {
    return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(stride) * y);
  }

  void copy(PixelFrame& kept, const PixelRect& r) const {
    for (int y = r.y; y < r.maxY(); ++y) {
      const std::uint32_t* from = row(y) + r.x;
      auto* to = reinterpret_cast<std::uint32_t*>(kept.mutableRow(y)) + r.x;
      if (fill) {
        copyOpaqueRow(from, to, r.width);
      } else {
        std::memcpy(to, from, static_cast<std::size_t>(r.width) * 4);
      }
    }
  }

  // The first pixel of the row that differs, or `count`. Blocks of 16 are
  // compared whole, without a branch per pixel, so that the compiler can use
  // vector instructions at -O2.
  int firstDifference(const std::uint32_t* __restrict from, const std::uint32_t* __restrict to, int count) const {
    constexpr int kBlock = 16;
    int a = 0;
    for (; a + kBlock <= count; a += kBlock) {
      std::uint32_t differs = 0;
      for (int k = 0; k < kBlock; ++k) differs |= (from[a + k] | fill) ^ to[a + k];
      if (differs) break;
    }
    while (a < count && (from[a] | fill) == to[a]) ++a;
    return a;
  }

  // Copies what differs from `kept` into it and adds where to `changed`;
  // true when anything differed.
  bool copyChanged(PixelFrame& kept, ChangedRegion& changed) const {
    bool any = false;
    for (int top = 0; top < kept.height(); top += kBand) {
      const int bottom = std::min(top + kBand, kept.height());
      int left = kept.width(), right = 0, first = bottom, last = top;
      for (int y = top; y < bottom; ++y) {
        const std::uint32_t* from = row(y);
        auto* to = reinterpret_cast<std::uint32_t*>(kept.mutableRow(y));
        int a = firstDifference(from, to, kept.width());
        if (a == kept.width()) continue;
        int b = kept.width();
        while (b > a + 1 && (from[b - 1] | fill) == to[b - 1]) --b;
        for (int x = a; x < b; ++x) to[x] = from[x] | fill;
        left = std::min(left, a);
        right = std::max(right, b);
        first = std::min(first, y);
        last = y + 1;
      }
      if (right > left) {
        changed.add(PixelRect{left, first, right - left, last - first});
        any = true;
      }
    }
    return any;
  }
};

}  // namespace mirava
