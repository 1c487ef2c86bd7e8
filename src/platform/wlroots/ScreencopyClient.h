#pragma once
// wlr-screencopy over wl_shm on the Wayland display of WAYLAND_DISPLAY.
// probeScreencopy() asks once, on the caller's thread and within its
// time-out, whether the compositor offers the screencopy manager and which
// outputs it has. A ScreencopyClient copies one output on a thread of its
// own with its own connection: copy_with_damage (the compositor answers once
// the picture changed), each picture handed to onPicture on that thread,
// at most one copy asked per interval, but for the copy with damage after
// one that brought nothing new right after one that did (a fullscreen
// window's next frame damages the whole output): that one is asked at once,
// so that the next change does not wait for the ask. It ends by itself
// (onError, once, on that thread) when the output or the compositor goes or
// copies keep failing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/PixelFrame.h"

namespace mirava::wlroots {

struct WaylandOutput {
  std::string name;
  // Logical place and size in the compositor's layout.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t pixelWidth = 0;
  std::int32_t pixelHeight = 0;
  double scale = 1;
  bool operator==(const WaylandOutput&) const = default;
};

struct WaylandGlobals {
  bool screencopy = false;
  // In the order the compositor announced them.
  std::vector<WaylandOutput> outputs;
  bool operator==(const WaylandGlobals&) const = default;
};

// Empty when no compositor answered within `timeoutSeconds`.
std::optional<WaylandGlobals> probeScreencopy(double timeoutSeconds);

// One copied picture, valid during the onPicture call.
struct ScreencopyPicture {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  // The fourth byte is padding: read it as opaque.
  bool opaque = true;
  // Rows are stored bottom first.
  bool yInverted = false;
  // What changed since the last copy, in the picture's rows; empty: not told.
  std::optional<PixelRect> damage;
};

class ScreencopyClient {
 public:
  static constexpr double kConnectTimeout = 5;

  ScreencopyClient(std::string output, bool cursor);
  ~ScreencopyClient();
  ScreencopyClient(const ScreencopyClient&) = delete;
  ScreencopyClient& operator=(const ScreencopyClient&) = delete;

  // Set before start(). True when the copy brought something new.
  std::function<bool(const ScreencopyPicture&)> onPicture;
  std::function<void(const std::string&)> onError;

  // Starts the thread; once.
  void start();
  // Seconds between copies asked at least; any thread.
  void setInterval(double seconds) { interval_ = seconds; }
  // Idempotent; no callback runs once it returns. Not from a callback.
  void stop();

 private:
  struct Session;
  void run();

  const std::string output_;
  const bool cursor_;
  std::atomic<double> interval_{1.0 / 30};
  std::atomic<bool> stopping_{false};
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace mirava::wlroots
