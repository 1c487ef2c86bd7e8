/*
 * Paints a laptop and a tablet in fixed design points and lets one transform fit them to the
 * widget. paintEvent() builds a short-lived Painter, whose draw() takes scale and origin from
 * placement() and then branches: a dock side leads to drawArrangement(), otherwise the standard
 * row of laptop, link and tablet is painted. Both branches reuse laptop() and drawTablet(), the
 * arrangement by changing the coordinate system around them. The widget's fields are the shared
 * input; painting reads them and changes none.
 */
#include "window/DeviceDiagram.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <algorithm>
#include <cmath>

#include "model/AppLanguage.h"
#include "window/DirectSignalView.h"
#include "window/MiravaMarkView.h"
#include "window/SoftShadow.h"
#include "window/SymbolImage.h"
#include "window/WindowColor.h"
#include "window/WindowFont.h"

namespace mirava {

namespace {

QColor white(double level) { return QColor::fromRgbF(float(level), float(level), float(level)); }

QColor srgb(double r, double g, double b, double alpha = 1) {
  return QColor::fromRgbF(float(r), float(g), float(b), float(alpha));
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// A gradient across the rectangle along a direction given in degrees, measured
// from the x axis towards y (downwards here): 90 runs from the top edge down.
QLinearGradient gradientAt(const QRectF& rect, double degrees, const QColor& from, const QColor& to) {
  const double radians = qDegreesToRadians(degrees);
  const QPointF direction(std::cos(radians), std::sin(radians));
  // Half the rectangle's extent along the direction, so the corners furthest along it get exactly
  // the end colours. For 300 × 193 at 90 degrees this is 193 / 2 = 96.5, top edge to bottom edge;
  // for 288 × 179 at 35 degrees it is about (235.9 + 102.7) / 2 = 169.3.
  const double reach = (std::abs(direction.x()) * rect.width() + std::abs(direction.y()) * rect.height()) / 2;
  const QPointF c = rect.center();
  QLinearGradient gradient(c - direction * reach, c + direction * reach);
  gradient.setColorAt(0, from);
  gradient.setColorAt(1, to);
  return gradient;
}

// The text on one line in the rectangle, cut at its end when it does not fit.
void drawLine(QPainter& painter, const QRectF& rect, const std::string& text, const WindowFont& font,
              const QColor& color, Qt::Alignment horizontal) {
  const QFont qfont = font.font();
  // Measured with the font that draws it; another one would cut the text too early or let it run
  // out of the rectangle.
  const QString elided = QFontMetricsF(qfont).elidedText(QString::fromStdString(text), Qt::ElideRight, rect.width());
  painter.save();
  painter.setFont(qfont);
  painter.setPen(color);
  painter.drawText(rect, int(horizontal | Qt::AlignTop) | Qt::TextSingleLine, elided);
  painter.restore();
}

}  // namespace

// One drawing of the diagram, in design points once the box transform is set.
class DeviceDiagram::Painter {
 public:
  Painter(const DeviceDiagram& view, QPainter& painter)
      : view_(view), p_(painter), dark_(isDarkAppearance(&view)) {}

  void draw() {
    const Placement placed = view_.placement(QSizeF(view_.size()));
    // Translate before scale: the origin is in widget units, and after scale() it would be
    // multiplied by the scale too.
    p_.translate(placed.origin);
    p_.scale(placed.scale, placed.scale);
    if (view_.arrangedSide_) {
      drawArrangement(*view_.arrangedSide_);
      return;
    }
    if (!view_.tabletOnly_) {
      laptop();
      macCaption();
      linkGlyph();
    }
    // Alone, the 236-point tablet is centred in the 270-point design width: (270 - 236) / 2 = 17.
    // Beside the laptop it starts at 400, right of the link glyph, which ends at 389.
    const double tabletX = view_.tabletOnly_ ? 17 : 400;
    drawTablet(QPointF(tabletX, 36));
    tabletCaption(tabletX);
  }

