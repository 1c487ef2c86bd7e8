#pragma once
// The whole content of the main window: a 920 × 720 view with a header bar, a
// notice strip, a scrolling page area and a footer bar, emptied and rebuilt
// from the current state and page on every render. The shell creates it once,
// hands it states through update() and receives every gesture as one Action
// through onAction, synchronously. The bars and the page builders
// (ConnectionPages) draw into it through the builder interface below, and
// every button reaches its closure through the render's button-action table.
// Main thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/ZoomViewport.h"
#include "window/ConnectionButton.h"
#include "window/ConnectionNavigator.h"
#include "window/ConnectionViewValues.h"
#include "window/WindowFont.h"

class QScrollArea;
class QScrollBar;
class QSlider;
class QTimer;

namespace mirava {

class Announcer;
class ConnectionCanvas;
class ConnectionLabel;
class SpinnerView;

class ConnectionView : public QWidget, public ConnectionViewValues {
  Q_OBJECT

 public:
  using ZoomViewports = std::map<std::string, ZoomViewport>;

  static constexpr int viewWidth = 920;
  static constexpr int viewHeight = 720;
  static constexpr int headerHeight = 48;
  static constexpr int noticeHeight = 56;

  ConnectionView();
  ~ConnectionView() override;
  ConnectionView(const ConnectionView&) = delete;
  ConnectionView& operator=(const ConnectionView&) = delete;

  // Every action leaves the window through here; unset, gestures send nothing.
  std::function<void(const Action&)> onAction;

  // --- The shell's interface ---
  using QWidget::update;
  // Accepts a state; one equal to the shown one (after the first) changes nothing.
  void update(const State& state);
  void showSettings();
  // Goes to the approval page when the request is the pending one.
  void showConnectionRequest(const std::string& requestID);
  void updateZoomViewports(const ZoomViewports& viewports);
  // The requested display move has been applied.
  void finishScreenMove();

  QSize sizeHint() const override { return {viewWidth, viewHeight}; }

