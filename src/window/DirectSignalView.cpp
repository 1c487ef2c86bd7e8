#include "window/DirectSignalView.h"

#include <QPainter>
#include <QPainterPath>

#include "window/WindowColor.h"

namespace mirava {

DirectSignalView::DirectSignalView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Qt's arc angles run counter-clockwise from three o'clock on the screen, as
// in an unflipped view, so the angles apply as they are.
void DirectSignalView::draw(QPainter& painter, const QRectF& rect, bool dark) {
  const QColor accent = WindowColor::controlAccent().resolved(dark);
  const QPointF c = rect.center();
  const double w = rect.width();
  const double h = rect.height();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(accent);
  painter.drawEllipse(c, 0.08 * w, 0.08 * h);
  painter.setPen(QPen(accent, 1.3, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  for (double radius : {0.24 * w, 0.42 * w}) {
    const QRectF circle(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
    for (double start : {-48.0, 132.0}) {
      QPainterPath arc;
      arc.arcMoveTo(circle, start);
      arc.arcTo(circle, start, 96);
      painter.drawPath(arc);
    }
  }
  painter.restore();
}

void DirectSignalView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  draw(painter, QRectF(rect()), isDarkAppearance(this));
}

}  // namespace mirava
