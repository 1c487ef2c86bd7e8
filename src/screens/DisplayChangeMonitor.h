#pragma once
// Tells when the display arrangement changed: a framebuffer resize or a CRTC
// set (RRScreenChangeNotify) or a monitor added, moved or deleted by any client
// (the root window's ConfigureNotify) makes it re-read the monitor list and the
// CRTCs' places, and when they differ from the last seen, onChange runs on the
// given queue. Before that, the monitor of each of our virtual displays goes
// where its output's CRTC now is (moved by xrandr or the desktop's settings).
// It owns a thread and an X connection of its own; the thread also compares
// after a second without events, in case one was missed. poll() runs the
// same comparison on demand, on the caller's thread and the shared
// connection, so it waits for the server: the program does not call it on
// the main thread. stop() takes no lock that a reading holds, and waits a
// second at most for the thread, which is left to end by itself where the
// server does not answer.

#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "screens/DisplaySystem.h"

namespace mirava {

class DisplayChangeMonitor final : public DisplayWatch {
 public:
  // `queue` must outlive the monitor.
  explicit DisplayChangeMonitor(Queue& queue);
  ~DisplayChangeMonitor() override;
  DisplayChangeMonitor(const DisplayChangeMonitor&) = delete;
  DisplayChangeMonitor& operator=(const DisplayChangeMonitor&) = delete;

  // False when there is no X server to watch.
  bool start() override;
  // Idempotent; no onChange runs after it returns.
  void stop() override;
  // Re-reads the monitor list now; true (and onChange posted) when it differs
  // from the last one seen. Any thread.
  bool poll() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  Queue& queue_;
};

}  // namespace mirava
