/*
 * Draws the displays as tiles through one shared viewport and lets the selected movable tile be
 * dragged or nudged with the arrow keys. A gesture only proposes a place: it is held in drag_,
 * pendingMove_ or nudge_, and shownRect() draws the tile from there while the host, told through
 * onMove, hands in new items and calls finishMove(). The scale stays put during a drag or an
 * unanswered drop, so pointer and picture agree. Mirrors are real buttons laid over the main
 * display's tile, and the accessibility interfaces read tiles and buttons from the same live
 * lists.
 */
#include "window/ArrangementCanvasView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "model/AppLanguage.h"
#include "window/AccessibleWidget.h"
#include "screens/ScreenGeometry.h"
#include "window/SymbolImage.h"
#include "window/WindowFont.h"

namespace mirava {

namespace {

using Kind = ArrangementItem::Kind;

// The canvas is always dark: the dark values of the system colours it uses.
QColor rgba(int r, int g, int b, double alpha = 1.0) {
  QColor color(r, g, b);
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}
const QColor accent = rgba(10, 132, 255);
const QColor systemBlue = rgba(10, 132, 255);
const QColor systemTeal = rgba(64, 200, 224);
const QColor systemRed = rgba(255, 69, 58);
const QColor windowBackground = rgba(50, 50, 50);
const QColor controlBackground = rgba(30, 30, 30);
const QColor labelColor = rgba(255, 255, 255, 0.85);
const QColor secondaryLabel = rgba(255, 255, 255, 0.55);
const QColor tertiaryLabel = rgba(255, 255, 255, 0.25);

// Height of the strip at the bottom that setFeedback() repaints. The text is drawn from 20 points
// above the edge and is 16 high, so it lies within the strip.
constexpr double feedbackStrip = 24;

QRectF toQRect(const FloatRect& r) { return {r.x, r.y, r.width, r.height}; }
QRectF grown(const QRectF& r, double by) { return r.adjusted(-by, -by, by, by); }

QString text(const std::string& value) { return QString::fromStdString(value); }

// Draws the text wrapped at any character, centred, in as many lines as the
// box holds; the last shown line ends in an ellipsis when text is left over.
void drawWrapped(QPainter& painter, const QString& value, const QFont& font, const QRectF& box) {
  QTextLayout layout(value, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAnywhere);
  layout.setTextOption(option);
  struct Line {
    int start;
    int length;
    double y;
    double height;
  };
  std::vector<Line> lines;
  double y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(box.width());
    line.setPosition(QPointF(0, y));
    lines.push_back({line.textStart(), line.textLength(), y, line.height()});
    y += line.height();
  }
  layout.endLayout();
  // The first line is drawn even when the box is too short for it. The half point allows for
  // fractional line heights: a box of 32 takes two lines of 16.2 (32.4 in all) but not two of 16.3
  // (32.6).
  std::size_t shown = 0;
  while (shown < lines.size() && (shown == 0 || lines[shown].y + lines[shown].height <= box.height() + 0.5)) ++shown;
  const QFontMetricsF metrics(font);
  painter.setFont(font);
  for (std::size_t i = 0; i < shown; ++i) {
    QString part = value.mid(lines[i].start, lines[i].length);
    if (i + 1 == shown && shown < lines.size()) {
      // Elides everything from this line's start to the end of the text, not just the line itself,
      // so the ellipsis shows that more follows.
      part = metrics.elidedText(value.mid(lines[i].start), Qt::ElideRight, box.width());
    }
    painter.drawText(QRectF(box.x(), box.y() + lines[i].y, box.width(), lines[i].height),
                     Qt::AlignHCenter | Qt::AlignTop, part.trimmed());
  }
}

// One tile of the canvas as an accessibility element; reads the canvas live.
class TileElement : public QAccessibleInterface {
 public:
  TileElement(ArrangementCanvasView* canvas, std::size_t index) : canvas_(canvas), index_(index) {}

  // The element holds a position, not an id. After the items change it describes whichever tile
  // now stands there, and it turns invalid when the list has become shorter.
  bool isValid() const override { return canvas_ && index_ < canvas_->items().size(); }
  // No QObject stands behind a tile; parent() and window() tie it to the canvas instead.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(canvas_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text kind) const override {
    if (!isValid()) return {};
    if (kind == QAccessible::Name) return QString::fromStdString(canvas_->accessibilityLabel(index_));
    if (kind == QAccessible::Description) return QString::fromStdString(canvas_->accessibilityDescription(index_));
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    // Uses the displayed place, so the element follows a drag or a move that is still unanswered.
    auto frame = canvas_->displayedViewRect(canvas_->items()[index_].id);
    if (!frame) return {};
    const QRect local = frame->toAlignedRect();
    return QRect(canvas_->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    state.selectable = true;
    state.selected = canvas_->selectedID() == canvas_->items()[index_].id;
    // The keyboard works on the selected tile, so it holds the canvas's focus.
    state.focusable = true;
    state.focused = state.selected && canvas_->hasFocus();
    return state;
  }

 private:
  QPointer<ArrangementCanvasView> canvas_;
  std::size_t index_;
};

// The canvas as a group: its tiles, then its mirror buttons.
class CanvasAccessible : public QAccessibleWidget {
 public:
  explicit CanvasAccessible(ArrangementCanvasView* canvas) : QAccessibleWidget(canvas, QAccessible::Grouping) {}
  ~CanvasAccessible() override {
    // Without a QObject of their own the tiles would not leave Qt's registry by themselves, so the
    // canvas's interface removes them.
    for (QAccessible::Id id : tiles_) QAccessible::deleteAccessibleInterface(id);
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return QString::fromStdString(L("Display arrangement", "桌面排列"));
    return QAccessibleWidget::text(kind);
  }
  // The selected tile stands for the canvas while it has the focus.
  QAccessibleInterface* focusChild() const override {
    // Empty when the selection is a mirror, in which case no tile stands for the canvas.
    const auto index = canvas()->selectedIndex();
    if (!canvas()->hasFocus() || !index) return nullptr;
    return child(static_cast<int>(*index));
  }

