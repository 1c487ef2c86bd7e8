/*
 * Works out the Tab order from widget geometry and carries keyboard focus over a rebuild of the
 * widgets. remember() has to run while the old widgets still exist, and restore() once the new
 * ones are laid out, because both rely on positions under root. tabStops() walks the tree
 * recursively and feeds the order, the restoring and the fallback alike. Painting the ring is
 * separate and depends just on the widget's current focus.
 */
#include "window/KeyboardFocus.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace mirava::KeyboardFocus {

namespace {

const char* keyProperty = "miravaFocusKey";

// Tests the Tab bit of the policy, so StrongFocus counts and ClickFocus does not.
bool isStop(const QWidget* widget) {
  return (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled();
}

// Shown (as far as root is concerned) and no window of its own.
bool present(const QWidget* widget, const QWidget* root) {
  // Visibility is judged relative to root, so the answer holds even while root itself is not yet
  // on screen.
  return !widget->isWindow() && widget->isVisibleTo(root);
}

// A container counts when something inside it can be reached by Tab. Purely decorative children
// are left out and so cannot start a row or shift its middle.
bool holdsStops(QWidget* widget, const QWidget* root) {
  if (!present(widget, root)) return false;
  if (isStop(widget)) return true;
  const auto children = widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  return std::any_of(children.begin(), children.end(), [&](QWidget* child) { return holdsStops(child, root); });
}

// A parent's children as a reader meets them: rows from the top, each row
// from the left. A child starting above the middle of a row's first member
// belongs to that row, so a tall column keeps its neighbours beside it.
std::vector<QWidget*> screenOrder(QWidget* parent, const QWidget* root) {
  std::vector<QWidget*> children;
  for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (holdsStops(child, root)) children.push_back(child);
  }
  std::stable_sort(children.begin(), children.end(), [](QWidget* a, QWidget* b) {
    return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
  });
  std::vector<QWidget*> ordered;
  std::size_t rowStart = 0;
  int rowMiddle = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // The row's limit comes from its first member alone. If that one starts at y 0 and is 100
    // high, the middle is 50: a child at y 40 joins the row, one at y 50 opens the next.
    if (i == 0 || children[i]->y() >= rowMiddle) {
      // Closes the previous row by ordering it from left to right. For the first child the range
      // is empty and nothing happens.
      std::stable_sort(ordered.begin() + static_cast<std::ptrdiff_t>(rowStart), ordered.end(),
                       [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
      rowStart = ordered.size();
      rowMiddle = children[i]->y() + children[i]->height() / 2;
    }
    ordered.push_back(children[i]);
  }
  // The last row has no follower to close it, so it is sorted here.
  std::stable_sort(ordered.begin() + static_cast<std::ptrdiff_t>(rowStart), ordered.end(),
                   [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
  return ordered;
}

// Depth first: a widget comes before its own descendants, and those before its next sibling. This
// keeps a panel's controls together even when a neighbouring panel has controls at the same
// height.
void collect(QWidget* parent, const QWidget* root, std::vector<QWidget*>& stops) {
  for (QWidget* child : screenOrder(parent, root)) {
    if (isStop(child)) stops.push_back(child);
    collect(child, root, stops);
  }
}

QRect frameIn(const QWidget* root, const QWidget* widget) {
  return QRect(widget->mapTo(root, QPoint(0, 0)), widget->size());
}

// setFocus() returns nothing, so the result is read back to report whether the focus really
// arrived.
bool give(QWidget* widget) {
  if (!widget) return false;
  widget->setFocus(Qt::OtherFocusReason);
  return widget->hasFocus() || QApplication::focusWidget() == widget;
}

}  // namespace

bool showsFocusRing(const QWidget& widget) { return widget.hasFocus(); }

void paintFocusRing(QPainter& painter, const QWidget& widget, QRectF shape, double radius) {
  if (!showsFocusRing(widget)) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  // The highlight ring, and inside it a line of the page colour, so the ring
  // stands out on a blue button as well as on the page, light or dark.
  QPainterPath ring;
  // A 3 pixel pen centred 1.5 inside the edge covers pixels 0 to 3, and the 1 pixel inner line at
  // 3.5 covers 3 to 4, so the two touch without overlapping or leaving the shape. Small radii are
  // held at 0.
  ring.addRoundedRect(shape.adjusted(1.5, 1.5, -1.5, -1.5), std::max(0.0, radius - 1), std::max(0.0, radius - 1));
  painter.setPen(QPen(widget.palette().color(QPalette::Active, QPalette::Highlight), 3));
  painter.drawPath(ring);
  QPainterPath inner;
  inner.addRoundedRect(shape.adjusted(3.5, 3.5, -3.5, -3.5), std::max(0.0, radius - 3), std::max(0.0, radius - 3));
  painter.setPen(QPen(widget.palette().color(QPalette::Active, QPalette::Base), 1));
  painter.drawPath(inner);
  painter.restore();
}

void setFocusKey(QWidget* widget, const std::string& key) {
  widget->setProperty(keyProperty, QString::fromStdString(key));
}

QString focusKey(const QWidget& widget) {
  const QString key = widget.property(keyProperty).toString();
  if (!key.isEmpty()) return key;
  // Two controls of the same class and name share this key, and restore() then picks the first in
  // Tab order. Give such controls a key of their own.
  return QString::fromLatin1(widget.metaObject()->className()) + QLatin1Char('|') + widget.accessibleName();
}

std::vector<QWidget*> tabStops(QWidget* root) {
  std::vector<QWidget*> stops;
  collect(root, root, stops);
  return stops;
}

void applyTabOrder(const std::vector<QWidget*>& order) {
  // Starting at 1 links each widget to its predecessor and makes an empty or single-entry list a
  // no-op.
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

Memory remember(QWidget* root) {
  QWidget* focused = QApplication::focusWidget();
  if (!focused || focused == root || !root->isAncestorOf(focused)) return {};
  // Copies values instead of keeping the pointer, since the widget may be gone after the render.
  return Memory{true, focusKey(*focused), QString::fromLatin1(focused->metaObject()->className()),
                frameIn(root, focused)};
}

bool restore(QWidget* root, const Memory& memory, QWidget* area) {
  // Nothing under root had the focus before, so it is left where it is rather than pulled into the
  // page.
  if (!memory.held) return false;
  const std::vector<QWidget*> stops = tabStops(root);
  for (QWidget* stop : stops) {
    // The first match settles the result, even if it then refuses the focus.
    if (focusKey(*stop) == memory.key) return give(stop);
  }
  for (QWidget* stop : stops) {
    // The frame must match exactly in position and size, so a control that moved falls through to
    // the first stop of the area.
    if (QString::fromLatin1(stop->metaObject()->className()) == memory.className &&
        frameIn(root, stop) == memory.frame) {
      return give(stop);
    }
  }
  return focusFirst(root, area);
}

bool focusFirst(QWidget* root, QWidget* area) {
  const std::vector<QWidget*> stops = tabStops(root);
  for (QWidget* stop : stops) {
    if (area && area->isAncestorOf(stop)) return give(stop);
  }
  return !stops.empty() && give(stops.front());
}

}  // namespace mirava::KeyboardFocus
