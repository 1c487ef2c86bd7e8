#pragma once
// The window's colours: each one a light and a dark value, chosen when it is
// drawn from the appearance of the widget that draws it, so a change between
// light and dark recolours the window without rebuilding it. The system
// colours stand in for the desktop's label, separator and accent colours.
// Main thread only, like every widget.

#include <QColor>
#include <string>

class QPalette;
class QWidget;

namespace mirava {

// Dark when the widget's window colour (the application's palette without a
// widget) is dark.
bool isDarkAppearance(const QWidget* widget = nullptr);
// Whether a palette is a dark one (its window colour is dark).
bool isDarkPalette(const QPalette& palette);

class WindowColor {
 public:
  WindowColor() = default;
  WindowColor(std::string name, QColor light, QColor dark)
      : name_(std::move(name)), light_(light), dark_(dark) {}
  // One colour in both appearances.
  static WindowColor fixed(QColor color) { return {{}, color, color}; }

  static WindowColor label();
  static WindowColor secondaryLabel();
  static WindowColor quaternaryLabel();
  static WindowColor separator();
  static WindowColor disabledControlText();
  static WindowColor systemBlue();
  static WindowColor systemGreen();
  static WindowColor systemRed();
  static WindowColor systemOrange();
  static WindowColor controlAccent();
  static WindowColor white();

  const std::string& name() const { return name_; }
  QColor resolved(bool dark) const { return dark ? dark_ : light_; }
  QColor resolved(const QWidget* widget) const { return resolved(isDarkAppearance(widget)); }
  // The same colour with its alpha set to `alpha` (0...1).
  WindowColor withAlpha(double alpha) const;

  bool operator==(const WindowColor&) const = default;

 private:
  std::string name_;
  QColor light_{Qt::black};
  QColor dark_{Qt::white};
};

}  // namespace mirava