  int childCount() const override {
    return static_cast<int>(canvas()->items().size() + canvas()->mirrorButtons().size());
  }
  QAccessibleInterface* child(int index) const override {
    if (index < 0) return nullptr;
    // Tiles come first, then buttons: with three tiles and two mirrors, children 0 to 2 are tiles
    // and 3 and 4 are buttons.
    const auto tiles = canvas()->items().size();
    const auto at = static_cast<std::size_t>(index);
    if (at < tiles) {
      // Elements are made on demand and in order, so entry i describes tile i: asking for child 2
      // first makes 0, 1 and 2. Keeping their ids gives the same interface on each call, which the
      // pointer comparison in indexOfChild() depends on.
      while (tiles_.size() <= at) {
        auto* element = new TileElement(canvas(), tiles_.size());
        tiles_.push_back(QAccessible::registerAccessibleInterface(element));
      }
      return QAccessible::accessibleInterface(tiles_[at]);
    }
    const auto buttons = canvas()->mirrorButtons();
    if (at - tiles < buttons.size()) return QAccessible::queryAccessibleInterface(buttons[at - tiles]);
    return nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < childCount(); ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Searched from the end, because the mirror buttons come last and lie on top of the main
    // display's tile; from the front, the tile would hide them.
    for (int i = childCount() - 1; i >= 0; --i) {
      QAccessibleInterface* candidate = child(i);
      if (candidate && candidate->rect().contains(x, y)) return candidate;
    }
    return nullptr;
  }

 private:
  ArrangementCanvasView* canvas() const { return static_cast<ArrangementCanvasView*>(widget()); }
  mutable std::vector<QAccessible::Id> tiles_;
};

// Carries a mirror's id on its button; selectMirror() and setSelectedID() read it back.
const char* mirrorIDProperty = "mirrorID";

// The mirror buttons: square, dark, checked in the accent colour.
const char* mirrorButtonSheet =
    "QToolButton { color: rgba(255,255,255,0.85); background: rgba(255,255,255,0.10);"
    " border: 1px solid rgba(255,255,255,0.22); border-radius: 4px; padding: 1px; }"
    "QToolButton:hover { background: rgba(255,255,255,0.16); }"
    "QToolButton:checked { background: rgba(10,132,255,0.55); border-color: rgb(10,132,255); color: white; }"
    "QToolButton:focus { border: 2px solid palette(highlight); }";

}  // namespace

ArrangementCanvasView::ArrangementCanvasView(QWidget* parent) : QWidget(parent) {
  describeAccessibly<ArrangementCanvasView, CanvasAccessible>();
  QPalette dark = palette();
  dark.setColor(QPalette::Window, controlBackground);
  dark.setColor(QPalette::WindowText, labelColor);
  dark.setColor(QPalette::ToolTipBase, windowBackground);
  dark.setColor(QPalette::ToolTipText, labelColor);
  setPalette(dark);
  // Nothing is filled behind the tiles: paintEvent() draws only the tiles and the feedback line.
  setAutoFillBackground(false);
  updateFocusPolicy();
}

ArrangementCanvasView::~ArrangementCanvasView() = default;

std::string ArrangementCanvasView::overlapHint() {
  return L("This overlaps another display; letting go keeps the old place.", "此处与其他屏幕重叠，松手将保留原位置。");
}
std::string ArrangementCanvasView::snappedHint() {
  return L("Snapped into line · drag further to break free", "已吸附对齐 · 继续拖远可脱离");
}
std::string ArrangementCanvasView::touchingHint() {
  return L("Applied when you let go; the place is remembered.", "松手即生效，位置自动记住。");
}
std::string ArrangementCanvasView::looseHint() {
  return L("Not touching another display yet; the system may adjust where it lands. Move near a display's edge to snap.",
           "尚未贴靠其他屏幕，系统可能调整落点；靠近屏幕边缘可吸附。");
}
std::string ArrangementCanvasView::refusedDropHint() {
  return L("That place overlaps another display; the old place is kept.", "位置与其他屏幕重叠，已保留原位置。");
}
std::string ArrangementCanvasView::refusedNudgeHint() {
  return L("Reached another display or the edge of the canvas.", "已到达其他屏幕或画布边界。");
}

// --- Properties ---

void ArrangementCanvasView::setZoomViewports(ZoomViewports viewports) {
  auto lookup = [](const ZoomViewports& in, const std::string& key) -> std::optional<ZoomViewport> {
    auto found = in.find(key);
    if (found == in.end()) return std::nullopt;
    return found->second;
  };
  // The old viewports are kept long enough to compare, so only the tiles affected are repainted.
  ZoomViewports old = std::move(zoomViewports_);
  zoomViewports_ = std::move(viewports);
  for (const auto& item : items_) {
    std::string key = item.id;
    if (item.kind == Kind::mac) {
      if (!selectedID_) continue;
      key = *selectedID_;
    }
    // Optionals are compared, so a viewport that appears or goes away counts as a change just like
    // one with new numbers.
    if (lookup(old, key) != lookup(zoomViewports_, key)) invalidate(shownRect(item), 2);
  }
}

