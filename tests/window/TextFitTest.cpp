// Every text of every page fits the widget that shows it, in both languages,
// with the fonts this machine renders: a label's text (wrapped at its width)
// within the label, a button's title within the room the button draws it in.
// Labels that cut long names at their end are measured too: the names here
// are short, so a cut one means a frame too small for an ordinary name.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <sstream>

#include "ConnectionViewHarness.h"
#include "WindowScenes.h"
#include "window/ConnectionCanvas.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;

std::string describe(const QWidget& widget, const QString& text, QSizeF needed) {
  std::ostringstream out;
  out << "\"" << text.toStdString() << "\" needs " << std::ceil(needed.width()) << " x "
      << std::ceil(needed.height()) << " in " << widget.width() << " x " << widget.height() << " at "
      << widget.x() << ", " << widget.y();
  return out.str();
}

// The texts of the window's labels and buttons that do not fit, described.
std::vector<std::string> textsThatDoNotFit(ConnectionViewHarness& harness) {
  std::vector<std::string> misfits;
  for (ConnectionLabel* label : harness.visible<ConnectionLabel>()) {
    if (label->text().isEmpty()) continue;
    const QFontMetricsF metrics(label->font());
    const QRectF room(QPointF(0, 0), QSizeF(label->contentsRect().size()));
    const int wrap = label->singleLine() ? Qt::TextSingleLine : Qt::TextWordWrap;
    const QRectF needed =
        metrics.boundingRect(QRectF(0, 0, room.width(), 1e6), int(label->alignment()) | wrap, label->text());
    if (std::ceil(needed.width()) > room.width() || std::ceil(needed.height()) > room.height()) {
      misfits.push_back("label " + describe(*label, label->text(), needed.size()));
    }
  }
  for (ConnectionButton* button : harness.visible<ConnectionButton>()) {
    const auto room = button->titleRoom();
    const QString title = QString::fromStdString(button->title());
    if (!room || title.isEmpty()) continue;
    const QFontMetricsF metrics(button->font());
    const QSizeF needed(std::ceil(metrics.horizontalAdvance(title)), std::ceil(metrics.height()));
    if (needed.width() > *room || needed.height() > button->height()) {
      misfits.push_back("button " + describe(*button, title, needed));
    }
  }
  return misfits;
}

TEST(TextFit, EveryTextOfEveryPageFitsItsWidget) {
  for (const WindowScene& scene : windowScenes()) {
    for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
      ConnectionViewHarness harness(language);
      State state;
      scene.state(state);
      harness.update(state);
      scene.reach(harness.view());
      ConnectionViewHarness::settle();
      const std::string where = scene.name + (language == AppLanguage::english ? " (en)" : " (zh)");
      for (const std::string& misfit : textsThatDoNotFit(harness)) ADD_FAILURE() << where << ": " << misfit;
    }
  }
}

// The check itself: a text wider than its button, or wrapping below its label,
// is found; one that fits is not.
TEST(TextFit, FindsATitleOrALabelThatIsCut) {
  ConnectionViewHarness harness;
  QWidget* content = harness.view().content();
  auto* button = new ConnectionButton(content, "Open Displays settings", ConnectionButton::Style::link);
  button->setWindowFont({12, FontWeight::regular});
  button->setGeometry(40, 200, 60, 26);
  auto* label = makeLabel(content, "Video stays between your devices and never goes through a server",
                          QRect(40, 240, 150, 20), {11, FontWeight::regular}, WindowColor::secondaryLabel(),
                          TextAlignment::left);
  button->show();
  label->show();
  ConnectionViewHarness::settle();
  auto misfits = textsThatDoNotFit(harness);
  auto mentions = [&](const std::string& text) {
    return std::any_of(misfits.begin(), misfits.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(mentions("\"Open Displays settings\" needs"));
  EXPECT_TRUE(mentions("\"Video stays between"));

  button->setGeometry(40, 200, 400, 26);
  label->setGeometry(40, 240, 800, 20);
  misfits = textsThatDoNotFit(harness);
  EXPECT_FALSE(mentions("\"Open Displays settings\" needs"));
  EXPECT_FALSE(mentions("\"Video stays between"));
}

}  // namespace
}  // namespace mirava::test
