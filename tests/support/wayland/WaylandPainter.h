#pragma once
// Drives the test painter (painter_main.cpp) as a client of a MutterSession:
// a window fullscreen on one monitor, painted on command; or a GTK 4 window
// (gtk_window.py) that draws itself once as it opens and never again, as a
// user's document does. Test thread only; every wait is bounded and reports
// failure instead of hanging.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/wayland/MutterSession.h"

namespace mirava::test {

class WaylandPainter {
 public:
  // Started and shown fullscreen on `connector` ("Meta-1"); empty when it did
  // not get there.
  static std::unique_ptr<WaylandPainter> start(const MutterSession& session, const std::string& connector,
                                               std::string* why = nullptr) {
    return start(session.environment(), connector, why);
  }
  // The same as a client of the session whose environment (NAME=value) is `environment`.
  static std::unique_ptr<WaylandPainter> start(const std::vector<std::string>& environment,
                                               const std::string& connector, std::string* why = nullptr);
  // A GTK 4 window fullscreen on `connector`, `left` | `right` (RRGGBB) from
  // its first frame on, started and not waited for: waitShown() tells when
  // that frame went to the compositor. paint() does nothing for it.
  static std::unique_ptr<WaylandPainter> openGtkWindow(const std::vector<std::string>& environment,
                                                       const std::string& connector, const std::string& left,
                                                       const std::string& right, std::string* why = nullptr);
  ~WaylandPainter();
  WaylandPainter(const WaylandPainter&) = delete;
  WaylandPainter& operator=(const WaylandPainter&) = delete;

  // True once the GTK window's first frame went out (committed() then tells when).
  bool waitShown(std::string* why = nullptr);
  // One command (see painter_main.cpp); true once its picture went out.
  bool paint(const std::string& command);
  // When the last painted command's picture went to the compositor, as the
  // painter saw it (steady_clock is the monotonic clock it reads).
  std::chrono::steady_clock::time_point committed() const { return committed_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  WaylandPainter() = default;
  static std::unique_ptr<WaylandPainter> spawnChild(const std::vector<std::string>& environment,
                                                    std::vector<std::string> args, std::string* why);
  // The next line the painter prints, or empty after the bound.
  std::string readLine();

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  int commands_ = 0;
  bool drawsOnce_ = false;
  int width_ = 0;
  int height_ = 0;
  std::chrono::steady_clock::time_point committed_;
};

}  // namespace mirava::test