void ArrangementCanvasView::setItems(std::vector<ArrangementItem> items) {
  // Equal items end here, so a host that renders again without a change causes no new fit, repaint
  // or accessibility event.
  if (items == items_) return;
  const auto before = selectedIndex();
  const std::string label = before ? accessibilityLabel(*before) : std::string();
  const bool hadMac = macItem() != nullptr;
  // A copy, not a pointer: the assignment below replaces the items that macItem() points into.
  const ScreenRect macBefore = hadMac ? macItem()->rect : ScreenRect{};
  items_ = std::move(items);
  // A new fit is allowed only when no gesture or unanswered move is under way.
  if (!drag_ && !pendingMove_ && !nudge_) {
    refit();
  } else if (nudge_ && !drag_ && !pendingMove_ && hadMac && macItem()) {
    // The system shifted every display (one went left of or above the
    // Mac's): the picture stays still while the keys are at work.
    const ScreenRect& mac = macItem()->rect;
    // If the main display's x goes from 0 to 1000 at a zoom of 0.1, the offset drops by 100, which
    // cancels the shift on the canvas. The mirror buttons are then laid out again for the new
    // viewport.
    viewport_.offsetX -= static_cast<double>(mac.x - macBefore.x) * viewport_.zoom;
    viewport_.offsetY -= static_cast<double>(mac.y - macBefore.y) * viewport_.zoom;
    layoutMirrors();
  }
  update();
  announceLayout();
  updateFocusPolicy();
  // A place is no part of a name (an arrow-key move tells it once), so a
  // moved tile keeps its name; a renamed one says so without taking the focus again.
  const auto after = selectedIndex();
  if (after && accessibilityLabel(*after) != label) {
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    // The index is looked up in the new list, since the selected tile may have changed position in
    // it.
    renamed.setChild(static_cast<int>(*after));
    QAccessible::updateAccessibility(&renamed);
  }
}

// The keyboard moves the selected tile only: the canvas is a Tab stop while
// that tile can move, and is reached by clicking otherwise.
void ArrangementCanvasView::updateFocusPolicy() {
  const ArrangementItem* selected = selectedID_ ? itemWithID(*selectedID_) : nullptr;
  setFocusPolicy(selected && selected->movable ? Qt::StrongFocus : Qt::ClickFocus);
}

void ArrangementCanvasView::announce(const std::string& value) {
  // The handler is copied before the call, so it can replace onAnnounce while it runs. The calls
  // to onSelect and onMove do the same.
  if (auto handler = onAnnounce) handler(value);
}

// Empty when nothing is selected, and also when the selected id belongs to no tile, as with a
// mirror.
std::optional<std::size_t> ArrangementCanvasView::selectedIndex() const {
  if (!selectedID_) return std::nullopt;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].id == *selectedID_) return i;
  }
  return std::nullopt;
}

// The selected tile is what assistive technology should read as focused.
void ArrangementCanvasView::announceFocus() {
  const auto index = selectedIndex();
  if (!hasFocus() || !index) return;
  QAccessibleEvent focused(this, QAccessible::Focus);
  focused.setChild(static_cast<int>(*index));
  QAccessible::updateAccessibility(&focused);
}

void ArrangementCanvasView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Arriving by any way other than the mouse counts as keyboard use. A mouse press clears the
  // flag, and the next key press sets it again.
  keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
  update();
  // Qt tells of the canvas's own focus once this returns; the tile's follows
  // it, so assistive technology ends on the tile the keys work on.
  QMetaObject::invokeMethod(this, &ArrangementCanvasView::announceFocus, Qt::QueuedConnection);
}

void ArrangementCanvasView::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

void ArrangementCanvasView::setMirrors(std::vector<Mirror> mirrors) {
  // Equal mirrors keep their buttons, along with any focus or press these hold.
  if (mirrors == mirrors_) return;
  mirrors_ = std::move(mirrors);
  // A button may be the one being clicked right now: it goes once control is back.
  for (auto& button : mirrorButtons_) {
    if (!button) continue;
    button->hide();
    button->deleteLater();
  }
  mirrorButtons_.clear();
  // One button is added for each mirror, in the same order: layoutMirrors() pairs the two lists by
  // index.
  for (const auto& mirror : mirrors_) {
    auto* button = new QToolButton(this);
    button->setCheckable(true);
    button->setChecked(selectedID_ == mirror.id);
    button->setProperty(mirrorIDProperty, text(mirror.id));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setStyleSheet(mirrorButtonSheet);
    button->setFont(WindowFont{11, FontWeight::medium}.font());
    button->setIcon(QIcon(QPixmap::fromImage(
        SymbolImage::render(mirror.portrait ? "rectangle.portrait" : "rectangle", QSize(32, 32), labelColor, 2))));
    const std::string doing = L("Mirroring this computer", "镜像电脑主屏");
    // Converted from plain text because a tooltip may otherwise be read as markup: a device named
    // "<b>" shows as written.
    button->setToolTip(Qt::convertFromPlainText(text(mirror.name + " · " + doing), Qt::WhiteSpaceNormal));
    // Heard as the device, then what it does: the name is not said twice.
    button->setAccessibleName(text(mirror.name));
    button->setAccessibleDescription(text(doing));
    QPointer<ArrangementCanvasView> canvas(this);
    QObject::connect(button, &QToolButton::clicked, this, [canvas, button] {
      if (canvas) canvas->selectMirror(button);
    });
    button->show();
    mirrorButtons_.emplace_back(button);
  }
  layoutMirrors();
  update();
  announceLayout();
}

