/*
 * Builds the approval page from the view's current state: a diagram of the two devices, a panel
 * with the request's details, and the two answer buttons. An answer goes through answering(),
 * which notes it, marks the request's id as being resolved, renders again and then sends the
 * action; that second render finds the mark and disables the buttons. When the state holds no
 * request, renderStaleState() draws a plain panel with a way out instead.
 */
#include "window/ApprovalPage.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPointer>

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DeviceDiagram.h"
#include "window/PageRules.h"
#include "window/PageWidgets.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;
using Action = ConnectionView::Action;
using Request = ConnectionView::ConnectionRequest;

// The application's icon (set by the shell at start-up) stands for the
// requesting app; without one, the iPad symbol.
void requestIcon(QWidget* panel) {
  const QIcon icon = QGuiApplication::windowIcon();
  // An icon can exist and still yield no picture, so the pixmap is tested again below before the
  // symbol is ruled out.
  const QPixmap picture = icon.isNull() ? QPixmap() : icon.pixmap(QSize(38, 38), panel->devicePixelRatioF());
  if (picture.isNull()) {
    PageWidgets::symbol(panel, "ipad.landscape", QRect(24, 13, 29, 29), WindowColor::systemBlue());
    return;
  }
  auto* view = new QLabel(panel);
  view->setGeometry(23, 8, 38, 38);
  view->setAlignment(Qt::AlignCenter);
  // The target size is in the pixmap's own pixels: at a ratio of 2, 38 points ask for 76. Scaling
  // also enlarges an icon that has no picture that large.
  view->setPixmap(picture.scaled(QSize(38, 38) * picture.devicePixelRatio(), Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation));
  view->setAttribute(Qt::WA_TransparentForMouseEvents);
}

std::string footnote(const ConnectionView::State& state, const Request& request) {
  // Two or more waiting requests take precedence over the note on how long an approval lasts.
  if (state.pendingRequestCount >= 2) {
    const std::string count = std::to_string(state.pendingRequestCount);
    return L(count + " iPads are waiting. Approve each one separately.", count + " 台 iPad 正在等待，请逐台确认。");
  }
  return request.remembersApproval
             ? L("Allow once on this computer. Next time, your iPad reconnects automatically.", "在这台电脑上允许一次，下次 iPad 会自动连接。")
             : L("Approval applies to this connection only.", "本次允许仅适用于这次连接。");
}

// Marks the request as being processed and redraws, so the page shows
// "Processing…" with both buttons disabled, and only then sends the answer.
std::function<void()> answering(ConnectionView& view, const Request& request, bool allow) {
  // The id and name are copied because the request belongs to the view's state, which can change
  // before the button is clicked. The weak pointer covers a view that is gone by then.
  QPointer<ConnectionView> weak(&view);
  const std::string id = request.id;
  const std::string name = request.name;
  return [weak, id, name, allow] {
    if (!weak) return;
    weak->noteAnswer(id, name, allow);
    weak->setResolvingRequestID(id);
    weak->render();
    // Rendering may end the view's life, so the pointer is tested again before the answer is sent.
    if (weak) weak->send(Action::respondToConnectionRequest(id, allow));
  };
}

void requestPanel(ConnectionView& view, const Request& request, bool processing) {
  // Positions inside are the panel's own. The detail line ends at 80 + 505 = 585, which leaves 12
  // points before the status text at 597.
  auto* panel = PageWidgets::panel(view.content(), QRect(34, 443, 852, 54), ConnectionCanvas::chrome(), true, false);
  requestIcon(panel);
  makeLabel(panel, L("Connection request", "连接请求"), QRect(80, 8, 480, 23), {15, FontWeight::semibold},
            WindowColor::label(), TextAlignment::left);
  std::string detail = request.name;
  const std::string information = request.deviceInformation();
  // The name "Studio" with the information "iPad Air" reads "Studio · iPad Air"; if either is
  // empty the other stands alone, without the dot.
  if (!information.empty()) detail = detail.empty() ? information : detail + " · " + information;
  makeLabel(panel, detail, QRect(80, 31, 505, 18), {12, FontWeight::regular}, WindowColor::secondaryLabel(),
            TextAlignment::left)
      ->setSingleLineTruncatingTail();
  makeLabel(panel, processing ? L("Processing…", "正在处理…") : L("Awaiting approval", "等待确认"),
            QRect(597, 18, 229, 22), {13, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::right);
}

}  // namespace

