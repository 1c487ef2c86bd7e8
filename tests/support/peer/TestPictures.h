#pragma once
// Known BGRA pictures for encoder tests and benchmarks: colour bars, smooth
// gradients and a desktop-like scene (windows, text lines, a moving cursor).
// Header-only so a benchmark can use it without the test libraries.

#include <algorithm>
#include <cstdint>

#include "platform/PixelFrame.h"

namespace mirava::test {

inline void putPixel(PixelFrame& frame, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::uint8_t* p = frame.mutableRow(y) + 4 * x;
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}

inline void fillRect(PixelFrame& frame, int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g,
                     std::uint8_t b) {
  const int x1 = std::min(frame.width(), x0 + w);
  const int y1 = std::min(frame.height(), y0 + h);
  for (int y = std::max(0, y0); y < y1; ++y) {
    for (int x = std::max(0, x0); x < x1; ++x) putPixel(frame, x, y, r, g, b);
  }
}

// Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black.
inline PixelFrame colourBars(int width, int height) {
  static constexpr std::uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                              {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  PixelFrame frame = PixelFrame::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& c = bars[std::min(7, x * 8 / width)];
      putPixel(frame, x, y, c[0], c[1], c[2]);
    }
  }
  return frame;
}

// Red grows to the right, green downwards, blue along the diagonal; `shift`
// moves the pattern so successive pictures differ.
inline PixelFrame gradient(int width, int height, int shift = 0) {
  PixelFrame frame = PixelFrame::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      putPixel(frame, x, y, static_cast<std::uint8_t>(((x + shift) * 255) / std::max(1, width - 1) & 0xFF),
               static_cast<std::uint8_t>((y * 255) / std::max(1, height - 1)),
               static_cast<std::uint8_t>(((x + y) * 255) / std::max(1, width + height - 2)));
    }
  }
  return frame;
}

// A desktop: a soft background, two windows with title bars and lines of
// dark "glyphs", and a cursor block whose place follows `step`.
inline PixelFrame desktopLike(int width, int height, int step = 0) {
  PixelFrame frame = PixelFrame::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      putPixel(frame, x, y, static_cast<std::uint8_t>(40 + y * 60 / height), static_cast<std::uint8_t>(70 + x * 40 / width),
               static_cast<std::uint8_t>(120 + y * 80 / height));
    }
  }
  auto window = [&](int x0, int y0, int w, int h) {
    fillRect(frame, x0, y0, w, h, 246, 246, 246);
    fillRect(frame, x0, y0, w, 28, 210, 212, 218);
    for (int line = 0; 44 + line * 18 + 10 < h; ++line) {
      const int ty = y0 + 44 + line * 18;
      for (int glyph = 0; 16 + glyph * 9 + 7 < w - 16; ++glyph) {
        const unsigned hash = static_cast<unsigned>(line * 131 + glyph * 71 + x0) * 2654435761u;
        if ((hash >> 28) == 0) continue;  // a space
        const int gx = x0 + 16 + glyph * 9;
        fillRect(frame, gx, ty, 2, 10, 30, 30, 34);
        fillRect(frame, gx + 2, ty + static_cast<int>((hash >> 8) % 6), 4, 2, 30, 30, 34);
        if (hash & 1) fillRect(frame, gx + 5, ty, 2, 10, 30, 30, 34);
      }
    }
  };
  window(width / 16, height / 12, width / 2, height * 2 / 3);
  window(width * 5 / 12, height / 3, width / 2, height / 2);
  const int cx = (step * 37) % std::max(1, width - 16);
  const int cy = (step * 23) % std::max(1, height - 24);
  fillRect(frame, cx, cy, 12, 20, 0, 0, 0);
  fillRect(frame, cx + 2, cy + 2, 8, 16, 255, 255, 255);
  return frame;
}

}  // namespace mirava::test
