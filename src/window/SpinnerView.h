#pragma once
// A small indeterminate progress spinner: twelve spokes whose brightness
// turns around while it animates. The window keeps one and moves it into the
// page that shows it. Main thread only; its timer runs on the Qt event loop.

#include <QTimer>
#include <QWidget>

namespace mirava {

class SpinnerView : public QWidget {
  Q_OBJECT

 public:
  explicit SpinnerView(QWidget* parent = nullptr);

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace mirava
