#pragma once
// The soft shadow of the window's panels and of the device illustration: the
// path filled in the colour, widened by fading strokes up to the blur, moved by
// the offset. What is filled over the path afterwards hides all but the shadow
// around it. Draws with the painter it is given; main thread only.

class QColor;
class QPainter;
class QPainterPath;
class QPointF;

namespace mirava {

void paintSoftShadow(QPainter& painter, const QPainterPath& path, const QColor& color, double blur,
                     const QPointF& offset);

}  // namespace mirava
