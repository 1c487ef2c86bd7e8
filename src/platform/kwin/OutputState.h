#pragma once
// KWin's outputs as its output devices (kde_output_device_v2) and output
// order (kde_output_order_v1) describe them: plain values, no Wayland types,
// built on the client's thread and copied to whoever reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirava::kwin {

struct Output {
  // The output's name (its connector, "Virtual-1"), the same as its wl_output's.
  std::string name;
  std::string uuid;
  std::string make;
  std::string model;
  // Top-left in KWin's global (logical) space.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The current mode's pixels.
  std::int32_t pixelWidth = 0;
  std::int32_t pixelHeight = 0;
  double scale = 1;
  std::int32_t transform = 0;
  bool enabled = true;
  bool operator==(const Output&) const = default;
};

// A rectangle in KWin's global space.
struct OutputArea {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const OutputArea&) const = default;
};

// The output's place and logical size (its pixels over its scale, turned with
// its transform); empty for a disabled output or values no output can have
// (no mode yet, a scale of 0, sizes beyond any screen).
std::optional<OutputArea> areaOf(const Output& output);

struct OutputState {
  std::vector<Output> outputs;
  // Output names as KWin orders them; the first is the main (primary) output.
  std::vector<std::string> order;
  bool operator==(const OutputState&) const = default;

  const Output* find(const std::string& name) const;
  // The first enabled output of the order, else the first enabled one.
  const Output* primary() const;
};

}  // namespace mirava::kwin
