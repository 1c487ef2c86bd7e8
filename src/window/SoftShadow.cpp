#include "window/SoftShadow.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <algorithm>

namespace mirava {

void paintSoftShadow(QPainter& painter, const QPainterPath& path, const QColor& color, double blur,
                     const QPointF& offset) {
  painter.save();
  painter.translate(offset);
  // Each stroke adds a share of the colour, so the shadow fades outwards.
  const int steps = std::max(2, static_cast<int>(blur));
  QColor layer = color;
  layer.setAlphaF(static_cast<float>(color.alphaF() / steps));
  painter.setBrush(Qt::NoBrush);
  for (int i = steps; i >= 1; --i) {
    painter.setPen(QPen(layer, blur * i / steps, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
  }
  painter.fillPath(path, color);
  painter.restore();
}

}  // namespace mirava
