#pragma once
// A consumer of a compositor's own screen cast beside the program's capture
// (mutter's RecordMonitor of the same monitor, say): when its pictures first
// showed what the test looks for. A test tells by it whether the compositor
// showed a change at all, and so whether a picture that did not reach the
// program was the program's to take. Started and read on the test thread;
// the pictures are judged on PipeWire's.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pipewire/PipeWireStream.h"

namespace mirava::test {

class CastReference {
 public:
  using Shows = std::function<bool(const pipewire::Picture&)>;

  // The pixel at (x, y) of the picture's crop, as 0xRRGGBB.
  static std::uint32_t rgbAt(const pipewire::Picture& p, int x, int y) {
    const std::uint8_t* px = p.data + static_cast<std::size_t>(p.crop.y + y) * p.stride + 4 * (p.crop.x + x);
    return static_cast<std::uint32_t>(px[2]) << 16 | static_cast<std::uint32_t>(px[1]) << 8 | px[0];
  }

  ~CastReference() { stop(); }

  // Consumes `node`; false when the stream could not start.
  bool start(std::uint32_t node, Shows shows) {
    shows_ = std::move(shows);
    stream_.onPicture = [this](const pipewire::Picture& p) {
      const bool showing = shows_(p);
      char corner[16];
      std::snprintf(corner, sizeof corner, "%06x", rgbAt(p, p.crop.width / 4, p.crop.height / 4));
      std::lock_guard<std::mutex> guard(lock_);
      ++pictures_;
      lastCorner_ = corner;
      if (showing && !shown_) shown_ = std::chrono::steady_clock::now();
    };
    pipewire::StreamRequest request;
    request.node = node;
    return !stream_.start(request);
  }
  std::optional<std::chrono::steady_clock::time_point> shown() {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
  }
  void stop() { stream_.stop(); }
  // For a failure's message: how many pictures came and the colour a
  // quarter in from the top left of the last.
  std::string seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::to_string(pictures_) + " pictures, the last " + (pictures_ ? lastCorner_ : "none") + " at a quarter";
  }

 private:
  Shows shows_;
  pipewire::PipeWireStream stream_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> shown_;
  int pictures_ = 0;
  std::string lastCorner_;
};

}  // namespace mirava::test
