/*
 * Puts the ConnectionView into a fixed-size window, turns the first close into a call of onClose,
 * and forwards state to the view through a port.
 */
#include "app/MainWindow.h"

#include <QCloseEvent>

#include "window/ConnectionView.h"

namespace mirava {

MainWindow::MainWindow() : view_(new ConnectionView()) {
  setWindowTitle("Mirava");
  view_->setParent(this);
  view_->setGeometry(0, 0, ConnectionView::viewWidth, ConnectionView::viewHeight);
  setFixedSize(ConnectionView::viewWidth, ConnectionView::viewHeight);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_ || !onClose) {
    event->accept();
    return;
  }
  // Set before onClose() runs, so that a further close is accepted instead of starting the
  // wind-down twice.
  closing_ = true;
  event->ignore();
  hide();
  onClose();
}

void ConnectionViewPort::update(const ConnectionViewValues::State& state) { view_.update(state); }

void ConnectionViewPort::updateZoomViewports(const std::map<std::string, ZoomViewport>& viewports) {
  view_.updateZoomViewports(viewports);
}

}  // namespace mirava