 private:
  QColor label() const { return WindowColor::label().resolved(dark_); }
  QColor secondary() const { return WindowColor::secondaryLabel().resolved(dark_); }
  QColor blue() const { return WindowColor::systemBlue().resolved(dark_); }

  // A soft shadow 5 points below the path.
  void shadow(const QPainterPath& path, double blur, double alpha) {
    paintSoftShadow(p_, path, QColor::fromRgbF(0, 0, 0, float(alpha)), blur, QPointF(0, 5));
  }

  // A dark device body with a light rim.
  void shell(const QRectF& rect, double radius) {
    // Painted from back to front. The last fill is opaque and inset by 1.5 points, so the gradient
    // stays visible just as a thin edge around a nearly black face.
    const QPainterPath body = roundedRect(rect, radius);
    shadow(body, 8, 0.14);
    p_.fillPath(body, gradientAt(rect, 90, white(0.32), white(0.1)));
    p_.strokePath(body, QPen(white(0.58), 1));
    p_.fillPath(roundedRect(rect.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1), white(0.055));
  }

  void wallpaper(const QRectF& r, double radius) {
    p_.save();
    // The clip rounds the picture's corners and cuts off the second wave, whose curve dips 10
    // points below the rectangle.
    p_.setClipPath(roundedRect(r, radius), Qt::IntersectClip);
    p_.fillRect(r, gradientAt(r, 35, srgb(0.73, 0.87, 1.0), srgb(0.29, 0.62, 0.93)));
    const double h = r.height();
    QPainterPath first;
    // Both waves are closed along the bottom edge, so the fill covers what lies below the curve.
    // This one climbs from 68 % of the height at the left to 28 % at the right: in the laptop's
    // 179-point screen, from about 122 to 50 points below its top.
    first.moveTo(r.left(), r.top() + 0.68 * h);
    first.cubicTo(QPointF(r.center().x(), r.bottom()), QPointF(r.center().x(), r.top() + 0.28 * h),
                  QPointF(r.right(), r.top() + 0.28 * h));
    first.lineTo(r.right(), r.bottom());
    first.lineTo(r.left(), r.bottom());
    first.closeSubpath();
    p_.fillPath(first, QColor::fromRgbF(1, 1, 1, 0.29f));
    const double mid = r.center().x();
    QPainterPath second;
    second.moveTo(r.left(), r.top() + 0.52 * h);
    second.cubicTo(QPointF(mid - 20, r.top() + 0.52 * h), QPointF(mid - 30, r.bottom() - 10),
                   QPointF(mid, r.bottom() + 10));
    second.cubicTo(QPointF(mid + 40, r.bottom() - 40), QPointF(r.right() - 40, r.top() + 0.68 * h),
                   QPointF(r.right(), r.top() + 0.68 * h));
    second.lineTo(r.right(), r.bottom());
    second.lineTo(r.left(), r.bottom());
    second.closeSubpath();
    p_.fillPath(second, srgb(0.1, 0.45, 0.8, 0.37));
    p_.restore();
  }

  void appMark(const QRectF& r, const std::string& title) {
    const QPointF c = r.center();
    // The mark ends 12 points below the centre and the title starts at 14. The title is dark in
    // both appearances because the wallpaper's colours do not change with them.
    MiravaMarkView::draw(p_, QRectF(c.x() - 25, c.y() - 28, 50, 40), dark_);
    drawLine(p_, QRectF(r.left() + 8, c.y() + 14, r.width() - 16, 24), title, {17, FontWeight::semibold},
             white(0.1), Qt::AlignHCenter);
  }