  // --- The builder interface of the bars and pages ---
  const State& state() const { return navigator_.state(); }
  Page page() const { return navigator_.page(); }
  const ConnectionNavigator& navigator() const { return navigator_; }
  ConnectionCanvas* header() const { return header_; }
  ConnectionCanvas* footer() const { return footer_; }
  ConnectionCanvas* notice() const { return notice_; }
  // The scroll area's document view; every page draws into it (920 wide).
  ConnectionCanvas* content() const { return content_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // Pages taller than the page area grow the content; the area then scrolls.
  void setContentHeight(int height);

  // Goes to the page (or where the navigation rules send it), redraws and
  // scrolls the page area to the top.
  void navigate(Page target);
  // The header's settings button.
  void toggleSettings();
  // The pairing page's help toggle: redraws, keeping the scroll position.
  void toggleHelp();
  void setAddingIPad(bool adding) { navigator_.setAddingIPad(adding); }
  void setResolvingRequestID(std::optional<std::string> id) { navigator_.setResolvingRequestID(std::move(id)); }
  const std::optional<std::string>& selectedScreenID() const { return selectedScreenID_; }
  void setSelectedScreenID(std::optional<std::string> id) { selectedScreenID_ = std::move(id); }
  // Empties and rebuilds the bars, the notice strip and the page.
  void render();

  // Puts the closure into this render's button-action table under the next
  // tag and routes the button's clicks to it. Returns the tag.
  int registerButton(ConnectionButton* button, std::function<void()> closure);
  // A registered ConnectionButton at the frame.
  ConnectionButton* addButton(QWidget* parent, const std::string& title, QRect frame, ConnectionButton::Style style,
                              TextAlignment alignment, WindowFont font, std::function<void()> closure);
  // Closures for buttons: send a fresh copy of the action, or navigate. They
  // hold the view weakly and do nothing once it is gone.
  std::function<void()> sending(Action action);
  std::function<void()> navigating(Page target);
  // Hands the action to onAction when it is set.
  void send(const Action& action);
  // Calls the closure registered under the tag; an unknown tag does nothing.
  void performAction(int tag);
  std::size_t actionCount() const { return actions_.size(); }

  // The button Return presses when the focused control takes no Return (a
  // page's primary button unless the page names another), and the one Escape
  // presses (a sheet's Done or Cancel). Both are cleared by every render.
  void setDefaultButton(ConnectionButton* button) { defaultButton_ = button; }
  void setCancelButton(ConnectionButton* button) { cancelButton_ = button; }
  // Where the focus goes when this render brings a new page (the page's
  // first control otherwise); cleared by every render.
  void setInitialFocus(QWidget* widget) { initialFocus_ = widget; }
  ConnectionButton* defaultButton() const;
  ConnectionButton* cancelButton() const { return cancelButton_; }
  // The answer the approval page has just sent, so its result can be told.
  void noteAnswer(const std::string& requestID, const std::string& name, bool allow);
  // Spoken notices of the window (requests, page changes, results).
  Announcer* announcer() const { return announcer_; }
  // The browser page has waited `linkPatience` for an address in vain: with
  // no local network address none will come, and the page says so.
  static constexpr int linkPatience = 4000;  // milliseconds
  bool linkOverdue() const { return linkOverdue_; }

  // "‹ Back" at the top left of the content, navigating to the page; Escape
  // presses it unless the page names another cancel button.
  ConnectionButton* back(Page target);
  // The page's title and subtitle at their fixed places.
  void intro(const std::string& title, const std::string& subtitle);

  // The one spinner; a page that shows it moves it into its own widgets.
  SpinnerView* waitingSpinner() const { return waitingSpinner_; }
  // Kept across renders; stays in the content on the displays page only.
  ConnectionCanvas* arrangementPanel() const { return arrangementPanel_; }
  // The per-display panel's zoom slider and its label, set by that panel.
  QPointer<QSlider> zoomSlider;
  QPointer<ConnectionLabel> zoomLabel;
  const ZoomViewports& zoomViewports() const { return zoomViewports_; }
  // Set by the displays page: the canvas's share of updateZoomViewports()
  // and finishScreenMove(), and of a state whose displays only moved (the
  // page is then not drawn again).
  std::function<void(const ZoomViewports&)> onCanvasZoomViewports;
  std::function<void()> onCanvasFinishMove;
  std::function<void()> onCanvasPlacesMoved;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void clearRegions();
  void retire(QWidget* parent, QWidget* keep);
  static void reveal(QWidget* region);
  void layoutRegions();
  void renderNotice();
  void renderSetupProgress();
  void scrollTo(int offset);
  void syncOverlayScroller();
  void flashOverlayScroller();
  void noteStateChanges(const State& before);
  void followLinkWait();
  std::string pageHeading() const;

  struct Answer {
    std::string requestID;
    std::string name;
    bool allow = false;
  };

  ConnectionNavigator navigator_;
  std::optional<std::string> selectedScreenID_;
  ZoomViewports zoomViewports_;
  std::map<int, std::function<void()>> actions_;

  ConnectionCanvas* header_ = nullptr;
  ConnectionCanvas* footer_ = nullptr;
  ConnectionCanvas* notice_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QScrollBar* overlayScroller_ = nullptr;
  QTimer* scrollerFade_ = nullptr;
  QTimer* linkWait_ = nullptr;
  bool linkOverdue_ = false;
  ConnectionCanvas* content_ = nullptr;
  ConnectionCanvas* arrangementPanel_ = nullptr;
  SpinnerView* waitingSpinner_ = nullptr;
  QWidget* parking_ = nullptr;  // hidden holder of the kept widgets between renders
  Announcer* announcer_ = nullptr;
  QPointer<ConnectionButton> defaultButton_;
  QPointer<ConnectionButton> cancelButton_;
  QPointer<QWidget> initialFocus_;
  std::optional<Page> renderedPage_;
  std::optional<Answer> answer_;
  std::vector<std::string> notices_;  // told together at the end of the next render
};

// Escapes outside text for a tooltip, so "<b>x</b>" shows literally.
void setPlainToolTip(QWidget* widget, const std::string& text);

}  // namespace mirava
