/*
 * Draws a push button in several styles and lets the mouse, the keyboard and assistive tools press
 * it alike, through click(). Setting a style, colour or symbol only stores it and asks for a
 * repaint; paintEvent then lays down the background, the focus ring and the image or title.
 * Buttons marked as in a choice form a group under one parent: setOn and setInChoice keep the tab
 * stop on the one that is on, and the arrow keys move it. The accessible object reads the button
 * afresh on each query.
 */
#include "window/ConnectionButton.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <vector>

#include "window/AccessibleWidget.h"
#include "window/ConnectionView.h"
#include "window/ConnectionCanvas.h"
#include "window/KeyboardFocus.h"
#include "window/SymbolImage.h"

namespace mirava {

namespace {

QColor srgb(double r, double g, double b) {
  return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

// A segment is one of two choices: a radio button, checked while on.
class ButtonAccessible : public AccessibleWidget {
 public:
  explicit ButtonAccessible(ConnectionButton* button) : AccessibleWidget(button, QAccessible::Button) {}

  // Worked out on each call, because the style can change after construction.
  QAccessible::Role role() const override { return segment() ? QAccessible::RadioButton : QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state = AccessibleWidget::state();
    state.pressed = button()->isDown();
    if (segment()) {
      state.checkable = true;
      state.checked = button()->isOn();
    }
    // The button Return presses wherever the focus is that takes no Return.
    auto* view = qobject_cast<ConnectionView*>(button()->window());
    state.defaultButton = view && view->defaultButton() == button();
    return state;
  }
  QStringList actionNames() const override {
    QStringList names = AccessibleWidget::actionNames();
    if (button()->isEnabled()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    // A press asked of a disabled button ends here and is not passed to the base class.
    if (name != pressAction()) {
      AccessibleWidget::doAction(name);
    } else if (button()->isEnabled()) {
      button()->click();  // a render it causes deletes this button only later
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  ConnectionButton* button() const { return static_cast<ConnectionButton*>(widget()); }
  bool segment() const { return button()->style() == ConnectionButton::Style::segment; }
};

}  // namespace

ConnectionButton::ConnectionButton(QWidget* parent) : QAbstractButton(parent) {
  describeAccessibly<ConnectionButton, ButtonAccessible>();
  setFont(WindowFont{13, FontWeight::regular}.font());
  // Tab reaches the button, but a mouse click does not move the focus to it.
  setFocusPolicy(Qt::TabFocus);
}

ConnectionButton::ConnectionButton(QWidget* parent, const std::string& title, Style style)
    : ConnectionButton(parent) {
  setTitle(title);
  setStyle(style);
}

void ConnectionButton::setStyle(Style style) {
  style_ = style;
  update();
}

void ConnectionButton::setLinkColor(WindowColor color) {
  linkColor_ = std::move(color);
  update();
}

void ConnectionButton::setTextAlignment(TextAlignment alignment) {
  textAlignment_ = alignment;
  update();
}

void ConnectionButton::setSymbol(std::string name) {
  symbol_ = std::move(name);
  update();
}

void ConnectionButton::setWindowFont(WindowFont font) { setFont(font.font()); }

void ConnectionButton::setOn(bool on) {
  const bool changed = on_ != on;
  on_ = on;
  if (inChoice_) setFocusPolicy(on ? Qt::TabFocus : Qt::NoFocus);
  update();
  if (changed && style_ == Style::segment) {
    QAccessible::State checked;
    // The set bit names the state that changed, not its new value; a reader then asks state(),
    // which already sees the new on_.
    checked.checked = true;
    QAccessibleStateChangeEvent event(this, checked);
    QAccessible::updateAccessibility(&event);
  }
}

// Follows the same rule as setOn, so the two can be called in either order. In a choice only a
// button that is on takes Tab; with none on, Tab passes the group by.
void ConnectionButton::setInChoice(bool inChoice) {
  inChoice_ = inChoice;
  setFocusPolicy(inChoice && !on_ ? Qt::NoFocus : Qt::TabFocus);
}

void ConnectionButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Keypad Enter carries KeypadModifier and still counts; with Shift or Control the key goes
      // to the base class.
      if (event->modifiers() & ~Qt::KeypadModifier) break;
      event->accept();
      click();
      return;
    case Qt::Key_Left:
    case Qt::Key_Up:
      if (!inChoice_) break;
      event->accept();
      chooseNeighbour(-1);
      return;
    case Qt::Key_Right:
    case Qt::Key_Down:
      if (!inChoice_) break;
      event->accept();
      chooseNeighbour(1);
      return;
    default: break;
  }
  QAbstractButton::keyPressEvent(event);
}

// The next enabled button of the same choice, in the direction, pressed.
void ConnectionButton::chooseNeighbour(int step) {
  std::vector<ConnectionButton*> choice;
  // The group is the parent's direct children with inChoice_ set, so two separate choices need two
  // parents.
  for (auto* sibling : parentWidget()->findChildren<ConnectionButton*>(Qt::FindDirectChildrenOnly)) {
    if (sibling->inChoice_ && !sibling->isHidden()) choice.push_back(sibling);
  }
  // In reading order: a pair side by side, or a list top to bottom.
  std::sort(choice.begin(), choice.end(),
            [](auto* a, auto* b) { return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x()); });
  const auto at = std::find(choice.begin(), choice.end(), this) - choice.begin();
  // There is no wrapping round: a step back from 0 gives -1 and ends the loop. Of three buttons
  // with the middle one disabled, Right on the first skips 1 and takes 2.
  for (auto i = at + step; i >= 0 && i < static_cast<std::ptrdiff_t>(choice.size()); i += step) {
    ConnectionButton* next = choice[static_cast<std::size_t>(i)];
    if (!next->isEnabled()) continue;
    // The tab stop moves along with the focus, without waiting for a setOn. The click comes last,
    // since its handler may cause a new render.
    next->setFocusPolicy(Qt::TabFocus);
    next->setFocus(Qt::OtherFocusReason);
    setFocusPolicy(Qt::NoFocus);
    next->click();
    return;
  }
}

void ConnectionButton::setTitle(const std::string& title) {
  title_ = QString::fromStdString(title);
  // QAbstractButton reads a single & as a shortcut mark, so "A & B" is stored there as "A && B";
  // painting and the accessible name use the plain title.
  QString escaped = title_;
  setText(escaped.replace(QLatin1Char('&'), QLatin1String("&&")));
  setAccessibleName(title_);
}

double ConnectionButton::titleTop() const { return (height() - std::ceil(QFontMetricsF(font()).height())) / 2; }

double ConnectionButton::titleBaseline() const { return titleTop() + QFontMetricsF(font()).ascent(); }

// A name without an image counts as no symbol, and the title is drawn instead.
bool ConnectionButton::hasImage() const { return !symbol_.empty() && SymbolImage::exists(symbol_); }

// Must agree with the boxes in paintEvent; no value means that no title is drawn. A management
// button 300 wide gives 222: the title starts at 52 and leaves 26 at the right.
std::optional<double> ConnectionButton::titleRoom() const {
  if (style_ == Style::icon && hasImage()) return std::nullopt;
  if (style_ == Style::link && hasImage()) return width() - 23.0;
  return width() - (style_ == Style::management ? 78.0 : 10.0);
}

QColor ConnectionButton::titleColor() const {
  const bool dark = isDarkAppearance(this);
  if (!isEnabled()) return WindowColor::disabledControlText().resolved(dark);
  switch (style_) {
    case Style::primary: return WindowColor::white().resolved(dark);
    case Style::link: return linkColor_.resolved(dark);
    case Style::segment: return (on_ ? WindowColor::systemBlue() : WindowColor::label()).resolved(dark);
    case Style::management: return WindowColor::systemBlue().resolved(dark);
    case Style::normal:
    case Style::icon: break;
  }
  return WindowColor::label().resolved(dark);
}

void ConnectionButton::paintBackground(QPainter& painter, bool dark) {
  QPainterPath path;
  // Half a point in, so that the 0.7 outline stays inside the widget, covering 0.15 to 0.85 from
  // the edge.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
  const bool pressed = isDown();
  switch (style_) {
    case Style::normal:
      painter.fillPath(path, (pressed ? WindowColor::quaternaryLabel() : ConnectionCanvas::background()).resolved(dark));
      painter.setPen(QPen(WindowColor::separator().withAlpha(0.18).resolved(dark), 0.7));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(path);
      return;
    case Style::primary: {
      // From the top down to the bottom; a darker start while pressed.
      QLinearGradient gradient(0, height(), 0, 0);
      // Position 0 is the bottom edge, as the gradient runs from height() to 0. A press lowers the
      // blue there from 1.0 to 0.86 and leaves the top unchanged.
      gradient.setColorAt(0, srgb(0, 0.42, pressed ? 0.86 : 1.0));
      gradient.setColorAt(1, srgb(0.04, 0.53, 1.0));
      painter.fillPath(path, gradient);
      return;
    }
    case Style::segment:
      if (on_) {
        // Painted first and one point lower, so the fill leaves only its lower edge showing.
        QPainterPath shadow = path.translated(0, 1);
        painter.fillPath(shadow, QColor(0, 0, 0, 31));
        painter.fillPath(path, ConnectionCanvas::background().resolved(dark));
        return;
      }
      [[fallthrough]];
    case Style::link:
    case Style::icon:
    case Style::management:
      if (pressed) painter.fillPath(path, WindowColor::quaternaryLabel().resolved(dark));
      return;
  }
}

void ConnectionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDarkAppearance(this);
  paintBackground(painter, dark);
  KeyboardFocus::paintFocusRing(painter, *this, rect(), cornerRadius);

