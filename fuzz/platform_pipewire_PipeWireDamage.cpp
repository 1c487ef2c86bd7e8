// VideoDamage metadata of arbitrary bytes (as another process may write it)
// for a picture whose size the first four bytes give: every region read lies
// inside the picture, and no more than the limit are read.
#include <cstddef>
#include <cstdint>

#include "platform/pipewire/PipeWireStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int width = data[0] | (data[1] << 8);
  const int height = data[2] | (data[3] << 8);
  const auto regions = mirava::pipewire::damageRegions(data + 4, size - 4, width, height);
  if (regions.size() > mirava::pipewire::PipeWireStream::kMaxDamage) __builtin_trap();
  for (const auto& r : regions) {
    if (r.isEmpty() || r.x < 0 || r.y < 0 || r.maxX() > width || r.maxY() > height) __builtin_trap();
  }
  return 0;
}