void ArrangementCanvasView::setSelectedID(std::optional<std::string> id) {
  // The check marks are set even when the id is unchanged. A click toggles a checkable button by
  // itself, so handing the same id in again brings the marks back in line with the selection.
  for (auto& button : mirrorButtons_) {
    if (!button) continue;
    const QVariant identifier = button->property(mirrorIDProperty);
    button->setChecked(identifier.isValid() ? (id && identifier.toString() == text(*id)) : !id);
  }
  if (id == selectedID_) return;
  selectedID_ = std::move(id);
  // Whether the canvas is a Tab stop depends on the selected tile, so this follows each change of
  // selection.
  updateFocusPolicy();
  update();
  announceFocus();
}

// To be called once for each move reported through onMove; a call with no move outstanding does
// nothing.
void ArrangementCanvasView::finishMove() {
  if (nudge_) {
    // Three quick key presses leave three answers due. The first two only count down, and the
    // third lets go of the proposed place, so the tile does not jump back between them.
    if (--nudge_->unanswered > 0) return;
    nudge_.reset();
  } else if (pendingMove_) {
    pendingMove_.reset();
  } else {
    return;
  }
  refitIfOutside();
  update();
}

// Re-fits only when a display now reaches out of the canvas, so a settled
// move does not change the scale under the user's eyes.
void ArrangementCanvasView::refitIfOutside() {
  // A tile that comes within six points of an edge already counts as outside.
  const QRectF inside = QRectF(rect()).adjusted(6, 6, -6, -6);
  const bool outside = std::any_of(items_.begin(), items_.end(), [&](const ArrangementItem& item) {
    return !inside.contains(toQRect(viewport_.viewRect(item.rect)));
  });
  if (outside) refit();
}

// --- Lookups ---

const ArrangementItem* ArrangementCanvasView::itemWithID(const std::string& id) const {
  // The pointer leads into items_ and is good only until the next setItems(); callers copy what
  // they need before they call a handler.
  auto found = std::find_if(items_.begin(), items_.end(), [&](const ArrangementItem& i) { return i.id == id; });
  return found == items_.end() ? nullptr : &*found;
}

const ArrangementItem* ArrangementCanvasView::macItem() const {
  auto found = std::find_if(items_.begin(), items_.end(), [](const ArrangementItem& i) { return i.kind == Kind::mac; });
  return found == items_.end() ? nullptr : &*found;
}

// The place a tile is drawn at: the drag's, then the unanswered drop's, then the nudge's, and
// otherwise the one the host gave.
ScreenRect ArrangementCanvasView::shownRect(const ArrangementItem& item) const {
  if (drag_ && drag_->id == item.id) return drag_->result.rect;
  if (pendingMove_ && pendingMove_->id == item.id) return pendingMove_->rect;
  if (nudge_ && nudge_->id == item.id) {
    const ArrangementItem* mac = macItem();
    const std::int64_t x = mac ? mac->rect.x : 0;
    const std::int64_t y = mac ? mac->rect.y : 0;
    // A nudge is kept relative to the main display, so it survives a shift of the whole
    // arrangement. With fromMacX at 1512, the tile is drawn at 1512 while the main display is at
    // 0, and at 1612 once that has moved to 100.
    return {x + nudge_->fromMacX, y + nudge_->fromMacY, item.rect.width, item.rect.height};
  }
  return item.rect;
}

std::optional<ScreenRect> ArrangementCanvasView::displayedRect(const std::string& id) const {
  const ArrangementItem* item = itemWithID(id);
  if (!item) return std::nullopt;
  return shownRect(*item);
}

std::optional<QRectF> ArrangementCanvasView::displayedViewRect(const std::string& id) const {
  auto shown = displayedRect(id);
  if (!shown) return std::nullopt;
  return toQRect(viewport_.viewRect(*shown));
}

const ArrangementItem* ArrangementCanvasView::itemAt(QPointF point) const {
  // Goes backwards, so where tiles overlap the later one in the list is found.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (toQRect(viewport_.viewRect(shownRect(*it))).contains(point)) return &*it;
  }
  return nullptr;
}

std::vector<ScreenRect> ArrangementCanvasView::othersThan(const std::string& id) const {
  std::vector<ScreenRect> others;
  for (const auto& item : items_) {
    // Takes the places the host gave, not the shown ones: these are the obstacles and snapping
    // partners for a drag or a nudge.
    if (item.id != id) others.push_back(item.rect);
  }
  return others;
}

std::vector<QAbstractButton*> ArrangementCanvasView::mirrorButtons() const {
  std::vector<QAbstractButton*> buttons;
  for (const auto& button : mirrorButtons_) {
    if (button) buttons.push_back(button.data());
  }
  return buttons;
}

std::string ArrangementCanvasView::toolTipAt(QPointF point) const {
  // Tooltip areas are the tiles' own rectangles; the text is the tile on top.
  const bool inArea = std::any_of(items_.begin(), items_.end(), [&](const ArrangementItem& item) {
    return toQRect(viewport_.viewRect(item.rect)).contains(point);
  });
  if (!inArea) return {};
  // This lookup goes by the shown places, so an area whose tile has been dragged away gives no
  // text unless another tile is drawn there.
  const ArrangementItem* item = itemAt(point);
  return item ? item->title : std::string();
}

std::string ArrangementCanvasView::accessibilityLabel(std::size_t index) const {
  if (index >= items_.size()) return {};
  const ArrangementItem& item = items_[index];
  // Stays as it is for a tile that is neither the main display nor external and cannot be moved.
  std::string kind = "iPad";
  if (item.kind == Kind::mac) {
    kind = L("Main display", "主屏");
  } else if (item.kind == Kind::external) {
    kind = L("External display", "外接显示器");
  } else if (item.movable) {
    kind = L("Draggable, arrow keys nudge", "可拖动，方向键微调");
  }
  // The display's own size; the detail may be the picture's, in pixels.
  const std::string size = std::to_string(item.rect.width) + " × " + std::to_string(item.rect.height);
  std::string label = L(item.title + ", " + kind + ", " + size, item.title + "，" + kind + "，" + size);
  // A 1366 × 1024 tile with the detail "2732 × 2048" gets the picture size added; a detail equal
  // to the size is left out, so it is not heard twice.
  if (!item.detail.empty() && item.detail != size) label += L(", picture " + item.detail, "，画面 " + item.detail);
  return label;
}

