#pragma once
// The window's system font at a size and weight, and text alignments. A size
// of n points is n pixels, so every width measured for the layout is the one
// drawn. Latin texts use a Latin font; Chinese glyphs come from the installed
// CJK font. Main thread only.

#include <QFont>
#include <QString>
#include <string>

namespace mirava {

enum class FontWeight { regular, medium, semibold, bold };

enum class TextAlignment { left, center, right };
// The Qt alignment of a text alignment, vertically at the top.
Qt::Alignment qtAlignment(TextAlignment alignment);

struct WindowFont {
  double size = 13;
  FontWeight weight = FontWeight::regular;

  QFont font() const;
  // The width of the text in this font, rounded up to a whole point.
  int widthOf(const QString& text) const;
  int widthOf(const std::string& text) const { return widthOf(QString::fromStdString(text)); }
  // This font, a point smaller at a time down to the smallest size, until the
  // text fits the width on one line.
  WindowFont fitting(const std::string& text, int width, double smallest) const;

  bool operator==(const WindowFont&) const = default;
};

}  // namespace mirava
