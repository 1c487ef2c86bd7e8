#pragma once
// The app mark: a monitor with a tablet overlapping its lower right, in the
// system blue colour, drawn into a rectangle (y downwards). Used by the device
// illustration. Main thread only.

#include <QRectF>

class QPainter;

namespace mirava {

struct MiravaMarkView {
  static void draw(QPainter& painter, const QRectF& rect, bool dark);
};

}  // namespace mirava