std::string ArrangementCanvasView::accessibilityDescription(std::size_t index) const {
  const ArrangementItem* mac = macItem();
  // The main display gets no description, because the place is told relative to it.
  if (index >= items_.size() || !mac || items_[index].kind == Kind::mac) return {};
  return placeText(shownRect(items_[index]), mac->rect);
}

// Puts a place into words relative to the main display. With that at 0, 0 and 1512 × 982 in size,
// a display at x 1512, y 100 reads "Right of the main display, touching it, 100 points lower."
std::string ArrangementCanvasView::placeText(const ScreenRect& rect, const ScreenRect& main) {
  // A shared edge counts as beside, not as overlapping: x 1512 is already to the right of a
  // display that ends at 1512.
  const bool right = rect.x >= main.maxX();
  const bool left = rect.maxX() <= main.x;
  const bool below = rect.y >= main.maxY();
  const bool above = rect.maxY() <= main.y;
  auto points = [](std::int64_t n) { return std::to_string(n); };
  // Diagonal places get only the two directions, since neither a gap nor an alignment along one
  // edge describes them.
  if ((right || left) && (below || above)) {
    return L(std::string(below ? "Below" : "Above") + (right ? " and to the right" : " and to the left") +
                 " of the main display.",
             std::string("在主屏") + (right ? "右" : "左") + (below ? "下方" : "上方") + "。");
  }
  if (!right && !left && !below && !above) return L("Overlapping the main display.", "与主屏重叠。");
  // From here exactly one of the four sides holds. It decides which axis gives the gap and which
  // the offset, and its own test keeps the gap from being negative.
  const bool sideways = right || left;
  const std::int64_t gap = right ? rect.x - main.maxX()
                           : left ? main.x - rect.maxX()
                           : below ? rect.y - main.maxY()
                                   : main.y - rect.maxY();
  // Beside the main display the top edges are compared, above or below it the left edges.
  const std::int64_t offset = sideways ? rect.y - main.y : rect.x - main.x;
  const std::string side = right  ? L("Right of the main display", "在主屏右侧")
                           : left ? L("Left of the main display", "在主屏左侧")
                           : below ? L("Below the main display", "在主屏下方")
                                   : L("Above the main display", "在主屏上方");
  const std::string contact = gap == 0 ? L("touching it", "紧贴主屏")
                                       : L(points(gap) + " points away", "相距 " + points(gap) + " 点");
  const std::string n = points(offset < 0 ? -offset : offset);
  std::string alignment;
  if (offset == 0) {
    alignment = sideways ? L("top edges level", "顶边对齐") : L("left edges level", "左边对齐");
  } else if (sideways) {
    alignment = offset > 0 ? L(n + " points lower", "比主屏低 " + n + " 点") : L(n + " points higher", "比主屏高 " + n + " 点");
  } else {
    alignment = offset > 0 ? L(n + " points to the right", "比主屏偏右 " + n + " 点")
                           : L(n + " points to the left", "比主屏偏左 " + n + " 点");
  }
  return L(side + ", " + contact + ", " + alignment + ".", side + "，" + contact + "，" + alignment + "。");
}

// --- Layout ---

void ArrangementCanvasView::refit() {
  std::vector<ScreenRect> fitting;
  // Stays negative when no tile is movable, and then no extra room is added below.
  std::int64_t widest = -1;
  for (const auto& item : items_) {
    fitting.push_back(item.rect);
    if (item.movable) widest = std::max(widest, item.rect.width);
  }
  if (const ArrangementItem* mac = macItem(); mac && widest >= 0) {
    const ScreenRect& m = mac->rect;
    // Leaves room on both sides of the main display for the widest movable tile. With the main
    // display 1512 wide at x 0 and a tile of 1366, the fit covers x −1366 and a width of 4244, so
    // the tile can be dragged to either side.
    fitting.push_back({m.x - widest, m.y, m.width + 2 * widest, m.height});
  }
  viewport_ = ArrangementLayout::viewport(fitting, width(), height());
  layoutMirrors();
}

