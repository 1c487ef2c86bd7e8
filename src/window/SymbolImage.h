#pragma once
// The symbol images the window names ("gearshape", "wifi", "laptopcomputer",
// ... and the template "TitlebarIconTemplate"): drawn for this program as SVG
// shapes in the window's resources, whose coverage is the picture and whose
// colour is the tint they are drawn with. Main thread only.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <string>

class QPainter;

namespace mirava {

namespace SymbolImage {

// The symbol exists under this name.
bool exists(const std::string& name);
// The symbol's own size in points (its aspect ratio); empty for an unknown name.
QSizeF naturalSize(const std::string& name);
// Draws the symbol scaled proportionally to fit the rectangle, centred, in the
// tint. Draws nothing for an unknown name.
void draw(QPainter& painter, const std::string& name, const QRectF& rect, const QColor& tint);
// The symbol alone, as drawn by draw() into an image of the size.
QImage render(const std::string& name, QSize size, const QColor& tint, qreal devicePixelRatio = 1);

}  // namespace SymbolImage

}  // namespace mirava
