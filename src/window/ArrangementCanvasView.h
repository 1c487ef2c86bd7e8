#pragma once
// The display arrangement of the displays page: a scale drawing of the Mac's
// displays and the iPads' extended displays, always dark. Clicking selects a
// tile, dragging (with magnetic snapping) or the arrow keys move an iPad's
// display, and a button on the Mac's tile picks a mirroring iPad. It never
// moves a display itself: a drop or an arrow-key move is reported through
// onMove, and the tile is drawn at its new place until the host calls
// finishMove() for it; an arrow-key move's new place (or its refusal) is told
// through onAnnounce. Created once by the host and kept across renders; main
// thread only, callbacks run synchronously.

#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/ZoomViewport.h"
#include "window/ArrangementItem.h"
#include "window/ArrangementLayout.h"

class QAbstractButton;
class QToolButton;

namespace mirava {

class ArrangementCanvasView : public QWidget {
  Q_OBJECT

 public:
  using Mirror = ArrangementMirror;
  using ZoomViewports = std::map<std::string, ZoomViewport>;

  // Hints of the bottom strip, in the interface language.
  static std::string overlapHint();
  static std::string snappedHint();
  static std::string touchingHint();
  static std::string looseHint();
  static std::string refusedDropHint();
  static std::string refusedNudgeHint();
  static constexpr double dragThreshold = 4;  // view points before a press becomes a drag

  explicit ArrangementCanvasView(QWidget* parent = nullptr);
  ~ArrangementCanvasView() override;
  ArrangementCanvasView(const ArrangementCanvasView&) = delete;
  ArrangementCanvasView& operator=(const ArrangementCanvasView&) = delete;

  // The zoomed part each iPad shows, by screen key.
  const ZoomViewports& zoomViewports() const { return zoomViewports_; }
  void setZoomViewports(ZoomViewports viewports);
  // The tiles, in stacking order (later ones lie on top). An equal list changes nothing.
  const std::vector<ArrangementItem>& items() const { return items_; }
  void setItems(std::vector<ArrangementItem> items);
  const std::vector<Mirror>& mirrors() const { return mirrors_; }
  void setMirrors(std::vector<Mirror> mirrors);
  const std::optional<std::string>& selectedID() const { return selectedID_; }
  void setSelectedID(std::optional<std::string> id);

  // A tile or mirror button was chosen.
  std::function<void(const std::string& id)> onSelect;
  // The user asks to move the tile's display to the rectangle.
  std::function<void(const std::string& id, const ScreenRect& rect)> onMove;
  // A text for assistive technology to speak: an arrow-key move's new place or its refusal.
  std::function<void(const std::string& text)> onAnnounce;

  // The reported move (a drop, or the oldest unanswered arrow-key move) has
  // been applied (or refused by the system).
  void finishMove();

  // Where the rectangle sits beside the main display, in the interface
  // language: "right of the main display, touching it, top edges level".
  static std::string placeText(const ScreenRect& rect, const ScreenRect& main);

  // --- What the canvas shows, for its host and tests ---
  const std::optional<std::string>& feedback() const { return feedback_; }
  const ArrangementLayout::Viewport& viewport() const { return viewport_; }
  bool movePending() const { return pendingMove_.has_value(); }
  // Where a tile is drawn: its drag's latest step, its pending move, else its rect.
  std::optional<ScreenRect> displayedRect(const std::string& id) const;
  // That rectangle in view points.
  std::optional<QRectF> displayedViewRect(const std::string& id) const;
  std::vector<QAbstractButton*> mirrorButtons() const;
  // The title of the tile under the point (the later one where tiles overlap), or "".
  std::string toolTipAt(QPointF point) const;
  // The accessibility label of the tile at the index of items(): its title,
  // its kind and its display's size; its description tells its place.
  std::string accessibilityLabel(std::size_t index) const;
  std::string accessibilityDescription(std::size_t index) const;
  // The selected tile's index in items(), if one is selected.
  std::optional<std::size_t> selectedIndex() const;
  // The selected tile's ring shows while the canvas has the focus from the keyboard.
  bool showsFocusRing() const { return hasFocus() && keyboardFocus_; }
  // The mirror button's action: selects its mirror.
  void selectMirror(QAbstractButton* button);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  struct ActiveDrag {
    std::string id;
    ArrangementLayout::Drag state;
    QPointF start;
    ArrangementLayout::DragResult result;
    bool moved = false;
  };
  struct PendingMove {
    std::string id;
    ScreenRect rect;
  };
  // Arrow-key moves reported and not yet answered. The tile is drawn at the
  // last one, kept relative to the Mac's tile since the system may shift every
  // display when one goes left of or above it.
  struct Nudge {
    std::string id;
    std::int64_t fromMacX = 0;
    std::int64_t fromMacY = 0;
    int unanswered = 0;
  };

  const ArrangementItem* itemWithID(const std::string& id) const;
  const ArrangementItem* itemAt(QPointF point) const;
  const ArrangementItem* macItem() const;
  ScreenRect shownRect(const ArrangementItem& item) const;
  std::vector<ScreenRect> othersThan(const std::string& id) const;
  void refit();
  void layoutMirrors();
  void dragStep(QPointF point);
  void setFeedback(std::optional<std::string> text);
  void invalidate(const ScreenRect& rect, double grow);
  void announceLayout();
  void announceFocus();
  void announce(const std::string& text);
  void updateFocusPolicy();
  void refitIfOutside();
  void paintTile(QPainter& painter, const ArrangementItem& item);
  void paintLabels(QPainter& painter, const ArrangementItem& item, const QRectF& r);

  ZoomViewports zoomViewports_;
  std::vector<ArrangementItem> items_;
  std::vector<Mirror> mirrors_;
  std::vector<QPointer<QToolButton>> mirrorButtons_;
  std::optional<std::string> selectedID_;
  std::optional<std::string> feedback_;
  ArrangementLayout::Viewport viewport_;
  std::optional<ActiveDrag> drag_;
  std::optional<PendingMove> pendingMove_;
  std::optional<Nudge> nudge_;
  bool keyboardFocus_ = false;
};

}  // namespace mirava
