#pragma once
// The window's custom-drawn button in six styles. Pages set its title, font,
// symbol image, on state and enabled flag, lay it out and connect its click
// (through the window's button-action table). Colours follow the appearance
// when drawn. Assistive technology sees a button (a segment as a radio button
// that is checked while on) that can be pressed. Main thread only.

#include <QAbstractButton>
#include <optional>
#include <string>

#include "window/WindowColor.h"
#include "window/WindowFont.h"

namespace mirava {

class ConnectionButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Style { normal, primary, link, icon, segment, management };

  static constexpr double cornerRadius = 10;
  static constexpr int imageSize = 17;

  explicit ConnectionButton(QWidget* parent = nullptr);
  ConnectionButton(QWidget* parent, const std::string& title, Style style);

  Style style() const { return style_; }
  void setStyle(Style style);
  // Title and image colour of the link style; system blue at first.
  const WindowColor& linkColor() const { return linkColor_; }
  void setLinkColor(WindowColor color);
  TextAlignment textAlignment() const { return textAlignment_; }
  void setTextAlignment(TextAlignment alignment);
  // The symbol image drawn by the link and icon styles; empty for none.
  const std::string& symbol() const { return symbol_; }
  void setSymbol(std::string name);
  void setWindowFont(WindowFont font);
  // The button's on state (a segment that is chosen); clicks do not change it.
  bool isOn() const { return on_; }
  void setOn(bool on);
  // The title as shown. Qt's own text holds it with "&" doubled, so a name
  // such as "R&D iPad" never becomes a keyboard shortcut.
  std::string title() const { return title_.toStdString(); }
  void setTitle(const std::string& title);

  // Buttons of one choice (a segment pair) share a parent and answer the
  // arrow keys by choosing their neighbour; only the chosen one is a Tab stop.
  bool inChoice() const { return inChoice_; }
  void setInChoice(bool inChoice);

  // The width the title is drawn in before it is cut at its end; none for an
  // icon button that shows its image instead.
  std::optional<double> titleRoom() const;
  // The y of the title's top and of its baseline in the button, so that a
  // label beside it can stand on the same line.
  double titleTop() const;
  double titleBaseline() const;

  // The title's colour in the current style, state and appearance.
  QColor titleColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void chooseNeighbour(int step);
  void paintBackground(QPainter& painter, bool dark);
  bool hasImage() const;

  Style style_ = Style::normal;
  WindowColor linkColor_ = WindowColor::systemBlue();
  TextAlignment textAlignment_ = TextAlignment::center;
  std::string symbol_;
  QString title_;
  bool on_ = false;
  bool inChoice_ = false;
};

}  // namespace mirava
