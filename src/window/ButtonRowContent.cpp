#include "window/ButtonRowContent.h"

namespace mirava {

// Qt skips a widget marked transparent for the mouse, with all its children,
// when it looks for the widget under the pointer.
ButtonRowContent::ButtonRowContent(QWidget* button) : QWidget(button) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (button) setGeometry(button->rect());
}

}  // namespace mirava
