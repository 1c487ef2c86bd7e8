#pragma once
// How the window's own widgets describe themselves to assistive technology
// where Qt's stock interfaces fall short: a value text (the state a row or a
// group reports), and images kept out of the way. A widget class picks its
// interface once with describeAccessibly<Widget, Interface>() from its
// constructor; the interfaces read the widget live. Main thread only.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>
#include <string>

namespace mirava {

// The widget's accessibility value (QAccessible::Value), "" for none.
void setAccessibleValue(QWidget* widget, const std::string& value);
QString accessibleValue(const QWidget* widget);

// Kept from assistive technology: reported invisible, with no name.
void setAccessibilityHidden(QWidget* widget, bool hidden);
bool accessibilityHidden(const QWidget* widget);

// A widget interface with the two above.
class AccessibleWidget : public QAccessibleWidget {
 public:
  explicit AccessibleWidget(QWidget* widget, QAccessible::Role role = QAccessible::Client)
      : QAccessibleWidget(widget, role) {}
  QString text(QAccessible::Text kind) const override;
  QAccessible::State state() const override;
};

// Qt describes every widget of class Widget (declared with Q_OBJECT) through
// Interface, built from a Widget*. The first call installs the factory.
template <class Widget, class Interface = AccessibleWidget>
void describeAccessibly() {
  static const bool installed = [] {
    QAccessible::installFactory([](const QString& className, QObject* object) -> QAccessibleInterface* {
      if (className != QLatin1String(Widget::staticMetaObject.className())) return nullptr;
      auto* widget = qobject_cast<Widget*>(object);
      return widget ? new Interface(widget) : nullptr;
    });
    return true;
  }();
  (void)installed;
}

// A plain container that assistive technology sees as one group with a name
// and a value (the setup-progress strip and its "… of 3 completed").
class AccessibleGroup : public QWidget {
  Q_OBJECT

 public:
  explicit AccessibleGroup(QWidget* parent);
};

}  // namespace mirava
