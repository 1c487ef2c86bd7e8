// VideoDamage metadata of arbitrary bytes (as another process may write it),
// then moved into a picture whose size and place the first bytes give: no
// more regions than the limit are read, none empty, and every region the
// picture uses lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/pipewire/PipeWireStream.h"
#include "platform/pipewire/StreamPlace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const int width = data[0] | (data[1] << 8);
  const int height = data[2] | (data[3] << 8);
  std::int32_t x, y;
  std::memcpy(&x, data + 4, 4);
  std::memcpy(&y, data + 8, 4);
  const auto regions = mirava::pipewire::damageRegions(data + 12, size - 12);
  if (regions.size() > mirava::pipewire::PipeWireStream::kMaxDamage) __builtin_trap();
  for (const auto& r : regions) {
    if (r.isEmpty() || r.width > mirava::pipewire::kMaxDamageSide || r.height > mirava::pipewire::kMaxDamageSide)
      __builtin_trap();
  }
  const double scale = 1 + (data[0] & 3) * 0.5;
  const auto placed =
      mirava::pipewire::damageInPicture(regions, width, height, mirava::pipewire::StreamPlace{x, y, scale});
  if (placed) {
    for (const auto& r : *placed) {
      if (r.isEmpty() || r.x < 0 || r.y < 0 || r.maxX() > width || r.maxY() > height) __builtin_trap();
    }
  }
  return 0;
}