void ArrangementCanvasView::layoutMirrors() {
  const ArrangementItem* mac = macItem();
  const auto buttons = mirrorButtons();
  if (!mac || buttons.empty()) return;
  const QRectF r = toQRect(viewport_.viewRect(mac->rect));
  const auto n = static_cast<double>(buttons.size());
  // The buttons take at most the lower half of the tile, less a margin of six points.
  const double availableHeight = std::max(0.0, r.height() * 0.5 - 6);
  // The width is shared equally after six points at each side and four between buttons: two
  // buttons on a tile 200 wide get (200 − 12 − 4) / 2 = 92 each.
  const double availableWidth = std::max(0.0, (r.width() - 12 - (n - 1) * 4) / n);
  double right = r.right() - 6;
  // Filled from the right edge with the last mirror first, so the buttons read from left to right
  // in the order of the list.
  for (std::size_t i = mirrors_.size(); i-- > 0;) {
    if (i >= mirrorButtons_.size() || !mirrorButtons_[i]) continue;
    QToolButton* button = mirrorButtons_[i];
    double height = 0;
    double width = 0;
    if (mirrors_[i].portrait) {
      // The share of the width, the free height and a fixed limit all bound the height, and the
      // width follows from it. At the limit of 78 a portrait button is about 53 wide.
      height = std::min({availableWidth / 0.68, availableHeight, 78.0});
      width = height * 0.68;
    } else {
      // The same for a landscape button with its own proportions: at the limit of 42 it is 104
      // wide.
      height = std::min({availableWidth / (52.0 / 21.0), availableHeight, 42.0});
      width = height * 52.0 / 21.0;
    }
    const QRectF frame(right - width, r.bottom() - 6 - height, width, height);
    button->setGeometry(frame.toRect());
    // Leaves 18 points of the height for the name under the icon; a very low button gets no icon
    // rather than a negative size.
    const int iconSide = std::max(0, static_cast<int>(height) - 18);
    button->setIconSize(QSize(iconSide, iconSide));
    // The name comes from the iPad: double "&" so it shows as written and makes no shortcut.
    const QString elided = button->fontMetrics().elidedText(text(mirrors_[i].name), Qt::ElideRight,
                                                            std::max(0, static_cast<int>(width) - 6));
    button->setText(QString(elided).replace(QLatin1Char('&'), QStringLiteral("&&")));
    right -= width + 4;
  }
}

void ArrangementCanvasView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A drag converts its whole distance from the press with the current zoom, so a new fit halfway
  // would make the tile jump.
  if (!drag_ && !pendingMove_) refit();
}

void ArrangementCanvasView::selectMirror(QAbstractButton* button) {
  if (!button) return;
  const QVariant identifier = button->property(mirrorIDProperty);
  if (!identifier.isValid()) return;
  // A click on the button already selected has just unchecked it; this puts the mark back before
  // the host is told.
  button->setChecked(true);
  if (auto handler = onSelect) handler(identifier.toString().toStdString());
}

// --- Feedback and invalidation ---

void ArrangementCanvasView::setFeedback(std::optional<std::string> value) {
  // Drag steps set the same hint again and again, so an unchanged text costs no repaint.
  if (value == feedback_) return;
  feedback_ = std::move(value);
  update(QRectF(0, height() - feedbackStrip, width(), feedbackStrip).toAlignedRect());
}

// Repaints the area around a place given in display coordinates. Callers pass 5 for a moving tile
// because the focus ring lies 4 points outside it with a pen 2 wide, and so reaches 5.
void ArrangementCanvasView::invalidate(const ScreenRect& r, double grow) {
  update(grown(toQRect(viewport_.viewRect(r)), grow).toAlignedRect());
}

void ArrangementCanvasView::announceLayout() {
  // Says that the canvas's children or their places may have changed, so they are read anew.
  QAccessibleEvent event(this, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&event);
}

// --- Gestures ---

bool ArrangementCanvasView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    // Answered here because the text depends on the tile under the pointer; with no tile there, a
    // tooltip still showing is taken down.
    const std::string title = toolTipAt(help->pos());
    if (title.empty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text(title), Qt::WhiteSpaceNormal), this);
    }
    return true;
  }
  return QWidget::event(event);
}

void ArrangementCanvasView::mousePressEvent(QMouseEvent* event) {
  // While arrow-key moves are unanswered the tile's place is not settled either.
  if (pendingMove_ || nudge_ || event->button() != Qt::LeftButton) return;
  keyboardFocus_ = false;
  // The mouse reason keeps focusInEvent() from turning the keyboard's ring on.
  setFocus(Qt::MouseFocusReason);
  const QPointF point = event->position();
  setFeedback(std::nullopt);
  const ArrangementItem* item = itemAt(point);
  if (!item) return;
  // Copied because the handler below may replace the items that this pointer leads into.
  const std::string id = item->id;
  setSelectedID(id);
  if (item->movable) {
    // A press only prepares the drag. It becomes a real one in mouseMoveEvent(), and without that
    // the release counts as a plain click.
    drag_ = ActiveDrag{id, ArrangementLayout::Drag(item->rect), point, {item->rect, false, false}, false};
    invalidate(item->rect, 5);
  }
  // The host may re-render from here and hand new items.
  if (auto handler = onSelect) handler(id);
}

void ArrangementCanvasView::dragStep(QPointF point) {
  // A copy, because the next statement overwrites the result; the old place has to be repainted as
  // well as the new one.
  const ScreenRect previous = drag_->result.rect;
  const double zoom = viewport_.zoom;
  // The distance runs from the press point, not from the last event, so rounding does not add up
  // over many steps. At a zoom of 0.1, 30 points on the canvas are 300 in display coordinates.
  drag_->result = ArrangementLayout::drag(drag_->state, (point.x() - drag_->start.x()) / zoom,
                                          (point.y() - drag_->start.y()) / zoom, othersThan(drag_->id), viewport_,
                                          width(), height());
  const ScreenRect& now = drag_->result.rect;
  // An overlap comes before the other hints, as it is the one case in which letting go changes
  // nothing.
  if (drag_->result.overlaps) {
    setFeedback(overlapHint());
  } else {
    const bool touching = std::any_of(items_.begin(), items_.end(), [&](const ArrangementItem& other) {
      return other.id != drag_->id && now.touches(other.rect);
    });
    setFeedback(touching ? (drag_->result.magnetic ? snappedHint() : touchingHint()) : looseHint());
  }
  invalidate(previous, 5);
  invalidate(now, 5);
}

