#include "window/WindowFont.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <map>

namespace mirava {

namespace {

QFont::Weight qtWeight(FontWeight weight) {
  switch (weight) {
    case FontWeight::medium: return QFont::Medium;
    case FontWeight::semibold: return QFont::DemiBold;
    case FontWeight::bold: return QFont::Bold;
    case FontWeight::regular: break;
  }
  return QFont::Normal;
}

// The desktop's general font first, then a font with the Chinese glyphs.
const QStringList& families() {
  static const QStringList list = [] {
    QStringList names{QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()};
    names << QStringLiteral("WenQuanYi Micro Hei") << QStringLiteral("Noto Sans CJK SC");
    return names;
  }();
  return list;
}

bool hasHeavyFace(const QString& family) {
  static std::map<QString, bool> known;
  auto found = known.find(family);
  if (found != known.end()) return found->second;
  bool heavy = false;
  for (const QString& style : QFontDatabase::styles(family)) {
    const int weight = QFontDatabase::weight(family, style);
    heavy = heavy || (weight >= QFont::DemiBold && weight < QFont::Black);
  }
  return known.emplace(family, heavy).first->second;
}

}  // namespace

Qt::Alignment qtAlignment(TextAlignment alignment) {
  switch (alignment) {
    case TextAlignment::left: return Qt::AlignLeft | Qt::AlignTop;
    case TextAlignment::right: return Qt::AlignRight | Qt::AlignTop;
    case TextAlignment::center: break;
  }
  return Qt::AlignHCenter | Qt::AlignTop;
}

QFont WindowFont::font() const {
  QFont result;
  result.setFamilies(families());
  result.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  result.setWeight(qtWeight(weight));
  // A family without a semibold face would fall back to its regular one:
  // bold (real or synthesised) stays closer to what the layout means.
  if (weight == FontWeight::semibold && !hasHeavyFace(QFontInfo(result).family())) result.setWeight(QFont::Bold);
  return result;
}

int WindowFont::widthOf(const QString& text) const {
  return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text)));
}

}  // namespace mirava
