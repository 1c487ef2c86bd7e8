#pragma once
// A label of the window: plain text (outside text such as device names shows
// literally), the system font at a size and weight, a window colour that
// follows the appearance, wrapping inside its frame from the top, with no limit
// on lines unless it is made a single line cut at its end. Main thread only.

#include <QLabel>
#include <QRect>
#include <string>

#include "window/WindowColor.h"
#include "window/WindowFont.h"

namespace mirava {

class ConnectionLabel : public QLabel {
  Q_OBJECT

 public:
  ConnectionLabel(QWidget* parent, const std::string& text, WindowFont font, WindowColor color,
                  TextAlignment alignment);

  const WindowColor& color() const { return color_; }
  void setColor(WindowColor color);
  const WindowFont& windowFont() const { return font_; }
  TextAlignment textAlignment() const { return alignment_; }
  // One line, cut at its end with an ellipsis when it does not fit.
  void setSingleLineTruncatingTail();
  bool singleLine() const { return singleLine_; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyColor();

  WindowColor color_;
  WindowFont font_;
  TextAlignment alignment_;
  bool singleLine_ = false;
  bool applying_ = false;
};

// A label at the frame, as every page builds them.
ConnectionLabel* makeLabel(QWidget* parent, const std::string& text, QRect frame, WindowFont font,
                           WindowColor color, TextAlignment alignment);

}  // namespace mirava