void ArrangementCanvasView::mouseMoveEvent(QMouseEvent* event) {
  // The items may have changed during the drag; if the tile is gone, its movement is ignored.
  if (!drag_ || !itemWithID(drag_->id)) return;
  const QPointF point = event->position();
  if (!drag_->moved) {
    const QPointF offset = point - drag_->start;
    // The threshold holds only until it is passed once. After that a return close to the start
    // still moves the tile.
    if (std::hypot(offset.x(), offset.y()) < dragThreshold) return;
    drag_->moved = true;
  }
  dragStep(point);
}

void ArrangementCanvasView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // One last step at the release point, so the drop does not rest on an earlier move event.
  if (drag_ && drag_->moved && itemWithID(drag_->id)) dragStep(event->position());
  if (!drag_) return;
  ActiveDrag finished = std::move(*drag_);
  // Cleared before any handler runs, so a host that hands in items from onMove does not find a
  // drag still active.
  drag_.reset();
  setFeedback(std::nullopt);
  if (finished.moved && finished.result.overlaps) {
    setFeedback(refusedDropHint());
  } else if (finished.moved && finished.result.rect != finished.state.origin) {
    // Set before the handler is called, because the host may call finishMove() from within it.
    pendingMove_ = PendingMove{finished.id, finished.result.rect};
    if (auto handler = onMove) handler(finished.id, finished.result.rect);
  }
  // Also after a plain click: its selection may have resized the canvas while
  // the press held the fit back.
  if (!pendingMove_) refit();
  update();
}

void ArrangementCanvasView::keyPressEvent(QKeyEvent* event) {
  if (!keyboardFocus_) {
    keyboardFocus_ = true;
    update();
  }
  if (pendingMove_) {
    // Keys are taken but not acted on while a drop is unanswered, so they do not reach a parent
    // widget either.
    event->accept();
    return;
  }
  int dx = 0;
  int dy = 0;
  switch (event->key()) {
    case Qt::Key_Left: dx = -1; break;
    case Qt::Key_Right: dx = 1; break;
    case Qt::Key_Down: dy = 1; break;
    case Qt::Key_Up: dy = -1; break;
    default: QWidget::keyPressEvent(event); return;
  }
  const ArrangementItem* item = selectedID_ ? itemWithID(*selectedID_) : nullptr;
  if (!item || !item->movable) {
    // Left to the base class, so arrow keys with no movable tile selected can still serve a parent
    // widget.
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
  // From where the tile is drawn: presses faster than the system moves add up.
  const ScreenRect from = shownRect(*item);
  auto moved = ArrangementLayout::nudge(from, dx, dy, shift, othersThan(item->id), viewport_, width(), height());
  // No result means the step was refused. The tile stays, and the hint is both shown and spoken,
  // since the strip alone would not reach someone listening.
  if (!moved) {
    setFeedback(refusedNudgeHint());
    announce(refusedNudgeHint());
    return;
  }
  // The id and the main display's place are copied first, because onMove may replace the items.
  const std::string id = item->id;
  const ArrangementItem* mac = macItem();
  const ScreenRect macRect = mac ? mac->rect : ScreenRect{};
  // Each accepted press raises the number of answers due: a second press before the first answer
  // makes it 2, and finishMove() counts it down. As with a drop, this is stored before the handler
  // is called.
  nudge_ = Nudge{id, moved->x - macRect.x, moved->y - macRect.y, (nudge_ ? nudge_->unanswered : 0) + 1};
  invalidate(from, 5);
  invalidate(*moved, 5);
  if (mac) announce(placeText(*moved, macRect));
  if (auto handler = onMove) handler(id, *moved);
}

// --- Drawing ---

void ArrangementCanvasView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Dragged above selected above the rest, otherwise in stacking order.
  std::vector<const ArrangementItem*> order;
  // Pointers are sorted, not the items: the order of items_ is also the order of the accessibility
  // children.
  for (const auto& item : items_) order.push_back(&item);
  auto rank = [&](const ArrangementItem* item) {
    // A tile both dragged and selected ranks 3, one only selected 1, the rest 0. The stable sort
    // keeps the list's order among equals.
    return (drag_ && drag_->id == item->id ? 2 : 0) + (selectedID_ == item->id ? 1 : 0);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const ArrangementItem* a, const ArrangementItem* b) { return rank(a) < rank(b); });
  const QRegion dirty = event->region();
  for (const ArrangementItem* item : order) {
    const QRectF r = toQRect(viewport_.viewRect(shownRect(*item)));
    // The five points take in the outline, glow and focus ring, which reach beyond the tile
    // itself.
    if (!dirty.intersects(grown(r, 5).toAlignedRect())) continue;
    paintTile(painter, *item);
  }
  if (feedback_ && !feedback_->empty()) {
    painter.setFont(WindowFont{11, FontWeight::regular}.font());
    painter.setPen(secondaryLabel);
    painter.drawText(QRectF(12, height() - 20, std::max(0, width() - 24), 16), Qt::AlignLeft | Qt::AlignTop,
                     text(*feedback_));
  }
}

