#pragma once
// Helpers of the screen tests that run on a real X server: stepping the
// manual main queue while other threads work, decoding a screen's frames and
// the colour of a decoded picture or of a captured one. Header only; the test's thread.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/ManualQueue.h"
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

// Mean B, G, R of the central half of each quadrant: top left, top right,
// bottom left, bottom right.
inline std::array<std::array<double, 3>, 4> quadrantColours(const DecodedPicture& picture) {
  PixelFrame bgra = picture.toBGRA();
  std::array<std::array<double, 3>, 4> means{};
  const int w = bgra.width() / 2;
  const int h = bgra.height() / 2;
  for (int q = 0; q < 4; ++q) {
    const int x0 = (q % 2) * w;
    const int y0 = (q / 2) * h;
    std::array<double, 3> sum{0, 0, 0};
    int n = 0;
    for (int y = y0 + h / 4; y < y0 + h * 3 / 4; ++y) {
      for (int x = x0 + w / 4; x < x0 + w * 3 / 4; ++x) {
        for (int c = 0; c < 3; ++c) sum[c] += bgra.row(y)[4 * x + c];
        ++n;
      }
    }
    for (int c = 0; c < 3; ++c) means[q][c] = n > 0 ? sum[c] / n : 0;
  }
  return means;
}

// B, G, R of 0xRRGGBB.
inline std::array<double, 3> bgrOf(std::uint32_t rgb) {
  return {static_cast<double>(rgb & 0xFF), static_cast<double>((rgb >> 8) & 0xFF),
          static_cast<double>((rgb >> 16) & 0xFF)};
}

// Whether two colours differ by at most `tolerance` in every channel.
inline bool closeTo(const std::array<double, 3>& a, const std::array<double, 3>& b, double tolerance = 16) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(a[c] - b[c]) > tolerance) return false;
  }
  return true;
}

// Steps the main queue until `done` holds; false after `limit`.
template <class Done>
bool pumpUntil(ManualQueue& main, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    main.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The last picture that decodes from a stream's frames, in order.
inline std::optional<DecodedPicture> lastPicture(const std::vector<WireFrame>& frames) {
  H264Decoder decoder;
  std::optional<DecodedPicture> last;
  for (const auto& frame : frames) {
    if (auto picture = decoder.decode(frame)) last = std::move(picture);
  }
  return last;
}

// Blue, green, red, alpha of one pixel of a captured picture.
inline std::array<int, 4> pixel(const PixelFrame& frame, int x, int y) {
  const std::uint8_t* p = frame.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Within the rounding of a scaler that does not map sizes evenly.
inline bool near(const std::array<int, 4>& a, const std::array<int, 4>& b) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > 3) return false;
  }
  return true;
}

inline constexpr std::array<int, 4> kRed{0, 0, 255, 255};
inline constexpr std::array<int, 4> kBlue{255, 0, 0, 255};
inline constexpr std::array<int, 4> kGreen{0, 255, 0, 255};

}  // namespace mirava::test
