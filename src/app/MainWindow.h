#pragma once
// The main window: a fixed 920 × 720 top-level window titled "Mirava" whose
// whole content is the ConnectionView. Closing it asks onClose to wind the
// program down instead of closing at once; the owner quits when that is done.
// Main thread only.

#include <QWidget>
#include <functional>

#include "app/ShellPorts.h"

namespace mirava {

class ConnectionView;

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  MainWindow();
  ConnectionView& view() const { return *view_; }
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  ConnectionView* view_;
  bool closing_ = false;
};

// The window port over a ConnectionView.
class ConnectionViewPort final : public WindowPort {
 public:
  explicit ConnectionViewPort(ConnectionView& view) : view_(view) {}
  void update(const ConnectionViewValues::State& state) override;
  void updateZoomViewports(const std::map<std::string, ZoomViewport>& viewports) override;

 private:
  ConnectionView& view_;
};

}  // namespace mirava
