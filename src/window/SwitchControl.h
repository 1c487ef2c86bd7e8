#pragma once
// An on/off switch of the window: a rounded track, accent-coloured while on,
// with a white knob, drawn centred in its frame. A click flips it and emits
// toggled(); pages turn that into one action. Main thread only.

#include <QAbstractButton>

namespace mirava {

class SwitchControl : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SwitchControl(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace mirava
