#pragma once
// Keyboard focus in the rebuilt window: the ring our own controls paint while
// they hold keyboard focus, the Tab order read off the screen (top to bottom,
// left to right, a panel's controls together), and the focus carried across a
// render to the control that takes the focused one's place. ConnectionView
// calls these around every render; controls call paintFocusRing() from their
// paint events. Main thread only.

#include <QRect>
#include <QRectF>
#include <QString>
#include <string>
#include <vector>

class QPainter;
class QWidget;

namespace mirava {

namespace KeyboardFocus {

// Strokes a rounded ring just inside the shape in the palette's highlight
// colour, only while the widget holds keyboard focus.
void paintFocusRing(QPainter& painter, const QWidget& widget, QRectF shape, double radius);
bool showsFocusRing(const QWidget& widget);

// What identifies a control across renders; by default its class and
// accessible name. Controls whose name changes with their state (a segment
// pair, a toggle's title) set one that does not.
void setFocusKey(QWidget* widget, const std::string& key);
QString focusKey(const QWidget& widget);

// The widgets under root a Tab press can reach, in screen order.
std::vector<QWidget*> tabStops(QWidget* root);
// Chains the widgets in this order for Tab and Shift-Tab.
void applyTabOrder(const std::vector<QWidget*>& order);

// The focused control under root before a render, if any.
struct Memory {
  bool held = false;
  QString key;
  QString className;
  QRect frame;  // in root's coordinates
};
Memory remember(QWidget* root);

// After a render: the remembered control's successor (same key, else same
// kind at the same place) takes the focus; failing that, the first stop in
// the area (the page) does. False when nothing could take it.
bool restore(QWidget* root, const Memory& memory, QWidget* area);
// Focus to the first stop in the area, else the first under root.
bool focusFirst(QWidget* root, QWidget* area);

}  // namespace KeyboardFocus

}  // namespace mirava
