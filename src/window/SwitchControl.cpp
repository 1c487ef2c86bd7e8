/*
 * Paints a checkable button as a sliding switch. QAbstractButton handles the presses and the
 * checked state, and paintEvent turns the current checked, enabled, pressed and light or dark
 * state into the track, the knob and the focus ring. Nothing is kept between paints.
 */
#include "window/SwitchControl.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "window/KeyboardFocus.h"
#include "window/WindowColor.h"

namespace mirava {

SwitchControl::SwitchControl(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
}

void SwitchControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDarkAppearance(this);
  // The track keeps the proportions of a desktop switch, centred in the frame.
  const double trackHeight = std::min(22.0, height() - 2.0);
  // In a 60 x 30 frame the track is 22 high and 38.5 wide, and the knob 18 across. In a narrow
  // frame the width gives way and the height stays.
  const double trackWidth = std::min(width() - 2.0, trackHeight * 1.75);
  const QRectF track((width() - trackWidth) / 2, (height() - trackHeight) / 2, trackWidth, trackHeight);
  QPainterPath path;
  path.addRoundedRect(track, trackHeight / 2, trackHeight / 2);
  QColor fill = isChecked() ? WindowColor::controlAccent().resolved(dark)
                            : (dark ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 28));
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
  painter.fillPath(path, fill);
  if (isDown()) painter.fillPath(path, QColor(0, 0, 0, 20));

  const double knob = trackHeight - 4;
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  const QRectF knobRect(x, track.top() + 2, knob, knob);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 30));
  painter.drawEllipse(knobRect.translated(0, 0.6));
  painter.setBrush(Qt::white);
  painter.drawEllipse(knobRect);
  // Clipped to the widget's own rectangle, since painting outside it would be cut off.
  const QRectF around = track.adjusted(-1, -1, 1, 1) & QRectF(rect());
  KeyboardFocus::paintFocusRing(painter, *this, around, around.height() / 2);
}

}  // namespace mirava
