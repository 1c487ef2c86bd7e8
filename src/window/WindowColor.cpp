/*
 * Defines the window's named colours as pairs of a light and a dark value, and decides which of
 * the two applies. The decision rests on the lightness of the palette's window colour, so a widget
 * with its own palette can resolve differently from the rest of the application.
 */
#include "window/WindowColor.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace mirava {

namespace {

QColor rgb(int r, int g, int b, double alpha = 1.0) {
  QColor color(r, g, b);
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

}  // namespace

// Lightness runs from 0 to 255, so the border is at half: a window colour of (51, 51, 51) has 51
// and counts as dark.
bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

bool isDarkAppearance(const QWidget* widget) {
  return isDarkPalette(widget ? widget->palette() : QApplication::palette());
}

WindowColor WindowColor::label() { return {"labelColor", rgb(0, 0, 0, 0.85), rgb(255, 255, 255, 0.85)}; }
WindowColor WindowColor::secondaryLabel() {
  return {"secondaryLabelColor", rgb(0, 0, 0, 0.5), rgb(255, 255, 255, 0.55)};
}
WindowColor WindowColor::quaternaryLabel() {
  return {"quaternaryLabelColor", rgb(0, 0, 0, 0.1), rgb(255, 255, 255, 0.1)};
}
WindowColor WindowColor::separator() { return {"separatorColor", rgb(0, 0, 0, 0.1), rgb(255, 255, 255, 0.1)}; }
WindowColor WindowColor::disabledControlText() {
  return {"disabledControlTextColor", rgb(0, 0, 0, 0.25), rgb(255, 255, 255, 0.25)};
}
WindowColor WindowColor::systemBlue() { return {"systemBlueColor", rgb(0, 122, 255), rgb(10, 132, 255)}; }
WindowColor WindowColor::systemGreen() { return {"systemGreenColor", rgb(52, 199, 89), rgb(48, 209, 88)}; }
WindowColor WindowColor::systemRed() { return {"systemRedColor", rgb(255, 59, 48), rgb(255, 69, 58)}; }
WindowColor WindowColor::systemOrange() { return {"systemOrangeColor", rgb(255, 149, 0), rgb(255, 159, 10)}; }
WindowColor WindowColor::controlAccent() { return {"controlAccentColor", rgb(0, 122, 255), rgb(10, 132, 255)}; }
WindowColor WindowColor::white() { return {"whiteColor", rgb(255, 255, 255), rgb(255, 255, 255)}; }

// Replaces the alpha instead of scaling it: label() with 0.5 ends at 0.5, not at half of 0.85. The
// name stays the same, so comparing names alone cannot tell the two apart.
WindowColor WindowColor::withAlpha(double alpha) const {
  WindowColor result = *this;
  result.light_.setAlphaF(static_cast<float>(alpha));
  result.dark_.setAlphaF(static_cast<float>(alpha));
  return result;
}

}  // namespace mirava
