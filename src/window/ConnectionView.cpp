/*
 * Runs the connection window: states from the shell and page requests from buttons go to the
 * navigator, and render then rebuilds the window from what it holds. A render retires the old
 * widgets, lays out the regions, lets the bars and the page's builder fill them, then puts back
 * scroll position, tab order and focus and speaks what changed. Buttons reach their closures by a
 * tag in a table that each render empties. The few widgets that outlive a rebuild wait in a hidden
 * parking widget.
 */
#include "window/ConnectionView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "model/AppLanguage.h"
#include "window/AccessibleWidget.h"
#include "window/Announcer.h"
#include "window/ConnectionBars.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionPages.h"
#include "window/DisplaysPageModel.h"
#include "window/KeyboardFocus.h"
#include "window/PageRules.h"
#include "window/SeparatorLine.h"
#include "window/SpinnerView.h"

namespace mirava {

namespace {

// Height 0 means no footer: layoutRegions hides the bar and gives its room to the page area.
constexpr int footerHeightOn(ConnectionViewValues::Page page) {
  using Page = ConnectionViewValues::Page;
  switch (page) {
    case Page::setup:
    case Page::browser:
    case Page::pairing:
    case Page::legacy: return 76;
    case Page::connected: return 32;
    default: return 0;
  }
}

// A thin scroller drawn over the right edge of the page, as overlay scrollers are.
const char* overlayScrollerSheet =
    "QScrollBar:vertical { background: transparent; width: 11px; margin: 3px 3px 3px 0; }"
    "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 0.55); border-radius: 4px; min-height: 28px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }";

}  // namespace

ConnectionView::ConnectionView() : QWidget(nullptr) {
  header_ = new ConnectionCanvas(this);
  scroll_ = new QScrollArea(this);
  notice_ = new ConnectionCanvas(this);
  footer_ = new ConnectionCanvas(this);
  // Made without a parent because setWidget below hands it to the scroll area, which then owns it.
  content_ = new ConnectionCanvas();
  parking_ = new QWidget(this);
  parking_->hide();
  arrangementPanel_ = new ConnectionCanvas(parking_);
  arrangementPanel_->setGeometry(0, 0, 0, 0);

  setFixedSize(viewWidth, viewHeight);
  header_->setGeometry(0, 0, viewWidth, headerHeight);
  // Starting geometry only; layoutRegions sets it for the page in the render() that ends this
  // constructor.
  footer_->setGeometry(0, 644, viewWidth, 76);
  scroll_->setGeometry(0, headerHeight, viewWidth, 596);

  scroll_->setFrameShape(QFrame::NoFrame);
  // The page area is no control of its own: Tab goes to what it shows.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(false);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The built-in bar is hidden but still holds the scroll position. The overlay bar mirrors it, so
  // showing a scroller takes no width from the page.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setWidget(content_);
  overlayScroller_ = new QScrollBar(Qt::Vertical, scroll_);
  overlayScroller_->setStyleSheet(overlayScrollerSheet);
  overlayScroller_->hide();
  QScrollBar* inner = scroll_->verticalScrollBar();
  QObject::connect(inner, &QScrollBar::rangeChanged, this, [this] { syncOverlayScroller(); });
  // The two bars set each other, here and in the connection further down. It ends after one round
  // because setValue with an unchanged value emits nothing.
  QObject::connect(inner, &QScrollBar::valueChanged, overlayScroller_, &QScrollBar::setValue);
  QObject::connect(inner, &QScrollBar::valueChanged, this, [this] { flashOverlayScroller(); });
  scrollerFade_ = new QTimer(this);
  scrollerFade_->setSingleShot(true);
  scrollerFade_->setInterval(1200);
  QObject::connect(scrollerFade_, &QTimer::timeout, this, [this] {
    // A handle held still sends no value changes, so without this check the bar would vanish under
    // the pointer. It waits another interval instead.
    if (overlayScroller_->isSliderDown()) {
      scrollerFade_->start();
    } else {
      overlayScroller_->hide();
    }
  });
  QObject::connect(overlayScroller_, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
  linkWait_ = new QTimer(this);
  linkWait_->setSingleShot(true);
  linkWait_->setInterval(linkPatience);
  QObject::connect(linkWait_, &QTimer::timeout, this, [this] {
    // With this set, the render that follows does not start the timer again.
    linkOverdue_ = true;
    render();
  });

  // Kept in z-order header, scroll, notice, footer.
  header_->raise();
  scroll_->raise();
  notice_->raise();
  footer_->raise();

  announcer_ = new Announcer(this);
  waitingSpinner_ = new SpinnerView(parking_);
  waitingSpinner_->setAccessibleName(QString::fromStdString(L("Waiting for connection", "正在等待连接")));
  setAccessibleName(QString::fromStdString(L("Mirava connection", "Mirava 连接")));
  // Must come last: render uses the timer, announcer, spinner and parking widget made above.
  render();
}

ConnectionView::~ConnectionView() = default;

void ConnectionView::update(const State& state) {
  // A copy, because the navigator overwrites its own state in the call below and both are compared
  // afterwards.
  const State before = navigator_.state();
  const bool first = !navigator_.hasState();
  if (!navigator_.update(state)) return;
  // Displays that only moved move their tiles; rebuilding the page would send
  // assistive technology every control again and pull the focus off the tile.
  if (!first && renderedPage_ == Page::connected && page() == Page::connected && onCanvasPlacesMoved &&
      DisplaysPageModel::differOnlyInPlaces(before, state)) {
    onCanvasPlacesMoved();
    return;
  }
  // The first state has nothing before it to compare with, so its contents are not spoken as news.
  if (!first) noteStateChanges(before);
  render();
}

// What a screen-reader user would otherwise miss: a request arriving, the
// result of an answer, a new status line.
void ConnectionView::noteStateChanges(const State& before) {
  const State& now = state();
  const auto& request = now.connectionRequest;
  // The answer counts as settled when its request disappears or gives way to another; until then
  // it is kept for later states.
  if (answer_ && (!request || request->id != answer_->requestID)) {
    const std::string& name = answer_->name;
    notices_.push_back(answer_->allow ? L("Allowed " + name + " to connect.", "已允许 " + name + " 连接。")
                                      : L("Declined " + name + ".", "已拒绝 " + name + "。"));
    answer_.reset();
  }
  if (request && (!before.connectionRequest || before.connectionRequest->id != request->id)) {
    notices_.push_back(L("Connection request from " + request->name + ".", request->name + " 请求连接。"));
  }
  if (!now.status.empty() && now.status != before.status) notices_.push_back(now.status);
}

void ConnectionView::noteAnswer(const std::string& requestID, const std::string& name, bool allow) {
  answer_ = Answer{requestID, name, allow};
}

ConnectionButton* ConnectionView::defaultButton() const {
  // A button the page named wins; otherwise the first primary one in Tab order is taken, or none.
  if (defaultButton_) return defaultButton_;
  for (QWidget* stop : KeyboardFocus::tabStops(content_)) {
    auto* button = qobject_cast<ConnectionButton*>(stop);
    if (button && button->style() == ConnectionButton::Style::primary) return button;
  }
  return nullptr;
}

void ConnectionView::showSettings() {
  navigator_.showSettings();
  render();
  scrollTo(0);
}

void ConnectionView::showConnectionRequest(const std::string& requestID) {
  if (!navigator_.showConnectionRequest(requestID)) return;
  render();
  scrollTo(0);
}

void ConnectionView::updateZoomViewports(const ZoomViewports& viewports) {
  zoomViewports_ = viewports;
  if (auto hook = onCanvasZoomViewports) hook(zoomViewports_);
  // While the user drags the slider it is left alone, or the reported zoom would pull the handle
  // away from the pointer.
  if (!zoomSlider || zoomSlider->isSliderDown() || !selectedScreenID_) return;
  zoomSlider->setValue(static_cast<int>(std::lround(PageRules::reportedZoom(zoomViewports_, *selectedScreenID_))));
  // The text is made from the slider's value, not the reported zoom, so the two agree after
  // rounding and after the slider's range has limited it.
  if (zoomLabel) zoomLabel->setText(QString::fromStdString(PageRules::zoomPercentText(zoomSlider->value())));
}

void ConnectionView::finishScreenMove() {
  if (auto hook = onCanvasFinishMove) hook();
}

// Call it while the page is being built: render reads this height afterwards to limit the scroll
// position.
void ConnectionView::setContentHeight(int height) { content_->resize(viewWidth, std::max(0, height)); }

void ConnectionView::navigate(Page target) {
  navigator_.navigate(target);
  render();
  // render keeps the old scroll offset, so the return to the top has to come after it.
  scrollTo(0);
}

void ConnectionView::toggleSettings() {
  navigator_.toggleSettings();
  render();
  scrollTo(0);
}

void ConnectionView::toggleHelp() {
  navigator_.toggleHelp();
  // The page stays the same, so the scroll offset kept by render is left as it is.
  render();
}

void ConnectionView::render() {
  setAccessibleName(QString::fromStdString(L("Mirava connection", "Mirava 连接")));
  // Read before anything is rebuilt, since a change in the content's height can move the bar.
  const int offset = scroll_->verticalScrollBar()->value();
  const KeyboardFocus::Memory focus = KeyboardFocus::remember(this);
  // The view itself may have the focus while no control does; a page change then moves it into the
  // new page as well.
  const bool viewHeld = QApplication::focusWidget() == this;
  // No control holds the focus while the old ones go, so it does not hop
  // through each of them (each hop would be spoken).
  if (focus.held) QApplication::focusWidget()->clearFocus();
  // Goes together with the button pointers below: all of them refer to widgets that clearRegions
  // is about to retire. Tags start from 0 again.
  actions_.clear();
  defaultButton_ = nullptr;
  cancelButton_ = nullptr;
  initialFocus_ = nullptr;
  clearRegions();
  layoutRegions();
  renderNotice();
  ConnectionBars::renderHeader(*this);
  if (footerHeightOn(page()) > 0) ConnectionBars::renderFooter(*this);
  renderSetupProgress();
  // Before the page's builder, so that linkOverdue_ is already right for this page when it runs.
  followLinkWait();
  ConnectionPages::render(*this);
  for (QWidget* region : {static_cast<QWidget*>(header_), static_cast<QWidget*>(footer_),
                          static_cast<QWidget*>(notice_), static_cast<QWidget*>(content_)}) {
    reveal(region);
  }
  // The new content may be shorter. With content 900 high in an area of 596, the limit is 304 and
  // an old offset of 400 becomes 304.
  const int limit = std::max(0, content_->height() - scroll_->height());
  scrollTo(std::min(offset, limit));

  KeyboardFocus::applyTabOrder(KeyboardFocus::tabStops(this));
  // On the first render renderedPage_ is empty, so that page counts as unchanged and its heading
  // is not spoken.
  const bool pageChanged = renderedPage_ && *renderedPage_ != page();
  if (pageChanged) {
    // The focus is moved only if it was in this view before, so a page change caused by a state
    // does not take it from elsewhere.
    if (focus.held || viewHeld) {
      if (initialFocus_ && initialFocus_->isEnabled()) {
        initialFocus_->setFocus(Qt::OtherFocusReason);
      } else {
        KeyboardFocus::focusFirst(this, content_);
      }
    }
    const std::string heading = pageHeading();
    if (!heading.empty()) notices_.push_back(heading);
  } else {
    KeyboardFocus::restore(this, focus, content_);
  }
  renderedPage_ = page();
  if (!notices_.empty()) {
    std::string told;
    // One announcement in the order noted: the result of an answer, a new request, the status
    // line, then the page heading.
    for (const std::string& notice : notices_) told += (told.empty() ? "" : " ") + notice;
    notices_.clear();
    announcer_->announce(told);
  }
}

// The wait for the browser page's link runs while that page lacks an address,
// and starts again once an address has come and gone.
void ConnectionView::followLinkWait() {
  const State& now = state();
  const bool waiting = page() == Page::browser && now.permissionGranted && now.address.empty() &&
                       !now.browserServiceFailed;
  if (!waiting) {
    linkWait_->stop();
    // Ending the wait clears the overdue mark too, so a later wait gets its full time.
    linkOverdue_ = false;
  } else if (!linkOverdue_ && !linkWait_->isActive()) {
    linkWait_->start();
  }
}

// The page's title: its largest text.
std::string ConnectionView::pageHeading() const {
  const ConnectionLabel* heading = nullptr;
  for (const ConnectionLabel* label : content_->findChildren<ConnectionLabel*>()) {
    if (!label->isVisibleTo(content_) || label->text().isEmpty()) continue;
    // Strictly larger, so of two labels of the same size the first one found stays.
    if (!heading || label->windowFont().size > heading->windowFont().size) heading = label;
  }
  // With no label of size 18 or more the page has no title, and render adds no heading to what is
  // spoken.
  return heading && heading->windowFont().size >= 18 ? heading->text().toStdString() : std::string();
}

// Removed widgets are hidden now and deleted once control is back in the event
// loop: the button whose click caused this render is still in its handler.
void ConnectionView::retire(QWidget* parent, QWidget* keep) {
  // Direct children are enough, because deleting a widget deletes everything inside it.
  const auto children = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    if (child == keep) continue;
    child->hide();
    child->deleteLater();
  }
}

// Widgets made during a render show without each builder asking; those a
// builder hid on purpose (and the retired ones, with all they hold) stay hidden.
void ConnectionView::reveal(QWidget* region) {
  const auto children = region->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    // Menus and other windows owned by a widget show only when asked to.
    if (child->isWindow()) continue;
    // Qt sets this attribute once show() or hide() is called, while a fresh child is hidden
    // without it. Skipping the widget also skips all it holds.
    if (child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
    if (child->isHidden()) child->show();
    reveal(child);
  }
}

void ConnectionView::clearRegions() {
  // The kept widgets leave whatever page widget holds them before it goes.
  waitingSpinner_->setParent(parking_);
  // The panel stays in place only when the connected page is drawn over itself. Qt hides a widget
  // when its parent changes, so parking it would interrupt what it shows.
  const bool keepPanel = page() == Page::connected && arrangementPanel_->parent() == content_;
  if (!keepPanel) arrangementPanel_->setParent(parking_);
  retire(header_, nullptr);
  retire(footer_, nullptr);
  retire(content_, keepPanel ? arrangementPanel_ : nullptr);
  retire(notice_, nullptr);
}

void ConnectionView::layoutRegions() {
  const int footerHeight = footerHeightOn(page());
  footer_->setVisible(footerHeight > 0);
  footer_->setFill(ConnectionCanvas::chrome());
  footer_->setGeometry(0, viewHeight - footerHeight, viewWidth, footerHeight);
  header_->setFill(ConnectionCanvas::chrome());
  content_->setFill(page() == Page::pairing ? ConnectionCanvas::chrome() : ConnectionCanvas::background());
  // As tall as the page area without a notice. While a notice is shown the scroll area is shorter
  // by noticeHeight, so a page that keeps this height can scroll by that much.
  content_->setGeometry(0, 0, viewWidth, viewHeight - headerHeight - footerHeight);
  const int noticeShown = state().status.empty() ? 0 : noticeHeight;
  notice_->setVisible(noticeShown > 0);
  notice_->setGeometry(0, headerHeight, viewWidth, noticeShown);
  scroll_->setGeometry(0, headerHeight + noticeShown, viewWidth,
                       viewHeight - headerHeight - footerHeight - noticeShown);
  // 11 wide, the same width the style sheet gives the bar.
  overlayScroller_->setGeometry(scroll_->width() - 11, 0, 11, scroll_->height());
}

void ConnectionView::renderNotice() {
  if (state().status.empty()) return;
  auto* banner = new ConnectionCanvas(notice_);
  banner->setGeometry(34, 6, 852, 44);
  banner->setFill(ConnectionCanvas::chrome());
  banner->setRounded(true);
  makeLabel(banner, state().status, QRect(14, 7, 824, 32), {12, FontWeight::regular}, WindowColor::secondaryLabel(),
            TextAlignment::left);
}

namespace {

// Where a label of one line must start for its text's ink (not its line box,
// whose top holds room for accents) to sit in the middle of a box that high.
int markTop(const WindowFont& font, const std::string& mark, int boxHeight) {
  const QFontMetricsF metrics(font.font());
  const QRectF ink = metrics.tightBoundingRect(QString::fromStdString(mark));  // from the baseline
  // Ink above the baseline has negative y. Ink from -9 to 0 in a box of 24 puts the baseline at 12
  // + 4.5 = 16.5; with an ascent of 11 the label starts at 5.5, rounded to 6.
  const double baseline = boxHeight / 2.0 - (ink.top() + ink.bottom()) / 2.0;
  // Never above the box, even when the font's ascent is larger than the baseline's y.
  return std::max(0, static_cast<int>(std::lround(baseline - metrics.ascent())));
}

}  // namespace

void ConnectionView::renderSetupProgress() {
  const auto progress = PageRules::setupProgress(page(), state());
  // A page without setup progress gets no strip at all.
  if (!progress) return;
  const std::string current = std::to_string(progress->current);
  const std::string completed = std::to_string(progress->completed);
  auto* group = new AccessibleGroup(content_);
  group->setGeometry(250, 4, 440, 34);
  group->setAccessibleName(QString::fromStdString(
      L("Setup progress: step " + current + " of 3", "设置进度：第 " + current + " 步，共 3 步")));
  setAccessibleValue(group, L(completed + " of 3 completed", "已完成 " + completed + " 步"));
  const std::string titles[3] = {L("Install", "安装"), L("Connect", "连接"), L("Arrange", "摆放")};
  // A step not started is a circle of the other grey: on the tinted pairing
  // page a circle of the page's own colour would not show.
  const WindowColor idle = content_->fill() == ConnectionCanvas::chrome() ? ConnectionCanvas::background()
                                                                         : ConnectionCanvas::chrome();
  for (int i = 0; i < 3; ++i) {
    // The steps start at 16, 164 and 312. The last title ends at 312 + 35 + 83 = 430, inside the
    // group's width of 440.
    const int x = 16 + 148 * i;
    // current counts from 1 and i from 0, while completed is a number of steps. With current 2 and
    // completed 1, step 1 has a tick, step 2 a blue circle with its number and step 3 an idle
    // circle.
    const bool isCurrent = i == progress->current - 1;
    const bool done = i < progress->completed;
    auto* circle = new ConnectionCanvas(group);
    circle->setGeometry(x, 5, 24, 24);
    circle->setRounded(true);
    circle->setFill(isCurrent || done ? WindowColor::systemBlue() : idle);
    const std::string number = std::to_string(i + 1);
    const std::string mark = (isCurrent && !done) ? number : (done ? "✓" : number);
    const WindowFont markFont{12, FontWeight::medium};
    const int top = markTop(markFont, mark, 24);
    auto* digit = makeLabel(circle, mark, QRect(0, top, 24, 24 - top), markFont,
                            isCurrent || done ? WindowColor::white() : WindowColor::label(), TextAlignment::center);
    digit->setAccessibleName(QString::fromStdString(L("Step " + number, "第 " + number + " 步")));

    WindowColor color = WindowColor::secondaryLabel();
    FontWeight weight = FontWeight::regular;
    std::string word = L("not started", "未开始");
    // Done comes before current: a step that is both is spoken as completed and shows a tick, but
    // keeps the heavier weight.
    if (done) {
      color = WindowColor::systemBlue();
      weight = isCurrent ? FontWeight::semibold : FontWeight::regular;
      word = L("completed", "已完成");
    } else if (isCurrent) {
      color = WindowColor::systemBlue();
      weight = FontWeight::semibold;
      word = L("current step", "当前步骤");
    }
    auto* title = makeLabel(group, titles[i], QRect(x + 35, 7, 83, 21), {13, weight}, color, TextAlignment::left);
    title->setAccessibleName(QString::fromStdString(L(titles[i] + ", " + word, titles[i] + "，" + word)));
    if (i < 2) new SeparatorLine(group, QRect(x + 113, 17, 24, 1));
  }
}

int ConnectionView::registerButton(ConnectionButton* button, std::function<void()> closure) {
  // The table's size is the next free tag, because render empties the table as a whole instead of
  // taking out single entries.
  const int tag = static_cast<int>(actions_.size());
  actions_[tag] = std::move(closure);
  button->setProperty("actionTag", tag);
  // Becomes null when the view is destroyed, so a late click finds no view instead of a dangling
  // pointer.
  QPointer<ConnectionView> view(this);
  QObject::connect(button, &QAbstractButton::clicked, this, [view, tag] {
    if (view) view->performAction(tag);
  });
  return tag;
}

ConnectionButton* ConnectionView::addButton(QWidget* parent, const std::string& title, QRect frame,
                                            ConnectionButton::Style style, TextAlignment alignment, WindowFont font,
                                            std::function<void()> closure) {
  auto* button = new ConnectionButton(parent, title, style);
  button->setGeometry(frame);
  button->setTextAlignment(alignment);
  button->setWindowFont(font);
  registerButton(button, std::move(closure));
  return button;
}

std::function<void()> ConnectionView::sending(Action action) {
  QPointer<ConnectionView> view(this);
  // The closure holds its own copy of the action and a guarded pointer, so it may outlive both the
  // caller's action and the view.
  return [view, action] {
    if (view) view->send(action);
  };
}

std::function<void()> ConnectionView::navigating(Page target) {
  QPointer<ConnectionView> view(this);
  return [view, target] {
    if (view) view->navigate(target);
  };
}

void ConnectionView::send(const Action& action) {
  // A copy: the shell may replace onAction while it runs.
  if (auto handler = onAction) handler(action);
}

void ConnectionView::performAction(int tag) {
  auto found = actions_.find(tag);
  // A tag that is not in the table, or one registered with an empty closure, does nothing.
  if (found == actions_.end() || !found->second) return;
  // The closure may re-render, which empties the table it lives in.
  auto closure = found->second;
  closure();
}

ConnectionButton* ConnectionView::back(Page target) {
  // As wide as its title and the title's margins, so the focus ring fits it.
  const std::string title = L("‹ Back", "‹ 返回");
  const WindowFont font{12, FontWeight::regular};
  // A title 35 wide gives a button of 45; from a title of 80 on, the width stays at 90.
  auto* button = addButton(content_, title, QRect(34, 9, std::min(90, font.widthOf(title) + 10), 24),
                           ConnectionButton::Style::link, TextAlignment::left, font, navigating(target));
  // Escape goes back too, unless the page gave Escape to another button.
  if (!cancelButton_) cancelButton_ = button;
  return button;
}

void ConnectionView::intro(const std::string& title, const std::string& subtitle) {
  makeLabel(content_, title, QRect(34, 42, 852, 34), {24, FontWeight::semibold}, WindowColor::label(),
            TextAlignment::center);
  makeLabel(content_, subtitle, QRect(34, 81, 852, 23), {13, FontWeight::regular}, WindowColor::secondaryLabel(),
            TextAlignment::center);
}

void ConnectionView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ConnectionCanvas::background().resolved(this));
}

void ConnectionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  waitingSpinner_->startAnimation();
}

void ConnectionView::keyPressEvent(QKeyEvent* event) {
  // Keys arrive here only when the focused control has not used them, so Return in a control that
  // handles it does not press the default button.
  ConnectionButton* target = nullptr;
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) target = defaultButton();
  if (event->key() == Qt::Key_Escape) target = cancelButton_;
  // A disabled or hidden target is passed over, and the key goes on to QWidget like any other.
  if (target && target->isEnabled() && target->isVisibleTo(this)) {
    event->accept();
    target->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ConnectionView::scrollTo(int offset) { scroll_->verticalScrollBar()->setValue(std::max(0, offset)); }

void ConnectionView::syncOverlayScroller() {
  QScrollBar* inner = scroll_->verticalScrollBar();
  overlayScroller_->setRange(inner->minimum(), inner->maximum());
  overlayScroller_->setPageStep(inner->pageStep());
  overlayScroller_->setSingleStep(inner->singleStep());
  // After the range, since a value set first would be cut to the old one.
  overlayScroller_->setValue(inner->value());
  if (inner->maximum() == 0) overlayScroller_->hide();
}

// Overlay scrollers appear while the page scrolls and fade out when it rests.
void ConnectionView::flashOverlayScroller() {
  // A page that fits has nothing to scroll, so no scroller appears.
  if (scroll_->verticalScrollBar()->maximum() == 0) return;
  overlayScroller_->show();
  overlayScroller_->raise();
  // Starting a running timer restarts it, so the bar goes 1200 ms after the last movement, not
  // after the first.
  scrollerFade_->start();
}

void setPlainToolTip(QWidget* widget, const std::string& text) {
  // Qt guesses whether a tooltip is rich text. Converting escapes characters such as "<", so
  // outside text shows literally, and lets a long line wrap.
  widget->setToolTip(Qt::convertFromPlainText(QString::fromStdString(text), Qt::WhiteSpaceNormal));
  // Assistive technology reads the tooltip as the description: the text, not its markup.
  widget->setAccessibleDescription(QString::fromStdString(text));
}

}  // namespace mirava