  void sampleWindow(const QRectF& r, bool checklist) {
    // The window is a share of the screen, but its contents use fixed offsets. On the tablet's 220
    // × 158 screen it is about 139 × 103 points and the lowest note row ends at 96 + 4 = 100. The
    // rows are drawn after the clip is lifted, so more or taller ones would run out of the window.
    const QRectF w(r.left() + 0.19 * r.width(), r.top() + 0.16 * r.height(), 0.63 * r.width(), 0.65 * r.height());
    const QPainterPath window = roundedRect(w, 5);
    shadow(window, 7, 0.17);
    p_.fillPath(window, white(0.995));
    p_.save();
    p_.setClipPath(window, Qt::IntersectClip);
    // A plain title bar: the window manager's buttons differ from desktop to desktop.
    p_.fillRect(QRectF(w.left(), w.top(), w.width(), 16), white(0.945));
    p_.restore();
    drawLine(p_, QRectF(w.left() + 15, w.top() + 25, w.width() - 25, 18),
             checklist ? L("Today", "今天") : L("Project notes", "项目笔记"), {13, FontWeight::semibold}, white(0.1),
             Qt::AlignLeft);
    const QColor rowColor = srgb(0.77, 0.81, 0.86);
    // One entry for each note row; the checklist uses the first three. A larger row count needs
    // more entries here.
    const double lengths[] = {1, 0.78, 0.86, 1, 1};
    const int rows = checklist ? 3 : 5;
    const double start = checklist ? 36 : 16;
    for (int i = 0; i < rows; ++i) {
      // Notes step by 10 with 5 extra before the fourth, which makes two paragraphs: 51, 61, 71,
      // then 86, 96 below the window's top. Checklist rows step by 18: 51, 69, 87.
      const double y = checklist ? w.top() + 51 + 18 * i : w.top() + 51 + 10 * i + (i >= 3 ? 5 : 0);
      if (checklist) checkBox(QRectF(w.left() + 16, y - 2, 11, 11), i == 0, rowColor);
      const double length = (w.width() - start - 20) * lengths[i];
      p_.fillPath(roundedRect(QRectF(w.left() + start, y, length, 4), 2), rowColor);
    }
  }

