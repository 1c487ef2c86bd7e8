/*
 * Guards a horizontal slider against stray wheel turns and describes it to assistive technology in
 * the doubled scale of the panel. ZoomAccessible doubles the values it reports and halves the ones
 * it receives, so the slider itself works in raw values throughout.
 */
#include "window/ZoomSlider.h"

#include <QWheelEvent>

#include "window/AccessibleWidget.h"
#include "window/PageRules.h"

namespace mirava {

namespace {

// The panel shows the slider's value doubled, as a percentage.
constexpr int shownPerValue = 2;

class ZoomAccessible : public AccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ZoomAccessible(ZoomSlider* slider) : AccessibleWidget(slider, QAccessible::Slider) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Cast to the value base before it becomes a void pointer: with two bases their addresses
    // differ, and Qt turns the pointer straight back into that base.
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return AccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return QString::fromStdString(PageRules::zoomPercentText(slider()->value()));
    return AccessibleWidget::text(kind);
  }
  QVariant currentValue() const override { return slider()->value() * shownPerValue; }
  void setCurrentValue(const QVariant& value) override {
    // As a user's move: the panel hears it as it hears a drag.
    slider()->setSliderPosition(value.toInt() / shownPerValue);
    slider()->triggerAction(QAbstractSlider::SliderMove);
  }
  QVariant maximumValue() const override { return slider()->maximum() * shownPerValue; }
  QVariant minimumValue() const override { return slider()->minimum() * shownPerValue; }
  QVariant minimumStepSize() const override { return slider()->singleStep() * shownPerValue; }

 private:
  // The cast holds because the constructor accepts nothing but a ZoomSlider.
  ZoomSlider* slider() const { return static_cast<ZoomSlider*>(widget()); }
};

}  // namespace

ZoomSlider::ZoomSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  describeAccessibly<ZoomSlider, ZoomAccessible>();
}

void ZoomSlider::wheelEvent(QWheelEvent* event) {
  if (hasFocus()) {
    QSlider::wheelEvent(event);
  } else {
    // An ignored wheel event is passed on to the parent widget.
    event->ignore();
  }
}

}  // namespace mirava
