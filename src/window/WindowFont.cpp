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

// A Latin family first, then fonts with the Chinese glyphs. With a CJK font
// first, Latin punctuation such as the curly apostrophe takes its full-width
// form. Liberation Sans keeps the widths of the Helvetica-like system font the
// frames were measured with; DejaVu Sans adds the symbols it lacks.
const QStringList& families() {
  static const QStringList list{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans"),
                                QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")};
  return list;
}

bool hasSemiboldFace(const QString& family) {
  static std::map<QString, bool> known;
  auto found = known.find(family);
  if (found != known.end()) return found->second;
  bool semibold = false;
  for (const QString& style : QFontDatabase::styles(family)) {
    const int weight = QFontDatabase::weight(family, style);
    semibold = semibold || (weight >= QFont::DemiBold && weight < QFont::Bold);
  }
  return known.emplace(family, semibold).first->second;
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
  // A family without a semibold face would draw its regular one, and the
  // Chinese fallback would not be emboldened: bold (real or synthesised)
  // stays closer to what the layout means.
  if (weight == FontWeight::semibold && !hasSemiboldFace(QFontInfo(result).family())) result.setWeight(QFont::Bold);
  return result;
}

int WindowFont::widthOf(const QString& text) const {
  return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text)));
}

WindowFont WindowFont::fitting(const std::string& text, int width, double smallest) const {
  WindowFont result = *this;
  while (result.size - 1 >= smallest && result.widthOf(text) > width) result.size -= 1;
  return result;
}

}  // namespace mirava
