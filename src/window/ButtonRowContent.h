#pragma once
// A container that shows an icon and labels inside one ConnectionButton: it
// and everything in it let the mouse through, so a click anywhere on the row
// reaches the enclosing button. Pages give it the button's bounds. Main thread only.

#include <QWidget>

namespace mirava {

class ButtonRowContent : public QWidget {
  Q_OBJECT

 public:
  explicit ButtonRowContent(QWidget* button);
};

}  // namespace mirava
