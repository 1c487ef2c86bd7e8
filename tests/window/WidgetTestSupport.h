#pragma once
// Helpers for the window's widget tests: pictures of widgets and the
// screenshots folder in the build tree.

#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mirava::test {

// The widget and its children drawn on a transparent image at scale 1,
// without the window background.
inline QImage picture(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// ${MIRAVA_BINARY_DIR}/screenshots (the working directory's when unset), created.
inline std::filesystem::path screenshotsFolder() {
  const char* binary = std::getenv("MIRAVA_BINARY_DIR");
  std::filesystem::path folder = std::filesystem::path(binary ? binary : ".") / "screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

inline bool saveScreenshot(const QImage& image, const std::string& name) {
  return image.save(QString::fromStdString((screenshotsFolder() / (name + ".png")).string()));
}

// Blue enough to be the system blue of a stroke or glyph.
inline bool isBluish(QColor color) {
  return color.alpha() > 128 && color.blue() > 180 && color.red() < 120 && color.blue() - color.green() > 40;
}

}  // namespace mirava::test
