/*
 * Paints twelve spokes of falling brightness around the widget's centre and moves the brightest
 * one on by a spoke per timer tick. The tick changes step_ and asks for a repaint; paintEvent just
 * reads step_, so a stopped spinner keeps its last picture and resumes from there.
 */
#include "window/SpinnerView.h"

#include <QPainter>
#include <algorithm>

#include "window/WindowColor.h"

namespace mirava {

namespace {
constexpr int spokes = 12;
}

SpinnerView::SpinnerView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(1000 / spokes);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % spokes;
    update();
  });
}

void SpinnerView::startAnimation() { timer_.start(); }

void SpinnerView::stopAnimation() { timer_.stop(); }

void SpinnerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  const QColor base = WindowColor::label().resolved(this);
  painter.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < spokes; ++i) {
    QColor color = base;
    // With step_ at 3, spoke 3 has age 0 and alpha 0.85, while spoke 4 has age 11 and alpha about
    // 0.21. Adding spokes keeps the remainder from going negative.
    const int age = (step_ - i + spokes) % spokes;  // 0: the brightest spoke
    color.setAlphaF(static_cast<float>(0.15 + 0.7 * (spokes - age) / spokes));
    painter.setPen(QPen(color, std::max(1.0, side / 9), Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    painter.rotate(360.0 / spokes);
  }
}

}  // namespace mirava
