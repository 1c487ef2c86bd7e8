#pragma once
// An image view of the window: either a symbol image tinted with a window
// colour, or a bitmap (the QR codes), scaled proportionally up or down and
// centred in its frame. The tint follows the appearance. A decorative one is
// hidden from assistive technology with setAccessibilityHidden(). Main thread only.

#include <QWidget>
#include <string>

#include "window/Image.h"
#include "window/WindowColor.h"

namespace mirava {

class ImageView : public QWidget {
  Q_OBJECT

 public:
  explicit ImageView(QWidget* parent = nullptr);

  void setSymbol(std::string name, WindowColor tint);
  const std::string& symbol() const { return symbol_; }
  const WindowColor& tint() const { return tint_; }
  void setImage(Image image);
  const Image& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  WindowColor tint_ = WindowColor::label();
  Image image_;
};

// The bitmap as a Qt image (empty for an absent one).
QImage toQImage(const Image& image);

}  // namespace mirava
