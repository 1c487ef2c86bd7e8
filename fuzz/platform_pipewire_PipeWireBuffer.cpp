// A buffer as another process describes it: chunk offset, size and stride,
// memory size, crop and damage from the input, over memory of the size
// given; and the input read as a Format param. Every row of a picture read
// lies inside the memory, its crop inside the picture; a format read is BGRx
// or BGRA of a usable size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/pipewire/PipeWireStream.h"

using mirava::pipewire::BufferFacts;
using mirava::pipewire::PixelFormat;
using mirava::pipewire::VideoFormat;

namespace {

template <class T>
T take(const uint8_t*& data, size_t& size) {
  T value{};
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As a Format param, aligned as PipeWire's pods are.
  std::vector<std::uint64_t> pod((size + 7) / 8);
  if (size) std::memcpy(pod.data(), data, size);
  if (auto format = mirava::pipewire::parseFormat(pod.data(), size)) {
    if (format->width < 1 || format->height < 1 || format->width > mirava::pipewire::PipeWireStream::kMaxSide ||
        format->height > mirava::pipewire::PipeWireStream::kMaxSide)
      __builtin_trap();
  }

  VideoFormat format;
  format.width = take<std::uint8_t>(data, size);
  format.height = take<std::uint8_t>(data, size);
  format.format = take<std::uint8_t>(data, size) & 1 ? PixelFormat::bgra : PixelFormat::bgrx;
  BufferFacts facts;
  facts.maxSize = take<std::uint16_t>(data, size);
  facts.chunkOffset = take<std::uint32_t>(data, size);
  facts.chunkSize = take<std::uint32_t>(data, size);
  facts.chunkStride = take<std::int32_t>(data, size);
  facts.corrupted = take<std::uint8_t>(data, size) & 1;
  facts.hasCrop = take<std::uint8_t>(data, size) & 1;
  facts.cropX = take<std::int32_t>(data, size);
  facts.cropY = take<std::int32_t>(data, size);
  facts.cropWidth = take<std::uint32_t>(data, size);
  facts.cropHeight = take<std::uint32_t>(data, size);
  facts.damage = data;
  facts.damageSize = size;
  std::vector<std::uint8_t> memory(facts.maxSize);
  facts.data = memory.data();
  const auto picture = mirava::pipewire::readBuffer(facts, format);
  if (!picture) return 0;
  const std::uint8_t* end = memory.data() + memory.size();
  if (picture->data < memory.data() || picture->stride < picture->width * 4) __builtin_trap();
  const std::uint8_t* last = picture->data + static_cast<std::size_t>(picture->stride) * (picture->height - 1);
  if (last + static_cast<std::size_t>(picture->width) * 4 > end) __builtin_trap();
  // Every byte of the last row is read, so that a sanitizer sees any overrun.
  volatile std::uint8_t sum = 0;
  for (int i = 0; i < picture->width * 4; ++i) sum = sum + last[i];
  const auto& crop = picture->crop;
  if (crop.isEmpty() || crop.x < 0 || crop.y < 0 || crop.maxX() > picture->width || crop.maxY() > picture->height)
    __builtin_trap();
  if (picture->damage.size() > mirava::pipewire::PipeWireStream::kMaxDamage) __builtin_trap();
  return 0;
}
