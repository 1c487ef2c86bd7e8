/*
 * Compresses one picture per encode call into a shared, read-only JPEG with chroma halved in both
 * directions. The compressor handle and the scratch buffer carry over between calls. A constructor
 * that got no handle reports nothing itself; each later encode then returns null.
 */
#include "browser/JpegEncoder.h"

#include <algorithm>
#include <vector>

#include <turbojpeg.h>

namespace mirava {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

JpegBytes JpegEncoder::encode(const PixelFrame& picture, int quality) {
  if (!handle_ || picture.empty() || picture.width() < 1 || picture.height() < 1) return nullptr;
  if (picture.stride() < picture.width() * 4) return nullptr;
  quality = std::clamp(quality, 1, 100);
  // Compress into a reused worst-case buffer, then keep an exact copy: the
  // library never reallocates and the stored frame holds no slack.
  const unsigned long capacity = tjBufSize(picture.width(), picture.height(), TJSAMP_420);
  // tjBufSize signals failure as -1 in an unsigned type, which would otherwise become an enormous
  // resize.
  if (capacity == static_cast<unsigned long>(-1)) return nullptr;
  if (scratch_.size() < capacity) scratch_.resize(capacity);
  unsigned char* destination = scratch_.data();
  unsigned long size = capacity;
  const int result = tjCompress2(static_cast<tjhandle>(handle_), picture.data(), picture.width(), picture.stride(),
                                 picture.height(), TJPF_BGRA, &destination, &size, TJSAMP_420, quality,
                                 TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  // size went in as the capacity and comes back as the JPEG's real length, which bounds the copy
  // below.
  if (result != 0 || destination != scratch_.data() || size == 0 || size > capacity) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(scratch_.begin(), scratch_.begin() + static_cast<long>(size));
}

}  // namespace mirava
