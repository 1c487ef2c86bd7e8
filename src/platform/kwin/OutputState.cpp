#include "platform/kwin/OutputState.h"

#include <utility>

namespace mirava::kwin {

namespace {

// Wider than any screen; keeps every sum of places and sizes far from overflow.
constexpr std::int64_t kLargest = 1 << 20;

}  // namespace

std::optional<OutputArea> areaOf(const Output& output) {
  if (!output.enabled || output.pixelWidth <= 0 || output.pixelHeight <= 0) return std::nullopt;
  if (!(output.scale >= 0.1 && output.scale <= 16)) return std::nullopt;
  if (output.x < -kLargest || output.x > kLargest || output.y < -kLargest || output.y > kLargest) return std::nullopt;
  double width = output.pixelWidth / output.scale, height = output.pixelHeight / output.scale;
  // Transforms 1 and 3 turn by 90 or 270 degrees, as do their flipped forms 5 and 7.
  if (output.transform % 2 == 1) std::swap(width, height);
  const auto w = static_cast<std::int64_t>(width + 0.5), h = static_cast<std::int64_t>(height + 0.5);
  if (w <= 0 || h <= 0 || w > kLargest || h > kLargest) return std::nullopt;
  return OutputArea{output.x, output.y, w, h};
}

const Output* OutputState::find(const std::string& name) const {
  for (const auto& output : outputs)
    if (output.name == name) return &output;
  return nullptr;
}

const Output* OutputState::primary() const {
  for (const auto& name : order)
    if (const Output* output = find(name); output && areaOf(*output)) return output;
  for (const auto& output : outputs)
    if (areaOf(output)) return &output;
  return nullptr;
}

}  // namespace mirava::kwin
