/*
 * Shows plain text in a window colour that is resolved again whenever the palette changes. The
 * colour is stored in the label's own palette, and storing it raises a palette change too, so
 * applyColor and changeEvent share a flag that keeps them from calling each other in a loop.
 * QLabel draws wrapped text; a single-line label draws its own.
 */
#include "window/ConnectionLabel.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

namespace mirava {

ConnectionLabel::ConnectionLabel(QWidget* parent, const std::string& text, WindowFont font, WindowColor color,
                                 TextAlignment alignment)
    : QLabel(parent), color_(std::move(color)), font_(font), alignment_(alignment) {
  setTextFormat(Qt::PlainText);
  setText(QString::fromStdString(text));
  setFont(font.font());
  setWordWrap(true);
  setAlignment(qtAlignment(alignment));
  setMargin(0);
  setIndent(0);
  setContentsMargins(0, 0, 0, 0);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Inside a button a widget would otherwise draw in the button's text colour.
  setForegroundRole(QPalette::WindowText);
  applyColor();
}

void ConnectionLabel::setColor(WindowColor color) {
  color_ = std::move(color);
  applyColor();
}

void ConnectionLabel::setSingleLineTruncatingTail() {
  singleLine_ = true;
  setWordWrap(false);
  update();
}

// The text colour is set on the label's own palette; a new palette from above
// (light or dark) brings a new colour for it.
void ConnectionLabel::applyColor() {
  const QColor wanted = color_.resolved(this);
  // With the colour already in place there is nothing to write, which also spares a round of
  // change events.
  if (palette().color(QPalette::WindowText) == wanted) return;
  // setPalette delivers PaletteChange before it returns, and changeEvent would call straight back
  // here without this flag.
  applying_ = true;
  QPalette own = palette();
  own.setColor(QPalette::WindowText, wanted);
  own.setColor(QPalette::Text, wanted);
  setPalette(own);
  applying_ = false;
}

void ConnectionLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && !applying_) applyColor();
}

void ConnectionLabel::paintEvent(QPaintEvent* event) {
  if (!singleLine_) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  const QFontMetricsF metrics(font());
  // Cut again at each paint for the current width, so widening the label brings text back; text()
  // keeps the full string.
  const QString shown = metrics.elidedText(text(), Qt::ElideRight, width());
  painter.drawText(QRectF(rect()), static_cast<int>(qtAlignment(alignment_)), shown);
}

ConnectionLabel* makeLabel(QWidget* parent, const std::string& text, QRect frame, WindowFont font,
                           WindowColor color, TextAlignment alignment) {
  auto* label = new ConnectionLabel(parent, text, font, std::move(color), alignment);
  label->setGeometry(frame);
  return label;
}

}  // namespace mirava
