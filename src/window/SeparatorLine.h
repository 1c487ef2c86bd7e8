#pragma once
// A hairline separator, horizontal or vertical by its frame, in the separator
// colour of the appearance. Main thread only.

#include <QRect>
#include <QWidget>

namespace mirava {

class SeparatorLine : public QWidget {
  Q_OBJECT

 public:
  SeparatorLine(QWidget* parent, QRect frame);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace mirava
