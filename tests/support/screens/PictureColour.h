#pragma once
// Colour checks of decoded pictures for screen tests. Header only.

#include <array>

#include "support/peer/H264Decoder.h"

namespace mirava::test {

// Mean B, G, R of the picture's central quarter.
inline std::array<double, 3> centreColour(const DecodedPicture& picture) {
  PixelFrame bgra = picture.toBGRA();
  std::array<double, 3> sum{0, 0, 0};
  int n = 0;
  for (int y = bgra.height() / 4; y < bgra.height() * 3 / 4; ++y) {
    for (int x = bgra.width() / 4; x < bgra.width() * 3 / 4; ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += bgra.row(y)[4 * x + c];
      ++n;
    }
  }
  if (n > 0) {
    for (auto& s : sum) s /= n;
  }
  return sum;
}

}  // namespace mirava::test
