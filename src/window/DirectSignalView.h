#pragma once
// The glyph of the direct wireless link: a dot with two pairs of waves to its
// left and right, in the control accent colour. draw() is also used by the
// device illustration. Main thread only.

#include <QRectF>
#include <QWidget>

class QPainter;

namespace mirava {

class DirectSignalView : public QWidget {
  Q_OBJECT

 public:
  explicit DirectSignalView(QWidget* parent = nullptr);

  static void draw(QPainter& painter, const QRectF& rect, bool dark);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace mirava
