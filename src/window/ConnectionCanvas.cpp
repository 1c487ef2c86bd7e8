/*
 * Paints a rectangle of one fill, with optional rounded corners, soft shadow and thin outline.
 * Each setter stores its value and schedules a repaint, so several calls in a row cost one paint,
 * and the colour is resolved for light or dark when that paint happens. The two named colours are
 * built on first use and then shared by reference.
 */
#include "window/ConnectionCanvas.h"

#include <QPainter>
#include <QPainterPath>

#include "window/SoftShadow.h"

namespace mirava {

namespace {

QColor componentColor(double r, double g, double b) {
  return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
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
  // Half a pixel in on every side: the outline is 0.7 wide and centred on the path, so its outer
  // 0.35 would otherwise be clipped at the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = rounded_ ? cornerRadius : 0;
  path.addRoundedRect(box, radius, radius);
  // Painted before the fill, which then covers whatever part of the shadow lies inside the shape.
  if (elevated_) paintSoftShadow(painter, path, QColor::fromRgbF(0, 0, 0, 0.04f), 8, QPointF(0, 2));
  painter.fillPath(path, fill_.resolved(dark));
  if (elevated_) {
    painter.setPen(QPen(WindowColor::separator().withAlpha(0.12).resolved(dark), 0.7));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
}

}  // namespace mirava
