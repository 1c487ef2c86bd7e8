#pragma once
// Keeps a compositing window manager on X11 from leaving the main window's
// page unshown. GNOME's (mutter 43) learns what a window drew from the X
// server's damage reports, which the server sends only once the compositor
// has acknowledged the last one; the compositor reads the window's pixels on
// one connection before its acknowledgement, queued on another, reaches the
// server, so a paint that lands in between is reported to no one and stays
// off the screen until the window paints again. The window's paints meet
// that gap whenever the compositor redraws the window's own frame at the
// same moment: when the window is first shown (its title bar drawn, then
// drawn focused) and at every switch of the desktop's light or dark style,
// which the title bar and the page both follow.
//
// So the window speaks the extended frame synchronisation of the Extended
// Window Manager Hints: its _NET_WM_SYNC_REQUEST_COUNTER names a basic and
// an extended counter of its own. The extended counter starts odd (a frame
// in progress), so a window manager that takes part holds the window until
// its first paint is done and then takes that paint in whole; a palette
// change makes it odd again until the change is painted. After those paints
// the counter turns even, the compositor answers with _NET_WM_FRAME_DRAWN
// once it has drawn a frame with them (and acknowledged every report before
// it), and the window is painted once more, which the compositor then sees.
// A window manager that does not take part reads the basic counter alone,
// which this answers as Qt answered its own.
//
// Main thread only; the program's composition attaches one to the main
// window before it is first shown, on Qt's X11 platform.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>

struct xcb_connection_t;

namespace mirava {

class WindowFrameSync : public QObject, public QAbstractNativeEventFilter {
 public:
  // Nothing off Qt's X11 platform, or where the server has no SYNC
  // extension. Creates the window's native window; one round trip to the X
  // server for the protocol's atom names, before the window is shown.
  static std::unique_ptr<WindowFrameSync> attach(QWidget& window);
  ~WindowFrameSync() override;
  WindowFrameSync(const WindowFrameSync&) = delete;
  WindowFrameSync& operator=(const WindowFrameSync&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Atoms {
    std::uint32_t counterProperty, protocols, syncRequest, frameDrawn;
  };
  WindowFrameSync(QWidget& window, xcb_connection_t* connection, const Atoms& atoms);
  // A frame the compositor must wait for: the counter turns odd.
  void frameBegins();
  // Runs once the paint that Qt is about to make has reached the server.
  void queueAfterPaint();
  void afterPaint();
  void repaintAll();
  void setCounter(std::uint32_t counter, std::int64_t value);

  QPointer<QWidget> window_;
  xcb_connection_t* connection_;
  Atoms atoms_;
  std::uint32_t windowID_ = 0;
  std::uint32_t basic_ = 0, extended_ = 0;  // the counters' ids
  std::int64_t value_ = 1;                  // the extended counter's; odd while a frame is in progress
  bool repaintWanted_ = true;               // the next paint is one the compositor may miss
  std::int64_t awaitedDrawn_ = 0;           // the frame whose drawing asks for one more paint; 0: none
  std::int64_t requested_ = 0;              // a sync request not yet answered; 0: none
  bool afterPaintQueued_ = false;
};

}  // namespace mirava
