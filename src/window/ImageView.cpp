/*
 * Paints one of two sources, a tinted symbol or a bitmap converted to a QImage. Each setter clears
 * the other source and schedules a repaint, so the last call decides what paintEvent() draws.
 */
#include "window/ImageView.h"

#include <QPainter>

#include "window/AccessibleWidget.h"
#include "window/SymbolImage.h"

namespace mirava {

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
  describeAccessibly<ImageView>();
  // Clicks pass through to the widget underneath, so a picture laid over a control does not
  // swallow them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageView::setSymbol(std::string name, WindowColor tint) {
  symbol_ = std::move(name);
  tint_ = std::move(tint);
  image_ = Image();
  update();
}

// An absent image clears the symbol too, which leaves the view blank.
void ImageView::setImage(Image image) {
  image_ = std::move(image);
  symbol_.clear();
  update();
}

void ImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!symbol_.empty()) {
    SymbolImage::draw(painter, symbol_, QRectF(rect()), tint_.resolved(this));
    return;
  }
  const QImage picture = toQImage(image_);
  if (picture.isNull()) return;
  // A 100 × 50 picture in a 200 × 200 view becomes 200 × 100 and is drawn from y 50.
  const QSize size = picture.size().scaled(this->size(), Qt::KeepAspectRatio);
  const QRect target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
  // Sharp edges: the pictures are QR codes.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(target, picture);
}

QImage toQImage(const Image& image) {
  const Bitmap* bitmap = image.bitmap();
  if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0) return {};
  // Widened before multiplying, so large sides do not overflow int. A buffer shorter than this
  // gives a null image instead of a read past its end.
  const auto expected = static_cast<std::size_t>(bitmap->width) * static_cast<std::size_t>(bitmap->height);
  if (bitmap->argb.size() < expected) return {};
  QImage result(bitmap->width, bitmap->height, QImage::Format_ARGB32);
  for (int y = 0; y < bitmap->height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
    for (int x = 0; x < bitmap->width; ++x) line[x] = bitmap->argb[static_cast<std::size_t>(y) * bitmap->width + x];
  }
  return result;
}

}  // namespace mirava
