#include "window/PopUpButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include "window/AccessibleWidget.h"
#include "window/ConnectionCanvas.h"
#include "window/KeyboardFocus.h"
#include "window/WindowColor.h"
#include "window/WindowFont.h"

namespace mirava {

namespace {

// Named by what the pop-up sets (its label), with the chosen item as its
// value; Qt's own combo box on Linux reports the chosen item as the name.
class PopUpAccessible : public AccessibleWidget {
 public:
  explicit PopUpAccessible(PopUpButton* popUp) : AccessibleWidget(popUp, QAccessible::ComboBox) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return popUp()->currentText();
    return AccessibleWidget::text(kind);
  }
  QStringList actionNames() const override {
    QStringList names = AccessibleWidget::actionNames();
    if (popUp()->isEnabled()) names.prepend(showMenuAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name == showMenuAction() || name == pressAction()) {
      if (popUp()->isEnabled()) popUp()->showPopup();
      return;
    }
    AccessibleWidget::doAction(name);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  PopUpButton* popUp() const { return static_cast<PopUpButton*>(widget()); }
};

}  // namespace

PopUpButton::PopUpButton(QWidget* parent, const std::vector<std::string>& items, int selected) : QComboBox(parent) {
  describeAccessibly<PopUpButton, PopUpAccessible>();
  setFont(WindowFont{13, FontWeight::regular}.font());
  setFocusPolicy(Qt::TabFocus);
  for (const std::string& item : items) addItem(QString::fromStdString(item));
  if (selected >= 0 && selected < count()) setCurrentIndex(selected);
}

void PopUpButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDarkAppearance(this);
  const QRectF box = QRectF(rect()).adjusted(0.5, 2.5, -0.5, -2.5);
  QPainterPath path;
  path.addRoundedRect(box, 6, 6);
  painter.fillPath(path, ConnectionCanvas::background().resolved(dark));
  painter.strokePath(path, QPen(WindowColor::separator().withAlpha(0.25).resolved(dark), 0.8));

  // The chevrons sit in an accent-coloured square at the right end.
  const double side = box.height() - 6;
  const QRectF badge(box.right() - side - 3, box.top() + 3, side, side);
  QPainterPath badgePath;
  badgePath.addRoundedRect(badge, 4, 4);
  painter.fillPath(badgePath, WindowColor::controlAccent().resolved(dark));
  const QPointF c = badge.center();
  QPen chevron(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(chevron);
  painter.drawPolyline(QPolygonF({c + QPointF(-3, -1.5), c + QPointF(0, -4.5), c + QPointF(3, -1.5)}));
  painter.drawPolyline(QPolygonF({c + QPointF(-3, 1.5), c + QPointF(0, 4.5), c + QPointF(3, 1.5)}));

  KeyboardFocus::paintFocusRing(painter, *this, box.adjusted(-0.5, -2.5, 0.5, 2.5), 8);

  const QRectF textBox(box.left() + 10, box.top(), badge.left() - box.left() - 16, box.height());
  QColor textColor = WindowColor::label().resolved(dark);
  if (!isEnabled()) textColor = WindowColor::disabledControlText().resolved(dark);
  painter.setPen(textColor);
  painter.setFont(font());
  const QString shown = QFontMetricsF(font()).elidedText(currentText(), Qt::ElideRight, textBox.width());
  painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// A page scrolled past a pop-up must not pick its items (and send them).
void PopUpButton::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace mirava
