#include "window/ConnectionCanvas.h"

#include <QPainter>
#include <QPainterPath>

namespace mirava {

namespace {

QColor componentColor(double r, double g, double b) {
  return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

// A soft shadow below the path: blurred by stacking widening, fading strokes.
void paintShadow(QPainter& painter, const QPainterPath& path, QColor color, double blur, QPointF offset) {
  painter.save();
  painter.translate(offset);
  const int steps = std::max(1, static_cast<int>(blur / 2));
  for (int i = steps; i >= 1; --i) {
    QColor layer = color;
    layer.setAlphaF(static_cast<float>(color.alphaF() / steps));
    painter.setPen(QPen(layer, blur * i / steps, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
  painter.fillPath(path, color);
  painter.restore();
}

}  // namespace

ConnectionCanvas::ConnectionCanvas(QWidget* parent) : QWidget(parent) {}

const WindowColor& ConnectionCanvas::background() {
  static const WindowColor color{"MiravaConnectionBackground", componentColor(0.995, 0.995, 1.0),
                                 componentColor(0.12, 0.13, 0.15)};
  return color;
}

const WindowColor& ConnectionCanvas::chrome() {
  static const WindowColor color{"MiravaConnectionChrome", componentColor(0.954, 0.955, 0.97),
                                 componentColor(0.16, 0.17, 0.20)};
  return color;
}

void ConnectionCanvas::setFill(WindowColor fill) {
  fill_ = std::move(fill);
  update();
}

void ConnectionCanvas::setRounded(bool rounded) {
  rounded_ = rounded;
  update();
}

void ConnectionCanvas::setElevated(bool elevated) {
  elevated_ = elevated;
  update();
}

void ConnectionCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDarkAppearance(this);
  if (!rounded_ && !elevated_) {
    // Square and flat: the whole rectangle, so edges stay crisp on whole pixels.
    painter.fillRect(rect(), fill_.resolved(dark));
    return;
  }
  QPainterPath path;
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = rounded_ ? cornerRadius : 0;
  path.addRoundedRect(box, radius, radius);
  if (elevated_) paintShadow(painter, path, QColor(0, 0, 0, 10), 8, QPointF(0, 2));
  painter.fillPath(path, fill_.resolved(dark));
  if (elevated_) {
    painter.setPen(QPen(WindowColor::separator().withAlpha(0.12).resolved(dark), 0.7));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
}

}  // namespace mirava
