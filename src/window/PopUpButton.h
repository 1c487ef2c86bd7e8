#pragma once
// A pop-up menu of the window (not a pull-down): a rounded field showing the
// chosen item with up and down chevrons; a click opens the item list. Pages
// turn its activated(index) signal, which also fires when the chosen item is
// chosen again, into one action. Items are plain text. The wheel never changes
// the choice: it goes on to the page, which scrolls. Main thread only.

#include <QComboBox>
#include <string>
#include <vector>

namespace mirava {

class PopUpButton : public QComboBox {
  Q_OBJECT

 public:
  PopUpButton(QWidget* parent, const std::vector<std::string>& items, int selected);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace mirava
