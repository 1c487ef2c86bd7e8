/*
 * Draws the mark on a grid 48 units wide, scaled to the rectangle's width, and restores the
 * painter's state afterwards. The height is not consulted: the shapes reach 35 units down plus
 * half a stroke, so a much flatter rectangle is overdrawn.
 */
#include "window/MiravaMarkView.h"

#include <QPainter>
#include <QPainterPath>

#include "window/WindowColor.h"

namespace mirava {

void MiravaMarkView::draw(QPainter& painter, const QRectF& rect, bool dark) {
  const double u = rect.width() / 48;
  const QColor blue = WindowColor::systemBlue().resolved(dark);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(blue, 2.4 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);

  const QRectF monitor(rect.x() + 2 * u, rect.y() + 3 * u, 29 * u, 22 * u);
  QPainterPath outline;
  outline.addRoundedRect(monitor, 2 * u, 2 * u);
  const double centre = monitor.center().x();
  // Each moveTo() starts a separate stroke, giving a neck 5 units high and a foot 10 wide.
  outline.moveTo(centre, monitor.bottom());
  outline.lineTo(centre, monitor.bottom() + 5 * u);
  outline.moveTo(centre - 5 * u, monitor.bottom() + 5 * u);
  outline.lineTo(centre + 5 * u, monitor.bottom() + 5 * u);
  painter.drawPath(outline);

  QPainterPath tablet;
  tablet.addRoundedRect(QRectF(rect.x() + 23 * u, rect.y() + 15 * u, 23 * u, 20 * u), 2 * u, 2 * u);
  // Filled before its outline is stroked, so the tablet hides the monitor's corner beneath it and
  // keeps its full border.
  painter.fillPath(tablet, QColor::fromRgbF(0.87f, 0.94f, 1.0f));
  painter.drawPath(tablet);
  painter.restore();
}

}  // namespace mirava