  if (style_ == Style::icon && hasImage()) {
    const QRectF box((width() - imageSize) / 2.0, (height() - imageSize) / 2.0, imageSize, imageSize);
    SymbolImage::draw(painter, symbol_, box, WindowColor::secondaryLabel().resolved(dark));
    return;
  }

  const QColor color = titleColor();
  const QFontMetricsF metrics(font());
  const QString& title = title_;
  const double titleWidth = std::ceil(metrics.horizontalAdvance(title));
  const double titleHeight = std::ceil(metrics.height());
  const double y = titleTop();
  painter.setFont(font());
  painter.setPen(color);

  if (style_ == Style::link && hasImage()) {
    // Image, gap and title are centred as one group: width 233 and a title of 200 give x = 5, with
    // the title from 28 to 228. The title is not shortened here, so the frame has to be wide
    // enough.
    const double x = (width() - titleWidth - 23) / 2;
    SymbolImage::draw(painter, symbol_, QRectF(x, (height() - imageSize) / 2.0, imageSize, imageSize), color);
    painter.drawText(QRectF(x + 23, y, titleWidth, titleHeight), Qt::AlignLeft | Qt::AlignTop, title);
    return;
  }

  // titleRoom() has a value here, because an icon button with an image has already returned.
  const QRectF box(style_ == Style::management ? 52 : 5, y, *titleRoom(), titleHeight);
  const QString shown = metrics.elidedText(title, Qt::ElideRight, box.width());
  painter.drawText(box, qtAlignment(textAlignment_), shown);
}

}  // namespace mirava