void renderVerification(ConnectionView& view) {
  const auto& state = view.state();
  // This test must come first, since everything below reads the request.
  if (!state.connectionRequest) {
    renderStaleState(view,
                     L("This connection request is no longer pending. It will appear again when your iPad asks to "
                       "connect.",
                       "该连接请求已结束；iPad 再次发起连接时会出现在这里。"),
                     Page::pairing, L("Back to connection", "返回连接页"));
    return;
  }
  const Request& request = *state.connectionRequest;
  // Compared by id, so when another request takes the place of the one being answered, its buttons
  // come up enabled.
  const bool processing = view.navigator().resolvingRequestID() == request.id;
  QWidget* content = view.content();

  view.back(Page::pairing);
  makeLabel(content, L("Connect your iPad.", "连接你的 iPad。"), QRect(34, 66, 852, 40), {29, FontWeight::bold},
            WindowColor::label(), TextAlignment::center);
  makeLabel(content, L(request.name + " would like to connect to this computer.", request.name + " 希望连接这台电脑。"),
            QRect(34, 111, 852, 28), {16, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::center);

  auto* diagram = PageWidgets::diagram(content, QRect(140, 151, 640, 284));
  diagram->setRequesting(true);
  diagram->setMode(request.mode);
  diagram->setMacName(PageRules::macTitle(state));
  diagram->setDeviceName(request.name);

  requestPanel(view, request, processing);

  auto* allow = view.addButton(content, L("Allow connection", "允许连接"), QRect(310, 514, 300, 46), Style::primary,
                               TextAlignment::center, {13, FontWeight::medium}, answering(view, request, true));
  auto* decline = view.addButton(content, L("Decline", "拒绝"), QRect(370, 569, 180, 28), Style::link,
                                 TextAlignment::center, {12, FontWeight::regular}, answering(view, request, false));
  // Disabled while an answer is being processed, so a second click cannot send another one for the
  // same request.
  allow->setEnabled(!processing);
  decline->setEnabled(!processing);
  // The page opens on its request: Return allows, Back is a Tab away.
  view.setDefaultButton(allow);
  view.setInitialFocus(allow);

  makeLabel(content, footnote(state, request), QRect(34, 614, 852, 25), {13, FontWeight::regular},
            WindowColor::secondaryLabel(), TextAlignment::center);
}

void renderStaleState(ConnectionView& view, const std::string& message, ConnectionViewValues::Page destination,
                      const std::string& actionTitle) {
  view.back(destination);
  view.intro(L("Connection state changed", "连接状态已更新"), message);
  // The symbol, text and button are placed in the card's coordinates: a 200-point button at x 175
  // is centred in its 550 points.
  auto* panel = PageWidgets::card(view.content(), QRect(185, 145, 550, 200));
  PageWidgets::symbol(panel, "arrow.triangle.2.circlepath", QRect(252, 22, 44, 44), WindowColor::secondaryLabel());
  makeLabel(panel, L("Nothing needs your attention right now.", "当前没有需要你确认的连接。"), QRect(26, 88, 498, 28),
            {15, FontWeight::regular}, WindowColor::label(), TextAlignment::center);
  view.addButton(panel, actionTitle, QRect(175, 136, 200, 38), Style::primary, TextAlignment::center,
                 {13, FontWeight::medium}, view.navigating(destination));
}

}  // namespace mirava
