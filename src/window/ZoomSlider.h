#pragma once
// The per-display panel's zoom slider. It takes the wheel only once the user
// has focused it; before that the wheel scrolls the page past it instead of
// zooming the iPad. Assistive technology gets the zoom as the panel shows it
// (twice the slider's value, in per cent), not the raw value. Main thread only.

#include <QSlider>

namespace mirava {

class ZoomSlider : public QSlider {
  Q_OBJECT

 public:
  explicit ZoomSlider(QWidget* parent);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace mirava