  void checkBox(const QRectF& box, bool checked, const QColor& outline) {
    const QPainterPath path = roundedRect(box, 3);
    if (!checked) {
      p_.fillPath(path, Qt::white);
      p_.strokePath(path, QPen(outline, 1));
      return;
    }
    p_.fillPath(path, blue());
    QPainterPath mark;
    mark.moveTo(box.topLeft() + QPointF(2, 5));
    mark.lineTo(box.topLeft() + QPointF(5, 8));
    mark.lineTo(box.topLeft() + QPointF(9, 3));
    p_.strokePath(mark, QPen(Qt::white, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }

  void laptop() {
    shell(QRectF(42, 12, 300, 193), 9);
    const QRectF screen(48, 18, 288, 179);
    wallpaper(screen, 4);
    if (view_.requesting_) {
      appMark(screen, "Mirava");
    } else {
      sampleWindow(screen, false);
    }
    // Drawn after the wallpaper: the strip spans 16 to 20 while the screen starts at 18, so the
    // wallpaper would cover its lower half.
    p_.fillPath(roundedRect(QRectF(184, 16, 16, 4), 2), white(0.07));
  }

  void drawTablet(QPointF origin) {
    const QRectF body(origin, QSizeF(236, 174));
    shell(body, 16);
    const QRectF screen = body.adjusted(8, 8, -8, -8);
    wallpaper(screen, 9);
    // The sample window wins: hero, active or an arrangement hides the waiting title even while
    // requesting. The laptop goes by requesting_ alone.
    if (!view_.hero_ && !view_.active_ && !view_.arrangedSide_) {
      appMark(screen, view_.requesting_ ? L("Waiting for the computer", "等待电脑确认") : "Mirava");
    } else {
      // Mirroring shows the same notes as the laptop's screen; otherwise the tablet has content of
      // its own, the checklist.
      sampleWindow(screen, !view_.mirroring_);
    }
    p_.fillPath(roundedRect(QRectF(origin.x() + 2.5, body.center().y() - 1.5, 3, 3), 1.5), white(0.23));
  }

  void macCaption() {
    const std::string thisMac = L("This computer", "这台电脑");
    // Two lines reach down to 256 + 22 = 278, beyond the usual height of 270, so designSize()
    // gives 290 while requesting.
    if (view_.requesting_) {
      drawLine(p_, QRectF(35, 230, 310, 24), view_.macName_, {17, FontWeight::semibold}, label(), Qt::AlignHCenter);
      drawLine(p_, QRectF(35, 256, 310, 22), thisMac, {13, FontWeight::regular}, secondary(), Qt::AlignHCenter);
    } else {
      drawLine(p_, QRectF(35, 230, 310, 24), thisMac, {14, FontWeight::regular}, secondary(), Qt::AlignHCenter);
    }
  }

  void tabletCaption(double x) {
    if (view_.requesting_) {
      drawLine(p_, QRectF(x - 16, 230, 268, 24), view_.deviceName_, {17, FontWeight::semibold}, label(),
               Qt::AlignHCenter);
      drawLine(p_, QRectF(x - 16, 256, 268, 22), L("Your iPad", "你的 iPad"), {13, FontWeight::regular}, secondary(),
               Qt::AlignHCenter);
    } else {
      drawLine(p_, QRectF(x - 16, 230, 268, 24), view_.deviceName_, {14, FontWeight::regular}, secondary(),
               Qt::AlignHCenter);
    }
  }

  void linkGlyph() {
    const QRectF glyph(365, 104, 24, 24);
    // The order sets the precedence: hero over requesting over the connection mode.
    if (view_.hero_) {
      QPainterPath arrow;
      arrow.moveTo(365, 116);
      arrow.lineTo(383, 116);
      arrow.moveTo(376, 109);
      arrow.lineTo(383, 116);
      arrow.lineTo(376, 123);
      p_.strokePath(arrow, QPen(blue(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      return;
    }
    if (view_.requesting_) {
      QPen dashed(blue(), 1.5);
      dashed.setDashPattern({2 / 1.5, 3 / 1.5});  // in line widths: 2 on, 3 off
      // QPen starts with a square cap, which would lengthen a 2-point dash by 0.75 at both ends
      // and leave 1.5 of the 3-point gap.
      dashed.setCapStyle(Qt::FlatCap);
      p_.setPen(dashed);
      p_.drawLine(QPointF(351, 116), QPointF(363, 116));
      p_.drawLine(QPointF(390, 116), QPointF(398, 116));
      SymbolImage::draw(p_, "link", glyph, blue());
      return;
    }
    switch (view_.mode_) {
      case ConnectionMode::direct: DirectSignalView::draw(p_, glyph, dark_); break;
      case ConnectionMode::usb: SymbolImage::draw(p_, "cable.connector", glyph, blue()); break;
      case ConnectionMode::lan: SymbolImage::draw(p_, "wifi", glyph, blue()); break;
    }
  }

  struct Arranged {
    QRectF mac;
    QRectF pad;
  };
  static Arranged arranged(DockSide side) {
    switch (side) {
      case DockSide::left: return {{292, 9, 350, 202}, {12, 36, 236, 174}};
      case DockSide::right: return {{9, 9, 350, 202}, {405, 36, 236, 174}};
      case DockSide::top: return {{181, 146, 226, 130}, {217, 5, 154, 113}};
      case DockSide::bottom: break;
    }
    return {{181, 9, 226, 130}, {217, 170, 154, 113}};
  }

  void drawArrangement(DockSide side) {
    const Arranged at = arranged(side);
    p_.save();
    // Read from the last call to the first: laptop() paints its body at x 42 to 342, the shift by
    // 15 and 12 centres that across a box 354 wide, and the scale fits the box to the target. At
    // 226 wide the scale is about 0.64 and the 300-point body becomes about 192 wide. One factor
    // for both axes keeps the proportions.
    p_.translate(at.mac.topLeft());
    p_.scale(at.mac.width() / 354, at.mac.width() / 354);
    p_.translate(-15, -12);
    laptop();
    p_.restore();

    p_.save();
    p_.translate(at.pad.topLeft());
    p_.scale(at.pad.width() / 236, at.pad.width() / 236);
    drawTablet(QPointF(0, 0));
    p_.restore();

    const bool beside = side == DockSide::left || side == DockSide::right;
    arrangedLabels(at.mac, view_.macName_, L("This computer", "这台电脑"), beside);
    arrangedLabels(at.pad, view_.deviceName_, view_.deviceCaption_, beside);
    arrangementArrow(side, at);
  }

  void arrangedLabels(const QRectF& device, const std::string& title, const std::string& second, bool beside) {
    // Side by side, the texts go under the devices; stacked, they go to the right from 424 on, as
    // the laptop's box ends at 181 + 226 = 407.
    const QRectF box = beside ? QRectF(device.left() - 8, 224, device.width() + 16, 24)
                              : QRectF(424, device.center().y() - 23, 212, 24);
    const Qt::Alignment align = beside ? Qt::AlignHCenter : Qt::AlignLeft;
    drawLine(p_, box, title, {17, FontWeight::semibold}, label(), align);
    WindowFont small{14, FontWeight::regular};
    // One step down when the line is too wide at 14; if 12 is still too wide, drawLine() cuts it.
    if (QFontMetricsF(small.font()).horizontalAdvance(QString::fromStdString(second)) > box.width()) small.size = 12;
    drawLine(p_, box.translated(0, 25), second, small, secondary(), align);
  }

  void arrangementArrow(DockSide side, const Arranged& at) {
    QPointF from;
    QPointF to;
    switch (side) {
      // Runs from the computer to the tablet with a gap at both ends. For the left side: from 292
      // - 8 = 284 to 12 + 236 + 8 = 256, so 28 points leftwards.
      case DockSide::left: from = {at.mac.left() - 8, 116}; to = {at.pad.right() + 8, 116}; break;
      case DockSide::right: from = {at.mac.right() + 8, 116}; to = {at.pad.left() - 8, 116}; break;
      case DockSide::top:
        from = {at.mac.center().x(), at.mac.top() - 4};
        to = {at.pad.center().x(), at.pad.bottom() + 4};
        break;
      case DockSide::bottom:
        from = {at.mac.center().x(), at.mac.bottom() + 4};
        to = {at.pad.center().x(), at.pad.top() - 4};
        break;
    }
    const QPointF along = to - from;
    const double length = std::hypot(along.x(), along.y());
    // Equal ends give no direction, and the division below needs a length above zero.
    if (length <= 0) return;
    const QPointF u = along / length;
    // The direction turned by a quarter. The head's strokes start 8 points behind the tip and 7 to
    // either side: for a tip at (256, 116) pointing left, at (264, 109) and (264, 123).
    const QPointF across(-u.y(), u.x());
    const QPointF back = to - u * 8;
    QPainterPath arrow;
    arrow.moveTo(from);
    arrow.lineTo(to);
    arrow.moveTo(back + across * 7);
    arrow.lineTo(to);
    arrow.lineTo(back - across * 7);
    p_.strokePath(arrow, QPen(blue(), 2.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }

  const DeviceDiagram& view_;
  QPainter& p_;
  bool dark_;
};

DeviceDiagram::DeviceDiagram(QWidget* parent) : QWidget(parent), deviceCaption_(L("Your iPad", "你的 iPad")) {}

QSizeF DeviceDiagram::designSize() const {
  return {tabletOnly_ ? 270.0 : 650.0, requesting_ || arrangedSide_ ? 290.0 : 270.0};
}

DeviceDiagram::Placement DeviceDiagram::placement(QSizeF view) const {
  const QSizeF box = designSize();
  // The smaller ratio fits the whole box, and the space left over is split evenly. A 1300 × 600
  // view of the 650 × 270 box gives min(2, 2.22) = 2, a picture 540 high and the origin (0, 30).
  // The outer max() keeps a negative size from turning into a negative scale, which would flip the
  // drawing.
  const double scale = std::max(0.0, std::min(view.width() / box.width(), view.height() / box.height()));
  return {scale, QPointF((view.width() - box.width() * scale) / 2, (view.height() - box.height() * scale) / 2)};
}

void DeviceDiagram::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  Painter(*this, painter).draw();
}

}  // namespace mirava
