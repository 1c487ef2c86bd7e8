/*
 * Fills its whole rectangle with one colour, resolved at each paint, and lets mouse events pass to
 * what lies beneath.
 */
#include "window/SeparatorLine.h"

#include <QPainter>

#include "window/WindowColor.h"

namespace mirava {

SeparatorLine::SeparatorLine(QWidget* parent, QRect frame) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(frame);
}

void SeparatorLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), WindowColor::separator().resolved(this));
}

}  // namespace mirava
