/*
 * Keeps the accessibility value and the hidden flag as dynamic properties on the widget itself,
 * and answers assistive technology from them. AccessibleWidget reads both at each query, so a
 * setter needs no access to the interface object. A property that was never set reads as an empty
 * value and as not hidden.
 */
#include "window/AccessibleWidget.h"

#include <QVariant>

namespace mirava {

namespace {

const char* valueProperty = "miravaAccessibleValue";
const char* hiddenProperty = "miravaAccessibilityHidden";

class GroupAccessible : public AccessibleWidget {
 public:
  explicit GroupAccessible(AccessibleGroup* group) : AccessibleWidget(group, QAccessible::Grouping) {}
};

}  // namespace

void setAccessibleValue(QWidget* widget, const std::string& value) {
  widget->setProperty(valueProperty, QString::fromStdString(value));
}

QString accessibleValue(const QWidget* widget) { return widget->property(valueProperty).toString(); }

void setAccessibilityHidden(QWidget* widget, bool hidden) { widget->setProperty(hiddenProperty, hidden); }

bool accessibilityHidden(const QWidget* widget) { return widget->property(hiddenProperty).toBool(); }

QString AccessibleWidget::text(QAccessible::Text kind) const {
  if (accessibilityHidden(widget())) return {};
  if (kind == QAccessible::Value) return accessibleValue(widget());
  if (kind == QAccessible::Description) {
    // A tooltip that only shows a name in full would be read twice.
    const QString description = QAccessibleWidget::text(kind);
    // With the name "Kitchen iPad, connected" the tooltip "Kitchen iPad" is dropped, while one
    // that adds other words is kept.
    if (!description.isEmpty() && text(QAccessible::Name).contains(description)) return {};
    return description;
  }
  return QAccessibleWidget::text(kind);
}

QAccessible::State AccessibleWidget::state() const {
  QAccessible::State state = QAccessibleWidget::state();
  // Goes with the empty texts above: a hidden widget is both nameless and invisible.
  if (accessibilityHidden(widget())) state.invisible = true;
  return state;
}

AccessibleGroup::AccessibleGroup(QWidget* parent) : QWidget(parent) {
  describeAccessibly<AccessibleGroup, GroupAccessible>();
}

}  // namespace mirava
