/*
 * Paints a combo box by hand and describes it to screen readers, while QComboBox keeps the items,
 * the current index and the open list. The painting and the accessible interface both read
 * currentText(), so the item seen and the item read out agree. The accessible interface stores
 * nothing itself and asks the widget at each call.
 */
#include "window/PopUpButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>

#include "window/AccessibleWidget.h"
#include "window/ConnectionCanvas.h"
#include "window/KeyboardFocus.h"
#include "window/WindowColor.h"
#include "window/WindowFont.h"

namespace mirava {

namespace {

// Named by what the pop-up sets (its label), with the chosen item as its
// value; Qt's own combo box on Linux reports the chosen item as the name.
// The chosen item is also its text: screen readers read a combo box's value
// from its text, as the bridge passes no value text on.
class PopUpAccessible : public AccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit PopUpAccessible(PopUpButton* popUp) : AccessibleWidget(popUp, QAccessible::ComboBox) {}

  // Qt reaches the text interface only through this cast. With two base classes the pointers
  // differ, so the static_cast must name the text base before the result becomes void*.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return AccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return popUp()->currentText();
    return AccessibleWidget::text(kind);
  }

  // --- The chosen item as read-only text ---
  QString text(int startOffset, int endOffset) const override {
    const QString value = popUp()->currentText();
    // The end is settled first because the start is clamped against it. With 7 characters, (2, -1)
    // gives 2 to 7 and (9, 20) gives the empty range 7 to 7.
    if (endOffset < 0 || endOffset > value.size()) endOffset = static_cast<int>(value.size());
    startOffset = std::clamp(startOffset, 0, endOffset);
    return value.mid(startOffset, endOffset - startOffset);
  }
  int characterCount() const override { return static_cast<int>(popUp()->currentText().size()); }
  void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  // The whole text is one run without attributes, so the same range is reported for whatever
  // offset is asked.
  QString attributes(int, int* startOffset, int* endOffset) const override {
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
  }
  QStringList actionNames() const override {
    QStringList names = AccessibleWidget::actionNames();
    // Left out while disabled, in step with the check in doAction().
    if (popUp()->isEnabled()) names.prepend(showMenuAction());
    return names;
  }
  void doAction(const QString& name) override {
    // Pressing opens the list too. Both names end here even when disabled, so the base class does
    // not handle them.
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
  // Tab reaches the pop-up, but a click does not move the focus to it.
  setFocusPolicy(Qt::TabFocus);
  for (const std::string& item : items) addItem(QString::fromStdString(item));
  // Adding to an empty box already selects item 0, so an index out of range leaves the first item
  // chosen.
  if (selected >= 0 && selected < count()) setCurrentIndex(selected);
}

void PopUpButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDarkAppearance(this);
  // A 200 by 30 widget gives a box of 199 by 25 at (0.5, 2.5); the half pixel keeps the outline
  // from being cut at the sides.
  const QRectF box = QRectF(rect()).adjusted(0.5, 2.5, -0.5, -2.5);
  QPainterPath path;
  path.addRoundedRect(box, 6, 6);
  painter.fillPath(path, ConnectionCanvas::background().resolved(dark));
  painter.strokePath(path, QPen(WindowColor::separator().withAlpha(0.25).resolved(dark), 0.8));

  // The chevrons sit in an accent-coloured square at the right end.
  const double side = box.height() - 6;
  // In a box 25 high the square is 19 wide with 3 pixels free above, below and to its right.
  const QRectF badge(box.right() - side - 3, box.top() + 3, side, side);
  QPainterPath badgePath;
  badgePath.addRoundedRect(badge, 4, 4);
  painter.fillPath(badgePath, WindowColor::controlAccent().resolved(dark));
  const QPointF c = badge.center();
  QPen chevron(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(chevron);
  painter.drawPolyline(QPolygonF({c + QPointF(-3, -1.5), c + QPointF(0, -4.5), c + QPointF(3, -1.5)}));
  painter.drawPolyline(QPolygonF({c + QPointF(-3, 1.5), c + QPointF(0, 4.5), c + QPointF(3, 1.5)}));

  // Undoes the inset of the box, so the ring is given the full widget rectangle.
  KeyboardFocus::paintFocusRing(painter, *this, box.adjusted(-0.5, -2.5, 0.5, 2.5), 8);

  // Starts 10 pixels inside the box and ends 6 before the square: 10 + 6 makes the 16 taken off. A
  // longer item is elided to this width and so stays clear of the chevrons.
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
