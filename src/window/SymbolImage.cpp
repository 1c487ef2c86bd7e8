/*
 * Turns symbol names into tinted pictures. The lookups all go through renderer(), which loads an
 * SVG from the program's resources and keeps it for later calls. draw() has render() paint the
 * shape into a transparent image, which then takes the tint wherever the shape covers it.
 */
#include "window/SymbolImage.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <map>
#include <memory>

// Resources of a static library are registered by hand, outside any namespace.
static void registerWindowResources() { Q_INIT_RESOURCE(window); }

namespace mirava::SymbolImage {

namespace {

// The cache owns the renderer, so callers must not delete it. Null means no usable symbol, and
// that is cached too, so an unknown name is tried just once.
QSvgRenderer* renderer(const std::string& name) {
  // Runs on the first call, ahead of the lookup below; until then the resource paths do not exist.
  static bool registered = (registerWindowResources(), true);
  (void)registered;
  static std::map<std::string, std::unique_ptr<QSvgRenderer>> cache;
  auto found = cache.find(name);
  if (found != cache.end()) return found->second.get();
  std::unique_ptr<QSvgRenderer> loaded;
  const QString path = QStringLiteral(":/mirava/window/symbols/") + QString::fromStdString(name) + ".svg";
  // A name with a slash is refused, so it cannot reach outside the symbols folder.
  if (!name.empty() && name.find('/') == std::string::npos && QFile::exists(path)) {
    loaded = std::make_unique<QSvgRenderer>(path);
    if (!loaded->isValid()) loaded.reset();
  }
  return cache.emplace(name, std::move(loaded)).first->second.get();
}

// The largest rectangle of the symbol's aspect that fits, centred.
QRectF fitted(QSizeF natural, const QRectF& rect) {
  if (natural.isEmpty()) return rect;
  QSizeF size = natural.scaled(rect.size(), Qt::KeepAspectRatio);
  return {rect.x() + (rect.width() - size.width()) / 2, rect.y() + (rect.height() - size.height()) / 2,
          size.width(), size.height()};
}

}  // namespace

bool exists(const std::string& name) { return renderer(name) != nullptr; }

QSizeF naturalSize(const std::string& name) {
  auto* svg = renderer(name);
  return svg ? QSizeF(svg->viewBoxF().size()) : QSizeF();
}

QImage render(const std::string& name, QSize size, const QColor& tint, qreal devicePixelRatio) {
  // The size is in points: 20 x 20 at a ratio of 2 makes 40 x 40 pixels, while the painting below
  // still counts in points.
  QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  auto* svg = renderer(name);
  if (!svg) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg->render(&painter, fitted(naturalSize(name), QRectF(QPointF(0, 0), QSizeF(size))));
  // The shape's coverage, in the tint.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), tint);
  return image;
}

void draw(QPainter& painter, const std::string& name, const QRectF& rect, const QColor& tint) {
  if (!renderer(name) || rect.isEmpty()) return;
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Rounded up, so a width of 15.2 gets an image 16 wide.
  const QSize size(static_cast<int>(std::ceil(rect.width())), static_cast<int>(std::ceil(rect.height())));
  painter.drawImage(QPointF(rect.x(), rect.y()), render(name, size, tint, ratio));
}

}  // namespace mirava::SymbolImage
