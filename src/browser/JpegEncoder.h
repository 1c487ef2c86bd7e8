#pragma once
// BGRA pictures to baseline JPEG through libjpeg-turbo's TurboJPEG API. One
// encoder keeps its compressor for its whole life; use it from one thread at a
// time (the browser capture's queue).

#include <cstdint>
#include <memory>
#include <vector>

#include "browser/FrameStore.h"
#include "platform/PixelFrame.h"

namespace mirava {

class JpegEncoder {
 public:
  // Quality 1...100; the browser viewer uses 60 (lossy compression 0.6).
  static constexpr int viewerQuality = 60;

  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The JPEG of the picture; null when the picture is empty or cannot be encoded.
  JpegBytes encode(const PixelFrame& picture, int quality = viewerQuality);

 private:
  void* handle_ = nullptr;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace mirava