void ArrangementCanvasView::paintTile(QPainter& painter, const ArrangementItem& item) {
  const QRectF r = toQRect(viewport_.viewRect(shownRect(item)));
  const bool mac = item.kind == Kind::mac;
  const bool dragged = drag_ && drag_->id == item.id;
  const bool selected = selectedID_ == item.id;
  const bool overlapping = dragged && drag_->result.overlaps;
  // Eight percent of the height, kept between 3 and 8 points: a tile 50 high gets 4, one of 100 or
  // more gets 8.
  const double radius = std::min(std::max(r.height() * 0.08, 3.0), 8.0);
  painter.setPen(Qt::NoPen);

  // The glow marks a snapped place, and is held back while the tile overlaps another so that it
  // does not contradict the red outline.
  if (dragged && drag_->result.magnetic && !overlapping) {
    QColor glow = accent;
    glow.setAlphaF(0.18f);
    painter.setBrush(glow);
    painter.drawRoundedRect(grown(r, 3), radius + 3, radius + 3);
  }
  QPainterPath body;
  body.addRoundedRect(r, radius, radius);
  painter.fillPath(body, mac ? windowBackground : controlBackground);

  QColor face = mac ? systemBlue : systemTeal;
  // An offline tile gets a fainter face, in addition to the dashed outline below.
  face.setAlphaF(mac ? 0.16f : (item.offline ? 0.06f : 0.14f));
  const double faceRadius = std::max(radius - 2, 2.0);
  painter.setBrush(face);
  painter.drawRoundedRect(r.adjusted(3, 3, -3, -3), faceRadius, faceRadius);

  if (mac && r.height() >= 45) {
    painter.setBrush(rgba(255, 255, 255, 0.55));
    painter.drawRoundedRect(QRectF(r.left() + 5, r.top() + 4, r.width() - 10, 4), 2, 2);
  }

  // Red for an overlap outranks the selection colour.
  QPen outline(overlapping ? systemRed : (selected ? accent : tertiaryLabel));
  outline.setWidthF(selected || overlapping ? 3 : 1.5);
  if (item.offline) {
    // Dash lengths in points: Qt counts them in line widths.
    outline.setDashPattern({5 / outline.widthF(), 4 / outline.widthF()});
    outline.setDashOffset(0);
    outline.setCapStyle(Qt::FlatCap);  // square caps would lengthen every dash
  }
  painter.setBrush(Qt::NoBrush);
  painter.setPen(outline);
  painter.drawPath(body);
  if (selected && showsFocusRing()) {
    // The keyboard's ring, clear of the selection outline.
    painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2));
    painter.drawRoundedRect(grown(r, 4), radius + 4, radius + 4);
  }

  if (!item.offline) {
    // The frame is measured within the tile's inner face, three points in from its edge.
    QRectF region = r.adjusted(3, 3, -3, -3);
    std::string key = item.id;
    bool mirrorSelected = false;
    // The main display's tile can stand for a selected mirror: it then takes that mirror's
    // viewport and narrows the region to what mirrorRegion() gives for its orientation.
    if (mac && selectedID_) {
      auto mirror = std::find_if(mirrors_.begin(), mirrors_.end(), [&](const Mirror& m) { return m.id == *selectedID_; });
      if (mirror != mirrors_.end()) {
        key = mirror->id;
        region = toQRect(ScreenGeometry::mirrorRegion({region.x(), region.y(), region.width(), region.height()},
                                                      mirror->portrait));
        mirrorSelected = true;
      }
    }
    std::optional<QRectF> frame;
    if (auto found = zoomViewports_.find(key); found != zoomViewports_.end()) {
      const ZoomViewport& v = found->second;
      const double units = ZoomViewport::units;
      // Viewport edges are fractions of ZoomViewport::units. Edges at a quarter and three quarters
      // of it, on a region 200 wide, give a frame that starts 50 in and is 100 wide.
      frame = QRectF(region.left() + v.left() / units * region.width(), region.top() + v.top() / units * region.height(),
                     (v.right() - v.left()) / units * region.width(), (v.bottom() - v.top()) / units * region.height());
    } else if (mirrorSelected) {
      // A selected mirror without a viewport gets its whole region framed; any other tile without
      // one gets no frame.
      frame = region;
    }
    if (frame) {
      QPen red(systemRed);
      red.setWidthF(2);
      painter.setPen(red);
      painter.drawRect(*frame);
    }
  }
  paintLabels(painter, item, r);
}

void ArrangementCanvasView::paintLabels(QPainter& painter, const ArrangementItem& item, const QRectF& r) {
  // Below this size there is no room for readable text, so the tile stays bare.
  if (r.width() < 40 || r.height() < 26) return;
  const QFont titleFont = WindowFont{r.height() >= 60 ? 13.0 : 11.0, FontWeight::medium}.font();
  const double w = r.width() - 12;
  const QString title = text(item.title);
  // A title wider than the tile's inner width gets a box of 32 for two lines, otherwise one of 18.
  const double th = QFontMetricsF(titleFont).horizontalAdvance(title) > w ? 32 : 18;
  // The detail needs 30 points beyond the title. On a tile 60 high it shows under a one-line title
  // (18 + 30 = 48) but not under a two-line one (62).
  const bool detailShown = !item.detail.empty() && r.height() >= th + 30;
  double band = 0;
  if (item.kind == Kind::mac) {
    // Keeps room for the tallest mirror button and its margin at the foot of the main display's
    // tile.
    for (QAbstractButton* button : mirrorButtons()) band = std::max(band, static_cast<double>(button->height()) + 6);
  }
  const double block = th + band + (detailShown ? 15 : 0);
  // Title, detail and button band are centred as one block, which moves the text up and away from
  // the buttons.
  const double top = r.center().y() - block / 2;
  painter.setPen(labelColor);
  drawWrapped(painter, title, titleFont, QRectF(r.left() + 6, top, w, th));
  if (detailShown) {
    const QFont detailFont = WindowFont{10, FontWeight::regular}.font();
    painter.setFont(detailFont);
    painter.setPen(secondaryLabel);
    // Starts below the title's whole box, clear of a second title line, and is cut to a single
    // line with an ellipsis.
    painter.drawText(QRectF(r.left() + 6, top + th, w, 14), Qt::AlignHCenter | Qt::AlignTop,
                     QFontMetricsF(detailFont).elidedText(text(item.detail), Qt::ElideRight, w));
  }
}

}  // namespace mirava
