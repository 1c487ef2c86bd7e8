// The onboarding, approval, older-iPad, settings and devices pages rendered
// offscreen in the real window: their texts in both languages, their frames
// and enabled states, and what each button, pop-up and switch sends or where
// it leads, with real clicks.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "ConnectionViewHarness.h"
#include "window/ApprovalPage.h"
#include "window/ConnectionCanvas.h"
#include "window/DeviceDiagram.h"
#include "window/DevicesPage.h"
#include "window/ImageView.h"
#include "window/PopUpButton.h"
#include "window/SpinnerView.h"
#include "window/SwitchControl.h"

namespace mirava::test {
namespace {

using Action = ConnectionView::Action;
using Case = Action::Case;
using Device = ConnectionView::Device;
using Page = ConnectionView::Page;
using Request = ConnectionView::ConnectionRequest;
using State = ConnectionView::State;

// Builds a connected device with just these five fields set; the others keep their defaults. The
// default model and system are what the store tests expect back joined as "iPad13,16 · iPadOS
// 17.2", so changing them here breaks those texts.
Device device(std::string id, std::string name, ConnectionMode mode = ConnectionMode::direct,
              std::string model = "iPad13,16", std::string system = "iPadOS 17.2") {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.mode = mode;
  d.model = std::move(model);
  d.system = std::move(system);
  return d;
}

// Builds a pending request. The id matters beyond identification: the answer sent carries it, and
// the approval page ties its processing mark to it, so a test that wants a new request must pass a
// new id.
Request request(std::string id, std::string name, bool remembers = true) {
  Request r;
  r.id = std::move(id);
  r.name = std::move(name);
  // Differs from the direct mode that device() defaults to, so the approval test can tell that the
  // diagram's mode came from the request.
  r.mode = ConnectionMode::lan;
  r.model = "iPad Pro";
  r.system = "iPadOS 17.2";
  r.remembersApproval = remembers;
  return r;
}

// Makes a stand-alone picture of 21 by 21 opaque pixels. It encodes no link: the pages under test
// care whether an image is present, not what it says.
Image qrImage() {
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = 21;
  bitmap->height = 21;
  bitmap->argb.resize(21 * 21);
  // i * 7 % 3 is zero exactly when i is a multiple of 3, so pixels 0, 3, 6 and so on are black and
  // the others white. As the width, 21, is itself a multiple of 3, the rows line up into vertical
  // stripes.
  for (std::size_t i = 0; i < bitmap->argb.size(); ++i) bitmap->argb[i] = (i * 7 % 3) ? 0xffffffff : 0xff000000;
  return Image(std::move(bitmap));
}

// Holds one window at a time for a test. A test either calls make() to choose the language or lets
// the first h() create an English window; after that view(), go(), click() and the lookups all
// work on that same window until make() replaces it.
class FlowPages : public ::testing::Test {
 protected:
  // The old window goes first: its defaults scope puts the standard store back.
  void make(AppLanguage language = AppLanguage::english) {
    // Assigning make_unique directly would build the new harness before destroying the old one, so
    // two windows and two defaults scopes would overlap for a moment. The explicit reset keeps
    // them strictly one after the other.
    harness_.reset();
    harness_ = std::make_unique<ConnectionViewHarness>(language);
  }
  // Creates the window on first use, so tests that are content with English need no setup. A test
  // that wants Chinese has to call make() before anything that reaches h().
  ConnectionViewHarness& h() {
    if (!harness_) make();
    return *harness_;
  }
  ConnectionView& view() { return h().view(); }
  // Navigates and then lets the window settle, so that frames and visibility can be read straight
  // afterwards. Navigation has side effects of its own, such as clearing the adding flag on the
  // way to home, so flags a test needs are set after this call.
  void go(Page page) {
    view().navigate(page);
    ConnectionViewHarness::settle();
  }
  // Looks a button up by its text and records a test failure if there is none. The failure doesn't
  // stop the test and null is still returned, so a caller that uses the result must expect null.
  // Called as a bare statement, it serves as a check that the button exists.
  ConnectionButton* button(const std::string& text) {
    ConnectionButton* found = h().button(text);
    EXPECT_NE(found, nullptr) << "no single button " << text;
    return found;
  }
  // A missing button has already been reported by button(), so the click is just skipped and the
  // test goes on to its next check instead of crashing on null.
  void click(const std::string& text) {
    if (ConnectionButton* found = button(text)) h().click(found);
  }
  // Searches labels, not buttons. Texts that are button titles are checked with button() or
  // h().button() instead.
  bool shows(const std::string& text) { return h().label(text) != nullptr; }
  // Gives an empty rectangle for a missing label, so a comparison with a real frame fails as a
  // normal expectation instead of dereferencing null.
  QRect frameOf(const std::string& labelText) {
    ConnectionLabel* label = h().label(labelText);
    return label ? h().frameInView(label) : QRect();
  }
  // The content's origin in the view: labels' page frames are relative to it.
  QPoint contentOrigin() { return h().frameInView(view().content()).topLeft(); }
  std::vector<DeviceDiagram*> diagrams() { return h().visible<DeviceDiagram>(); }
  std::vector<std::string> symbols() {
    std::vector<std::string> names;
    for (ImageView* image : h().visible<ImageView>()) names.push_back(image->symbol());
    return names;
  }
  // Keeps the list in a local so that begin and end belong to the same vector. Calling symbols()
  // twice in the find would mix iterators of two different temporaries.
  bool showsSymbol(const std::string& name) {
    auto names = symbols();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Returns the harness's own list by reference. A test that installs its own onAction replaces
  // the handler that fills it, so such handlers append here themselves to keep the later checks on
  // actions() working.
  std::vector<Action>& actions() { return h().actions; }
  // The approval page drawn into an emptied content, its widgets shown as a render shows them.
  void drawVerificationDirectly() {
    // Deletes direct children only, because deleting a widget deletes its descendants too. A
    // recursive list would contain those descendants and delete them a second time.
    qDeleteAll(view().content()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    renderVerification(view());
    // In Qt, a child added to a parent that is already visible stays hidden until it is shown.
    // Here the search is recursive, so nested widgets are shown too; otherwise the lookups that
    // consider visible widgets would miss the page.
    for (QWidget* widget : view().content()->findChildren<QWidget*>()) widget->show();
    ConnectionViewHarness::settle();
  }

  // Null until the first make() or h(). It owns the window, so widget pointers a test has picked
  // up are invalid after the next make().
  std::unique_ptr<ConnectionViewHarness> harness_;
};

// --- Home page ---

TEST_F(FlowPages, HomeShowsItsTextsInBothLanguages) {
  struct Texts {
    AppLanguage language;
    std::string title, subtitle, safari, privacy, connect, setUp;
  };
  const Texts table[] = {
      {AppLanguage::english, "Your iPad. More room to work.", "Use your iPad as a second display for your computer.",
       "Try in Safari", "Video stays between your devices and never goes through a server", "Already set up? Connect",
       "Set up your iPad"},
      {AppLanguage::simplifiedChinese, "你的 iPad，更大的工作空间。", "让 iPad 成为电脑的第二块屏幕。", "在 Safari 中体验",
       "画面只在你的设备之间传输，不经过服务器", "已经设置好了？连接", "设置你的 iPad"},
  };
  // Carries the English line's position over to the Chinese pass. This relies on the table listing
  // English first; in the other order the comparison would be with 0 and prove nothing.
  int englishPrivacyX = 0;
  for (const Texts& t : table) {
    make(t.language);
    EXPECT_EQ(view().page(), Page::home);
    for (const std::string& text : {t.title, t.subtitle, t.safari, t.privacy}) EXPECT_TRUE(shows(text)) << text;
    // No further check is needed on the result: button() itself fails the test when the title is
    // not found.
    button(t.connect);
    button(t.setUp);
    EXPECT_TRUE(showsSymbol("safari")) << "the fallback symbol stands for Safari";
    ASSERT_EQ(diagrams().size(), 1u);
    EXPECT_TRUE(diagrams()[0]->hero());
    // frameInView() measures from the view's corner, so the content's origin is subtracted to get
    // the page's own coordinates. The hero is centred there: 135 + 650 / 2 = 460, half of the
    // 920-point width.
    EXPECT_EQ(h().frameInView(diagrams()[0]).translated(-contentOrigin()), QRect(135, 128, 650, 270));
    // The label starts 18 points to the right of the shield, so the pair's middle is (x - 18) +
    // (width + 18) / 2. A label 400 points wide would have x = 269: the pair starts at 251, is 418
    // wide, and its middle is 251 + 209 = 460. The tolerance of 1 allows for rounding.
    const QRect privacy = frameOf(t.privacy).translated(-contentOrigin());
    EXPECT_EQ(privacy.y(), 652);
    // The shield and the text are centred together in the 920-point content.
    EXPECT_NEAR(privacy.x() - 18 + (privacy.width() + 18) / 2.0, 460, 1);
    if (t.language == AppLanguage::english) englishPrivacyX = privacy.x();
    else EXPECT_GT(privacy.x(), englishPrivacyX) << "the shorter Chinese line moves right";
  }
}

// The title and the target follow different inputs. Having a device picks the title, while the
// adding flag, set after the page is reached, redirects the press: with a device and adding set,
// the button still reads "View connected iPad" but leads to pairing.
TEST_F(FlowPages, HomeConnectButtonFollowsDevicesAndAddingAtThePress) {
  struct Row {
    bool devices, adding;
    std::string title;
    Page target;
  };
  const Row rows[] = {
      {false, false, "Already set up? Connect", Page::pairing},
      {true, false, "View connected iPad", Page::connected},
      {true, true, "View connected iPad", Page::pairing},
  };
  for (const Row& row : rows) {
    make();
    State state;
    if (row.devices) state.devices = {device("a", "Anna")};
    h().update(state);
    // Needed because an update that brings in a connected device moves the window to the connected
    // page by itself.
    go(Page::home);
    // Must come after go(), since navigating to home clears the flag. Set earlier, the third row
    // would run with adding false and land on the connected page.
    view().setAddingIPad(row.adding);
    click(row.title);
    EXPECT_EQ(view().page(), row.target) << row.title << " adding " << row.adding;
  }
}

TEST_F(FlowPages, HomeButtonsOpenStoreAndBrowserBeforePreviewIsSent) {
  click("Set up your iPad");
  EXPECT_EQ(view().page(), Page::store);
  EXPECT_TRUE(actions().empty());

  go(Page::home);
  std::vector<Page> pageWhenSent;
  // Notes the page at the instant the action is sent. Looking at the page only after the click
  // could not tell whether the navigation came before or after the action.
  view().onAction = [&](const Action& action) {
    actions().push_back(action);
    pageWhenSent.push_back(view().page());
  };
  click("Show QR code");
  ASSERT_EQ(actions().size(), 1u);
  EXPECT_EQ(actions()[0], Action::browserPreview());
  EXPECT_EQ(pageWhenSent[0], Page::browser);
}

// --- Setup-link pages ---

TEST_F(FlowPages, StoreShowsTheQRCodeOnlyWithImageAndLink) {
  struct Row {
    bool image;
    std::string link;
    bool qr;
  };
  // Both actions are checked as the first and only one sent, so each row starts with a new window
  // and an empty action list.
  for (const Row& row : {Row{true, "https://mirava.example/open?from=qr", true}, Row{true, "", false},
                         Row{false, "https://mirava.example/open?from=qr", false}}) {
    make();
    State state;
    if (row.image) state.setupQRImage = qrImage();
    state.setupLink = row.link;
    h().update(state);
    go(Page::store);
    EXPECT_TRUE(shows("Scan with your iPad to get started"));
    if (row.qr) {
      EXPECT_TRUE(shows("Scan to open Mirava or view installation options"));
      EXPECT_FALSE(shows("QR code unavailable"));
      click("Copy website link");
      ASSERT_EQ(actions().size(), 1u);
      EXPECT_EQ(actions()[0], Action::copySetupLink());
    } else {
      EXPECT_TRUE(shows("QR code unavailable"));
      EXPECT_TRUE(showsSymbol("doc.text"));
      EXPECT_EQ(h().button("Copy website link"), nullptr);
      click("Open setup guide");
      ASSERT_EQ(actions().size(), 1u);
      EXPECT_EQ(actions()[0], Action::openStore());
    }
  }
}

TEST_F(FlowPages, StoreButtonsLeadToTheirPages) {
  struct Row {
    std::string title;
    Page target;
  };
  // Each click leaves the store page, so a new window per row puts the next click back at the same
  // start. Back leads home here because no iPad is being added; with the adding flag set and a
  // device connected it leads to the connected page.
  for (const Row& row : {Row{"Already installed? View connection steps", Page::pairing},
                         Row{"More setup options", Page::setup}, Row{"Setup help", Page::version},
                         Row{"‹ Back", Page::home}}) {
    make();
    go(Page::store);
    click(row.title);
    EXPECT_EQ(view().page(), row.target) << row.title;
  }
}

// With a device connected the store page normally turns into the "ready" summary. The adding flag
// overrides that and brings the QR form back with its own wording, while the connected display is
// left alone.
TEST_F(FlowPages, StoreWhileAddingAnotherIPadOffersTheQRPageAgain) {
  State state;
  state.devices = {device("a", "Anna")};
  h().update(state);
  ASSERT_EQ(view().page(), Page::connected);
  view().setAddingIPad(true);
  view().render();
  // navigate() to store keeps the flag: only home and connected clear it.
  go(Page::store);
  // Guards the premise of the rest: if navigation had cleared the flag, the page would be the
  // ready summary and the failures below would point at the wrong cause.
  ASSERT_TRUE(view().navigator().addingIPad());
  EXPECT_TRUE(shows("Scan with another iPad"));
  EXPECT_TRUE(shows("Your connected displays keep running. Keep this window open."));
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::connected);
}

// Traces one device through the summary: the display mode picks the headline and the diagram's
// arrangement, and the first device supplies the name, caption and connection line. The name
// contains markup on purpose, so reading it back unchanged as plain text shows it was not
// interpreted.
TEST_F(FlowPages, StoreReadyTellsTheDisplayModeAndSummarisesTheFirstDevice) {
  State state;
  state.devices = {device("a", "<b>Anna</b>", ConnectionMode::usb)};
  state.displayMode = DisplayMode::extended;
  h().update(state);
  go(Page::store);
  EXPECT_TRUE(shows("Your display is ready."));
  EXPECT_TRUE(shows("<b>Anna</b> is connected. Drag a window over to start using it."));
  EXPECT_TRUE(shows("You can change each iPad's display and quality anytime."));
  EXPECT_TRUE(shows("Connected iPad"));
  EXPECT_TRUE(shows("USB · Connected"));
  EXPECT_EQ(h().label("<b>Anna</b>")->textFormat(), Qt::PlainText);
  ASSERT_EQ(diagrams().size(), 1u);
  DeviceDiagram* diagram = diagrams()[0];
  EXPECT_EQ(diagram->arrangedSide(), DockSide::right);
  // No macName was set in the state, so the diagram falls back to a general name, as the approval
  // page's diagram does too.
  EXPECT_EQ(diagram->macName(), "This computer");
  EXPECT_EQ(diagram->deviceName(), "<b>Anna</b>");
  EXPECT_EQ(diagram->deviceCaption(), "iPad13,16 · iPadOS 17.2");
  EXPECT_EQ(diagram->accessibleName().toStdString(), "<b>Anna</b> · iPad13,16 · iPadOS 17.2");
  button("iPad13,16 · iPadOS 17.2 · View connected device");
  click("View connected iPad");
  EXPECT_EQ(view().page(), Page::connected);

  // The click above has left for the connected page, so the store page is opened again before its
  // other button is tried.
  go(Page::store);
  click("Set up another iPad");
  EXPECT_EQ(view().page(), Page::setup);
}

// The device list's order matters: with two devices the counts speak of both, but the panel's
// name, symbol and connection line come from the first, here an iPhone on the local network. The
// iPhone also gets the shorter hint about quality, without the part about the display.
TEST_F(FlowPages, StoreReadyWithSeveralDevicesOrAnIPhone) {
  make(AppLanguage::english);
  State state;
  state.devices = {device("a", "Phone", ConnectionMode::lan, "iPhone15,2", ""), device("b", "Tab")};
  state.macName = "Studio";
  h().update(state);
  go(Page::store);
  EXPECT_TRUE(shows("Preparing your display…"));
  EXPECT_TRUE(shows("2 iPads is connected."));
  EXPECT_TRUE(shows("2 devices connected"));
  EXPECT_TRUE(shows("Phone")) << "the panel names the first device";
  EXPECT_TRUE(shows("Local network · Connected"));
  EXPECT_TRUE(showsSymbol("iphone"));
  EXPECT_TRUE(shows("You can change the quality anytime."));
  ASSERT_EQ(diagrams().size(), 1u);
  EXPECT_FALSE(diagrams()[0]->arrangedSide());
  EXPECT_EQ(diagrams()[0]->macName(), "Studio");

  make(AppLanguage::simplifiedChinese);
  // Keeps just the first device, the iPhone, so the Chinese pass covers the single-device wording.
  // The rest of the state carries over from the English pass into the new window.
  state.devices.resize(1);
  state.displayMode = DisplayMode::mirrorFallback;
  h().update(state);
  go(Page::store);
  EXPECT_TRUE(shows("正在镜像这台电脑。"));
  EXPECT_TRUE(shows("Phone 显示的是电脑主屏画面。"));
  EXPECT_TRUE(shows("已连接的 iPhone"));
  EXPECT_TRUE(shows("局域网连接 · 已连接"));
}

// --- Approval page ---

TEST_F(FlowPages, ApprovalShowsTheRequestAsPlainText) {
  State state;
  state.connectionRequest = request("r1", "<b>x</b>");
  state.pendingRequestCount = 1;
  h().update(state);
  // No navigation was asked for: an update that carries a request brings the approval page up by
  // itself.
  ASSERT_EQ(view().page(), Page::verification);
  EXPECT_TRUE(shows("Connect your iPad."));
  EXPECT_TRUE(shows("<b>x</b> would like to connect to this computer."));
  EXPECT_TRUE(shows("<b>x</b> · iPad Pro · iPadOS 17.2"));
  EXPECT_TRUE(shows("Awaiting approval"));
  EXPECT_TRUE(shows("Allow once on this computer. Next time, your iPad reconnects automatically."));
  // Goes through the visible labels one by one, not just the ones naming the iPad, because the
  // sender's name appears in more than one of them and Qt's automatic text format would read its
  // tags as rich text.
  for (ConnectionLabel* label : h().visible<ConnectionLabel>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  ASSERT_EQ(diagrams().size(), 1u);
  EXPECT_TRUE(diagrams()[0]->requesting());
  EXPECT_EQ(diagrams()[0]->mode(), ConnectionMode::lan);
  EXPECT_EQ(diagrams()[0]->macName(), "This computer");
  EXPECT_EQ(diagrams()[0]->deviceName(), "<b>x</b>");
  EXPECT_TRUE(button("Allow connection")->isEnabled());
  EXPECT_TRUE(button("Decline")->isEnabled());
}

// Pressing either button must mark the request as processing and redraw the page before the action
// goes out. The handler can then take its time, or send a new state back, without a second answer
// being possible in between.
TEST_F(FlowPages, ApprovalAnswerRendersProcessingBeforeTheActionLeaves) {
  for (bool allow : {true, false}) {
    make();
    State state;
    state.connectionRequest = request("r-42", "Anna");
    state.pendingRequestCount = 1;
    h().update(state);
    struct Seen {
      bool processing, allowEnabled, declineEnabled;
    };
    std::vector<Seen> seen;
    // Looks at the window from inside the call that delivers the action, which is the one moment
    // that shows the order. By the time click() returns, a late redraw would look the same as an
    // early one.
    view().onAction = [&](const Action& action) {
      actions().push_back(action);
      seen.push_back({shows("Processing…"), h().button("Allow connection")->isEnabled(),
                      h().button("Decline")->isEnabled()});
    };
    click(allow ? "Allow connection" : "Decline");
    ASSERT_EQ(actions().size(), 1u);
    EXPECT_EQ(actions()[0], Action::respondToConnectionRequest("r-42", allow));
    EXPECT_TRUE(seen[0].processing && !seen[0].allowEnabled && !seen[0].declineEnabled);

    // A second press does nothing while the same request is pending.
    click("Allow connection");
    // The second press is on the allow button in both passes, so after a decline it also shows
    // that the opposite answer can no longer be sent.
    EXPECT_EQ(actions().size(), 1u);
    // The same request again stays marked; the next one in line is answerable.
    h().update(state);
    EXPECT_TRUE(shows("Processing…"));
    // The new id is what lifts the processing mark. The update just before, with "r-42" still in
    // place, had to leave it on, so the mark follows the request's id and not the arrival of a new
    // state.
    state.connectionRequest = request("r-43", "Ben");
    h().update(state);
    EXPECT_TRUE(shows("Awaiting approval"));
    EXPECT_TRUE(button("Allow connection")->isEnabled());
  }
}

// The count is considered first: with more than one waiting, the footnote gives the number
// whatever the remembering flag says, as the rows with 3 and true and with 2 and false show. With
// a single request the flag chooses between the two wordings.
TEST_F(FlowPages, ApprovalFootnoteFollowsCountAndRemembering) {
  struct Row {
    int count;
    bool remembers;
    AppLanguage language;
    std::string footnote;
  };
  const Row rows[] = {
      {1, true, AppLanguage::english, "Allow once on this computer. Next time, your iPad reconnects automatically."},
      {1, false, AppLanguage::english, "Approval applies to this connection only."},
      {3, true, AppLanguage::english, "3 iPads are waiting. Approve each one separately."},
      {1, true, AppLanguage::simplifiedChinese, "在这台电脑上允许一次，下次 iPad 会自动连接。"},
      {2, false, AppLanguage::simplifiedChinese, "2 台 iPad 正在等待，请逐台确认。"},
  };
  for (const Row& row : rows) {
    make(row.language);
    State state;
    state.connectionRequest = request("r", "Anna", row.remembers);
    state.pendingRequestCount = row.count;
    h().update(state);
    EXPECT_TRUE(shows(row.footnote)) << row.footnote;
  }
}

// The detail line normally joins name, model and system with dots. Here the model equals the name
// and the system is empty, so both are left out and "iPad13,4" stands alone, without a repeat or a
// trailing separator.
TEST_F(FlowPages, ApprovalDetailSkipsTheModelThatRepeatsTheName) {
  State state;
  Request r = request("r", "iPad13,4");
  r.model = "iPad13,4";
  r.system = "";
  state.connectionRequest = r;
  h().update(state);
  ConnectionLabel* detail = h().label("iPad13,4");
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->singleLine());
}

TEST_F(FlowPages, ApprovalWithoutRequestShowsTheStalePanel) {
  // The navigation never stays on the approval page without a request, so the
  // page is drawn directly into an emptied content.
  for (AppLanguage language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    make(language);
    // Replaces the widgets of the page the new window opened on. The buttons of the drawn page are
    // still connected to the view, so the clicks below really navigate.
    drawVerificationDirectly();
    const bool english = language == AppLanguage::english;
    EXPECT_TRUE(shows(english ? "Connection state changed" : "连接状态已更新"));
    EXPECT_TRUE(shows(english ? "Nothing needs your attention right now." : "当前没有需要你确认的连接。"));
    EXPECT_TRUE(showsSymbol("arrow.triangle.2.circlepath"));
    click(english ? "Back to connection" : "返回连接页");
    EXPECT_EQ(view().page(), Page::pairing);
  }
  // The first click has already left the stale page, so testing its other way out takes a new
  // window and a new drawing.
  make();
  drawVerificationDirectly();
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::pairing);
}

// --- Setup, browser, pairing and version pages ---

TEST_F(FlowPages, SetupCardsLeadToTheirPages) {
  struct Row {
    std::string title;
    Page target;
  };
  for (const Row& row : {Row{"Installation guide", Page::store}, Row{"Connect a cable", Page::legacy},
                         Row{"Find your iOS version", Page::version}, Row{"‹ Back", Page::store}}) {
    make();
    go(Page::setup);
    EXPECT_TRUE(shows("More setup options"));
    EXPECT_TRUE(shows("iPadOS 15 and later"));
    EXPECT_TRUE(shows("Below iPadOS 15"));
    click(row.title);
    EXPECT_EQ(view().page(), row.target) << row.title;
  }
  make(AppLanguage::simplifiedChinese);
  State state;
  // Set to something other than the cable so the two diagrams can be told apart: the first card's
  // follows the preferred mode, while the older-iPad card's stays on USB.
  state.preferredMode = ConnectionMode::lan;
  h().update(state);
  go(Page::setup);
  EXPECT_TRUE(shows("按你的 iPad 系统版本，选择安装方式。"));
  EXPECT_TRUE(shows("通过电脑安装"));
  button("不知道系统版本？");
  auto shown = diagrams();
  ASSERT_EQ(shown.size(), 2u);
  // The order in which the harness finds widgets need not be their order on screen, so the
  // diagrams are sorted from left to right before being addressed by index.
  std::sort(shown.begin(), shown.end(),
            [this](auto* a, auto* b) { return h().frameInView(a).x() < h().frameInView(b).x(); });
  EXPECT_EQ(shown[0]->mode(), ConnectionMode::lan);
  EXPECT_FALSE(shown[0]->tabletOnly());
  EXPECT_EQ(shown[1]->mode(), ConnectionMode::usb);
  EXPECT_TRUE(shown[1]->tabletOnly());
}

// The rows show what takes precedence. A missing permission hides the code even though image and
// address are there; with permission, a missing address keeps the page waiting even when an image
// exists. Only with permission, image and address together does the code appear with its copy
// button.
TEST_F(FlowPages, BrowserWaitingShowsTheQRCodeOrWhatIsMissing) {
  struct Row {
    bool permission, qr;
    std::string address, placeholder, side;
  };
  const Row rows[] = {
      {false, true, "http://192.168.1.2:8080/?t=x", "Screen recording\naccess needed",
       "Allow screen recording below\nto show your QR code."},
      {true, false, "", "Preparing your link…", "Your QR code will appear here."},
      {true, true, "", "Preparing your link…", "Your QR code will appear here."},
      {true, true, "http://192.168.1.2:8080/?t=x", "", ""},
  };
  for (const Row& row : rows) {
    make();
    State state;
    state.permissionGranted = row.permission;
    if (row.qr) state.qrImage = qrImage();
    state.address = row.address;
    h().update(state);
    go(Page::browser);
    EXPECT_TRUE(shows("Try Mirava in Safari"));
    EXPECT_TRUE(shows("Scan with the Camera app, then open Safari.\nSafari mirrors your computer's main display."));
    // An empty placeholder marks the row in which the code is expected, where the lock symbol must
    // be gone.
    if (row.placeholder.empty()) {
      EXPECT_FALSE(showsSymbol("lock.display"));
      click("Copy trial link");
      ASSERT_EQ(actions().size(), 1u);
      EXPECT_EQ(actions()[0], Action::copyURL());
    } else {
      EXPECT_TRUE(shows(row.placeholder)) << row.placeholder;
      EXPECT_TRUE(shows(row.side));
      EXPECT_TRUE(showsSymbol("lock.display"));
      EXPECT_EQ(h().button("Copy trial link"), nullptr);
    }
  }
}

// Without a local network address the link never comes: after a few seconds
// of waiting the page says why, and the code replaces it once an address comes.
TEST_F(FlowPages, BrowserWaitingWithoutAnAddressSaysWhy) {
  for (AppLanguage language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    make(language);
    State state;
    state.permissionGranted = true;
    h().update(state);
    go(Page::browser);
    EXPECT_TRUE(shows(L("Preparing your link…", "正在准备体验链接…")));
    const std::string why = L("No local network\naddress", "没有局域网地址");
    // An upper limit for slow machines, not the expected delay: the loop ends as soon as the text
    // appears. A steady clock keeps it unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shows(why) && std::chrono::steady_clock::now() < deadline) {
      // Timers fire only while events are processed, so simply sleeping would never let the delay
      // expire. The 50 milliseconds limit one round; the call returns earlier if nothing is
      // pending.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      ConnectionViewHarness::settle();
    }
    ASSERT_TRUE(shows(why));
    EXPECT_TRUE(shows(L("Connect this computer to Wi-Fi\nor a network cable.", "请将电脑连接 Wi-Fi\n或网线。")));
    EXPECT_FALSE(shows(L("Preparing your link…", "正在准备体验链接…")));

    // Both are set because the code needs the image as well as the address. Later only the address
    // is cleared, which is enough to send the page back to waiting.
    state.address = "http://192.168.1.2:8080/?t=x";
    state.qrImage = qrImage();
    h().update(state);
    EXPECT_FALSE(showsSymbol("lock.display"));
    EXPECT_FALSE(shows(why));
    // Gone and back: it waits its few seconds again before it says so.
    state.address.clear();
    h().update(state);
    EXPECT_TRUE(shows(L("Preparing your link…", "正在准备体验链接…")));
  }
}

// Walks one window through three stages that build on each other: live, live with an error, and
// failed. The state is never reset in between, so each stage also shows that it takes precedence
// over the earlier one, the failure even over a browser that is still marked as confirmed.
TEST_F(FlowPages, BrowserLiveFormFailureAndErrors) {
  State state;
  state.permissionGranted = true;
  state.browserVisit = 1;
  state.browserConfirmed = true;
  state.browserScreen = "Built-in Display";
  state.macName = "Studio";
  // The confirmed browser visit brings the browser page up by itself, so there is no go() here.
  h().update(state);
  ASSERT_EQ(view().page(), Page::browser);
  EXPECT_TRUE(shows("Mirroring · Built-in Display"));
  EXPECT_TRUE(shows("Your browser is showing your computer's main display."));
  EXPECT_TRUE(shows("Safari mirrors your computer's main display. It cannot be used as an extended display."));
  ASSERT_EQ(diagrams().size(), 1u);
  DeviceDiagram* diagram = diagrams()[0];
  EXPECT_TRUE(diagram->active() && diagram->mirroring());
  EXPECT_EQ(diagram->deviceName(), "Safari");
  EXPECT_EQ(diagram->deviceCaption(), "Browser");
  EXPECT_EQ(diagram->macName(), "Studio");
  click("Disconnect browser");
  ASSERT_EQ(actions().size(), 1u);
  EXPECT_EQ(actions()[0], Action::disconnectBrowser());

  state.browserError = "<i>The main display is unavailable.</i>";
  h().update(state);
  EXPECT_TRUE(shows("<i>The main display is unavailable.</i>")) << "the error replaces the subtitle";

  state.browserServiceFailed = true;
  h().update(state);
  EXPECT_TRUE(shows("Safari trial unavailable"));
  EXPECT_EQ(h().button("Disconnect browser"), nullptr);
  EXPECT_TRUE(diagrams().empty());
  button("‹ Back");
}

TEST_F(FlowPages, PairingShowsTheMacAndTheWaitingHint) {
  State state;
  // 200 wide letters are far more than the pill can hold, which forces it to its largest width.
  // The tags in front test the label and its tooltip at the same time.
  state.macName = "<b>Studio</b> " + std::string(200, 'M');
  state.preferredMode = ConnectionMode::lan;
  h().update(state);
  go(Page::pairing);
  EXPECT_TRUE(shows("Connect your iPad"));
  EXPECT_TRUE(shows("Open Mirava on your iPad and choose"));
  EXPECT_TRUE(shows("Waiting for iPad · Use the same Wi-Fi network"));
  ConnectionLabel* name = h().label(state.macName);
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->singleLine());
  // Of the pill's 520 points, 49 go to what surrounds the name, which leaves 471 for the text.
  EXPECT_EQ(name->width(), 520 - 49) << "the pill stops growing at 520 points";
  // Qt tooltips choose rich text by themselves when the string looks like markup, and a tooltip
  // has no plain-text setting as a label has. The name must therefore be escaped before it is set.
  EXPECT_FALSE(name->toolTip().contains("<b>Studio</b>")) << "escaped, never read as markup";
  EXPECT_TRUE(name->toolTip().contains("&lt;b&gt;Studio"));
  // The view has one waiting spinner that pages place where they need it; the older-iPad page uses
  // the same one. Its visibility and position therefore have to be checked per page.
  SpinnerView* spinner = view().waitingSpinner();
  EXPECT_TRUE(spinner->isVisibleTo(&view()));
  EXPECT_EQ(spinner->geometry(), QRect(12, 10, 14, 14));
  EXPECT_EQ(spinner->accessibleName().toStdString(), "Waiting for the iPad to connect");

  make(AppLanguage::simplifiedChinese);
  go(Page::pairing);
  EXPECT_TRUE(shows("这台电脑")) << "an empty name shows this Mac";
  EXPECT_TRUE(shows("正在等待 iPad 发起连接 · 请开启无线局域网和蓝牙"));
  click("‹ 返回");
  EXPECT_EQ(view().page(), Page::home);
}

// The back button depends on how the page was reached. The first half leaves through the page's
// two links; the second enters from settings and must return there.
TEST_F(FlowPages, VersionPageButtonsAndBackTarget) {
  go(Page::version);
  EXPECT_TRUE(shows("Find your iPadOS version"));
  EXPECT_TRUE(shows("Settings → General → About → Software Version"));
  click("View iPad app setup");
  EXPECT_EQ(view().page(), Page::store);
  go(Page::version);
  click("Set up with a cable");
  EXPECT_EQ(view().page(), Page::legacy);

  view().showSettings();
  ConnectionViewHarness::settle();
  click("Setup help");
  EXPECT_EQ(view().page(), Page::version);
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::settings) << "entered from settings, back goes there";
}

// --- Older-iPad page ---

TEST_F(FlowPages, LegacyVariantFollowsTheCableIPadsVersion) {
  struct Row {
    std::string version;
    bool app;
  };
  const Row rows[] = {{"14.8.1", false}, {"15.0", true}, {"17.2", true}, {"", false}, {"iOS 17", false}};
  for (const Row& row : rows) {
    make();
    State state;
    state.usbDevices = {{"u1", "Anna", row.version}};
    h().update(state);
    go(Page::legacy);
    // Checked in both directions, so a page that showed both variants or neither would fail.
    EXPECT_EQ(shows("Install the iPad app"), row.app) << row.version;
    EXPECT_EQ(shows("Use your older iPad with Safari"), !row.app) << row.version;
  }
  make();
  go(Page::legacy);
  EXPECT_TRUE(shows("Use your older iPad with Safari")) << "no iPad ever attached";
}

TEST_F(FlowPages, LegacySafariVariantButtons) {
  go(Page::legacy);
  std::vector<Page> pageWhenSent;
  view().onAction = [&](const Action& action) {
    actions().push_back(action);
    pageWhenSent.push_back(view().page());
  };
  // This click sends its action and stays on the page, which is why the next button can be pressed
  // without navigating again. The second one does navigate, and the page noted at index 1 shows
  // that it did so before sending.
  click("Older iPad guide");
  click("Open Safari setup");
  ASSERT_EQ(actions().size(), 2u);
  EXPECT_EQ(actions()[0], Action::legacyGuide());
  EXPECT_EQ(actions()[1], Action::browserPreview());
  EXPECT_EQ(pageWhenSent[1], Page::browser);
  go(Page::legacy);
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::setup);
}

TEST_F(FlowPages, LegacyAppVariantShowsTheCableStatusRightAligned) {
  for (AppLanguage language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    make(language);
    const bool english = language == AppLanguage::english;
    State state;
    state.usbDevices = {{"u1", "<b>Anna</b>", "17.2"}};
    h().update(state);
    go(Page::legacy);
    const std::string attached = english ? "USB · Device detected" : "USB · 已检测到设备";
    ASSERT_TRUE(shows(attached));
    EXPECT_TRUE(shows("<b>Anna</b> · 17.2"));
    ConnectionLabel* status = h().label(attached);
    // QRect::right() is x + width - 1 for historical reasons, so 1 is added to get the real edge.
    // The text's width differs by language and status, yet this edge has to stay put.
    EXPECT_EQ(status->geometry().right() + 1, 824) << "right edge at 824 in the panel";
    EXPECT_FALSE(view().waitingSpinner()->isVisibleTo(&view()));
    ASSERT_EQ(diagrams().size(), 1u);
    EXPECT_EQ(diagrams()[0]->mode(), ConnectionMode::usb);
    EXPECT_EQ(diagrams()[0]->deviceName(), "<b>Anna</b>");

    state.usbDevices.clear();  // unplugged: the last iPad stays, waiting for the cable
    h().update(state);
    const std::string waiting = english ? "USB · Reconnect USB" : "USB · 请重新连接";
    ASSERT_TRUE(shows(waiting));
    // Looked up again because the update redraws the page; the pointer from before may belong to a
    // label that is gone.
    status = h().label(waiting);
    EXPECT_EQ(status->geometry().right() + 1, 824);
    SpinnerView* spinner = view().waitingSpinner();
    EXPECT_TRUE(spinner->isVisibleTo(&view()));
    // Both positions below are relative to the parent, so comparing them makes sense only when the
    // parents are the same.
    EXPECT_EQ(spinner->parentWidget(), status->parentWidget());
    // As the text is aligned to the right, its left edge moves with its length. The spinner has to
    // follow that edge, 44 points before it, instead of sitting at a fixed x.
    EXPECT_EQ(spinner->geometry().x(), status->geometry().x() - 44);

    click(english ? "Go to app installation" : "前往 App 安装说明");
    EXPECT_EQ(view().page(), Page::store);
  }
}

// --- Settings page ---

TEST_F(FlowPages, SettingsPopUpsSendOnEveryChoiceAlsoTheSameItem) {
  State state;
  state.preferredMode = ConnectionMode::usb;  // not offered: shows the first item
  h().update(state);
  go(Page::settings);
  auto menus = h().visible<PopUpButton>();
  ASSERT_EQ(menus.size(), 2u);
  // Puts the connection menu first and the language menu second, by their place on the page.
  std::sort(menus.begin(), menus.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  PopUpButton* mode = menus[0];
  PopUpButton* language = menus[1];
  EXPECT_EQ(mode->currentIndex(), 0);
  EXPECT_EQ(mode->itemText(0).toStdString(), "Automatic (default)");
  EXPECT_EQ(mode->accessibleName().toStdString(), "Default connection");
  EXPECT_EQ(language->currentIndex(), 0);
  EXPECT_EQ(language->itemText(1).toStdString(), "简体中文");

  // Choosing from the opened list sends, also for the item already chosen.
  auto choose = [](PopUpButton* menu, int index) {
    // Opens the real list and clicks an item in it instead of setting the index. Setting the
    // current index again in code changes nothing, so it could not show that picking the item
    // already chosen still sends an action.
    menu->showPopup();
    QAbstractItemView* list = menu->view();
    ConnectionViewHarness::settle();
    const QPoint at = list->visualRect(list->model()->index(index, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    ConnectionViewHarness::settle();
  };
  // The first choice is the item already shown, yet it must send direct: the stored preference is
  // USB, which the menu doesn't offer, so this is how the user gets from it to the automatic mode.
  choose(mode, 0);
  choose(mode, 1);
  choose(language, 1);
  choose(language, 0);
  const std::vector<Action> expected = {Action::connectionMode(ConnectionMode::direct),
                                        Action::connectionMode(ConnectionMode::lan),
                                        Action::language(AppLanguage::simplifiedChinese),
                                        Action::language(AppLanguage::english)};
  EXPECT_EQ(actions(), expected);
  EXPECT_EQ(view().page(), Page::settings);
}

// A wheel turned over a closed pop-up scrolls the page on; it never picks an
// item (which would, say, switch the window's language).
TEST_F(FlowPages, SettingsPopUpsLetTheWheelScrollThePage) {
  go(Page::settings);
  // Makes the content taller than the window so there is something to scroll. If the page fitted,
  // the scroll bar could not move and the check below would fail for the wrong reason.
  view().setContentHeight(1500);
  ConnectionViewHarness::settle();
  QScrollBar* scroller = view().scrollArea()->verticalScrollBar();
  auto menus = h().visible<PopUpButton>();
  ASSERT_EQ(menus.size(), 2u);
  // Updated after each menu, so the second turn of the wheel has to move the page further than the
  // first one did.
  int scrolled = scroller->value();
  for (PopUpButton* menu : menus) {
    h().wheelOver(menu);
    EXPECT_EQ(menu->currentIndex(), 0) << menu->accessibleName().toStdString();
    EXPECT_GT(scroller->value(), scrolled) << menu->accessibleName().toStdString();
    scrolled = scroller->value();
  }
  EXPECT_TRUE(actions().empty());
}

TEST_F(FlowPages, SettingsSwitchesSendTheirNewValue) {
  // The two switches start in opposite positions, so one click turns a switch off and the other
  // turns one on. The actions must carry the value after the click: false for the menu bar, true
  // for updates.
  State state;
  state.showMenuBar = true;
  state.autoUpdates = false;
  h().update(state);
  go(Page::settings);
  auto switches = h().visible<SwitchControl>();
  ASSERT_EQ(switches.size(), 2u);
  std::sort(switches.begin(), switches.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  EXPECT_TRUE(switches[0]->isChecked());
  EXPECT_FALSE(switches[1]->isChecked());
  h().click(switches[0]);
  h().click(switches[1]);
  const std::vector<Action> expected = {Action::menuBar(false), Action::autoUpdates(true)};
  EXPECT_EQ(actions(), expected);
}

TEST_F(FlowPages, SettingsRowsAndCloseButtons) {
  struct Row {
    std::string title;
    // Empty for rows that only navigate; the test then insists that no action was sent at all.
    std::optional<Action> sends;
    Page target;
  };
  const Row rows[] = {
      {"Remembered devices…", std::nullopt, Page::devices},
      {"Screen recording", Action::permission(), Page::settings},
      {"Check for updates…", Action::checkUpdates(), Page::settings},
      {"Setup help", std::nullopt, Page::version},
      {"Close settings", std::nullopt, Page::pairing},
      {"Done", std::nullopt, Page::pairing},
  };
  for (const Row& row : rows) {
    make();
    // Settings return to the page they were opened from, so the start is pairing and not the home
    // page a new window shows. Otherwise the two closing rows could not tell a real return from a
    // jump to the default page.
    go(Page::pairing);
    view().showSettings();
    ConnectionViewHarness::settle();
    click(row.title);
    EXPECT_EQ(view().page(), row.target) << row.title;
    if (row.sends) {
      ASSERT_EQ(actions().size(), 1u) << row.title;
      EXPECT_EQ(actions()[0], *row.sends);
    } else {
      EXPECT_TRUE(actions().empty()) << row.title;
    }
  }
}

TEST_F(FlowPages, SettingsTextsInBothLanguages) {
  struct Row {
    AppLanguage language;
    bool granted;
    std::string languageLabel, firstLanguage, value;
    // This computer has no direct link, and its tray sits on the desktop's panel.
    std::string firstConnection, tray;
  };
  const Row rows[] = {
      {AppLanguage::english, false, "Language / 语言", "English (default)", "Off", "Automatic (default)",
       "Show in the panel's tray"},
      {AppLanguage::english, true, "Language / 语言", "English (default)", "On", "Automatic (default)",
       "Show in the panel's tray"},
      {AppLanguage::simplifiedChinese, false, "语言 / Language", "English（默认）", "未开启", "自动（默认）",
       "在面板托盘中显示"},
  };
  for (const Row& row : rows) {
    make(row.language);
    State state;
    state.permissionGranted = row.granted;
    h().update(state);
    go(Page::settings);
    EXPECT_TRUE(shows(row.languageLabel));
    EXPECT_TRUE(shows(row.value));
    auto menus = h().visible<PopUpButton>();
    ASSERT_EQ(menus.size(), 2u);
    std::sort(menus.begin(), menus.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    EXPECT_EQ(menus[1]->itemText(0).toStdString(), row.firstLanguage);
    EXPECT_EQ(menus[1]->currentIndex(), row.language == AppLanguage::english ? 0 : 1);
    EXPECT_EQ(menus[0]->itemText(0).toStdString(), row.firstConnection);
    EXPECT_TRUE(shows(row.tray)) << row.tray;
  }
  // These checks use the window left by the last row, so that row has to stay a Chinese one.
  EXPECT_TRUE(shows("偏好设置"));
  EXPECT_TRUE(shows("管理"));
  button("已记住的设备…");
}

// The Screen Recording row is read as its title with On or Off as its value.
TEST_F(FlowPages, ScreenRecordingRowTellsItsStateAsItsValue) {
  // Both passes use the same window, so the second one also shows that the value follows a changed
  // permission while settings is already open.
  for (bool granted : {false, true}) {
    State state;
    state.permissionGranted = granted;
    h().update(state);
    go(Page::settings);
    ConnectionButton* row = button("Screen recording");
    ASSERT_NE(row, nullptr);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(row);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role(), QAccessible::Button);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Screen recording"));
    EXPECT_EQ(element->text(QAccessible::Value), granted ? QStringLiteral("On") : QStringLiteral("Off"));
    // An empty description keeps screen readers from announcing the state a second time after the
    // value.
    EXPECT_EQ(element->text(QAccessible::Description), QString());
  }
}

// Judges the colour by the darkest grey within the label's frame, on a scale from 0 for black to
// 255 for white. Edges of letters are blended with the background, so the darkest pixel comes
// closest to the text's true colour.
TEST_F(FlowPages, SettingsValueInsideTheRowIsDrawnInTheSecondaryColour) {
  go(Page::settings);
  ConnectionLabel* value = h().label("Off");
  ASSERT_NE(value, nullptr);
  const QImage picture = h().grab();
  const QRect area = h().frameInView(value);
  int darkest = 255;
  // QRect's bottom() and right() name the last row and column inside the rectangle, so the loops
  // include them.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) darkest = std::min(darkest, qGray(picture.pixel(x, y)));
  }
  EXPECT_LT(darkest, 200) << "the text is drawn";
  EXPECT_GT(darkest, 80) << "in the secondary colour, not the button's text colour";
}

// --- Devices page ---

TEST_F(FlowPages, DevicesEmptyCardsAndCounts) {
  go(Page::devices);
  EXPECT_TRUE(shows("Remembered: 0 · Limit: 3"));
  EXPECT_TRUE(shows("No remembered or blocked devices."));
  EXPECT_TRUE(shows("No declined requests."));
  // The label's parent is the card, whose geometry is relative to the content. The two cards are
  // stacked: the first ends at 150 + 150 = 300, and an 18-point gap puts the second at 318. Both
  // are centred in 920 points, as 185 + 550 / 2 = 460.
  const QRect devicesCard = h().label("Remembered: 0 · Limit: 3")->parentWidget()->geometry();
  EXPECT_EQ(devicesCard, QRect(185, 150, 550, 150));
  const QRect declinedCard = h().label("Declined requests")->parentWidget()->geometry();
  EXPECT_EQ(declinedCard, QRect(185, 318, 550, 96));
  EXPECT_EQ(h().label("No declined requests.")->geometry().y(), 46);
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::settings);
}

// After id and name, the flags are online, blocked and auto-reconnect. Anna is online with
// auto-reconnect, Ben has none of the three, Cleo has auto-reconnect only and Dan is blocked. Each
// combination decides which buttons a row gets, which the counts below verify.
TEST_F(FlowPages, DevicesRowsSendTheirActions) {
  State state;
  state.rememberedDevices = {
      {"a", "<b>Anna</b>", true, false, true},
      {"b", "Ben", false, false, false},
      {"c", "Cleo", false, false, true},
      {"d", "Dan", false, true, false},
  };
  // A fixed moment keeps the test independent of the clock. The expected text comes from
  // declinedText() for the same moment, so the check doesn't depend on the machine's time zone.
  const auto declinedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  state.declinedDevices = {{"Eve", declinedAt}};
  h().update(state);
  go(Page::devices);
  EXPECT_TRUE(shows("Remembered: 3 · Limit: 3")) << "blocked devices use no slot";
  EXPECT_EQ(h().label("Remembered: 3 · Limit: 3")->parentWidget()->geometry().height(), 352);
  EXPECT_TRUE(shows("<b>Anna</b>"));
  EXPECT_TRUE(shows("Connected"));
  EXPECT_TRUE(shows("Blocked"));
  EXPECT_EQ(h().label("Blocked")->color(), WindowColor::systemOrange());
  EXPECT_TRUE(shows(declinedText(declinedAt)));
  EXPECT_EQ(h().label(declinedText(declinedAt))->geometry(), QRect(264, 46, 260, 22));

  // Limits the search to the card that holds Anna's label. The other rows are in the same card, so
  // their buttons are found as well.
  auto buttons = h().visible<ConnectionButton>(h().label("<b>Anna</b>")->parentWidget());
  // Collects the buttons with one title from top to bottom, so an index counts the rows that have
  // such a button, not the devices. For "Remove", 0 is Anna and 1 is Ben; for "Unblock", 0 is Dan,
  // the only blocked one.
  auto titled = [&](const std::string& title) {
    std::vector<ConnectionButton*> found;
    for (auto* b : buttons) {
      if (b->title() == title) found.push_back(b);
    }
    std::sort(found.begin(), found.end(), [](auto* l, auto* r) { return l->y() < r->y(); });
    return found;
  };
  auto remove = titled("Remove");
  ASSERT_EQ(remove.size(), 3u);
  EXPECT_FALSE(remove[0]->isEnabled()) << "an online iPad cannot be removed";
  EXPECT_EQ(remove[0]->toolTip().toStdString(), "Disconnect this iPad first.");
  EXPECT_TRUE(remove[1]->isEnabled());
  ASSERT_EQ(titled("Block").size(), 3u);
  ASSERT_EQ(titled("Unblock").size(), 1u);
  ASSERT_EQ(titled("Turn off auto-reconnect").size(), 2u);
  ASSERT_EQ(titled("Turn on auto-reconnect").size(), 1u);

  h().click(remove[0]);  // disabled: nothing
  h().click(titled("Turn off auto-reconnect")[0]);
  h().click(titled("Block")[0]);
  h().click(titled("Turn on auto-reconnect")[0]);
  h().click(remove[1]);
  h().click(titled("Unblock")[0]);
  // Six clicks but five actions, as the one on Anna's disabled button sends nothing. The clicks
  // are only recorded and the state is not updated, so the rows stay as they were and the buttons
  // collected above remain usable.
  const std::vector<Action> expected = {Action::setAutoReconnect("a", false), Action::blockDevice("a"),
                                        Action::setAutoReconnect("b", true), Action::forgetDevice("b"),
                                        Action::unblockDevice("d")};
  EXPECT_EQ(actions(), expected);
}

TEST_F(FlowPages, DevicesPageInChinese) {
  make(AppLanguage::simplifiedChinese);
  State state;
  state.rememberedDevices = {{"a", "Anna", false, false, false}};
  h().update(state);
  go(Page::devices);
  EXPECT_TRUE(shows("已记住的设备"));
  EXPECT_TRUE(shows("这台电脑的配对名额为 3 台。清理后空出名额；禁止会立即断开并不再允许它连接。"));
  EXPECT_TRUE(shows("已记住 1 台 · 名额 3 台"));
  EXPECT_TRUE(shows("离线"));
  button("开启自动重连");
  button("禁止");
  button("清理");
}

// --- Frames ---

TEST_F(FlowPages, KeyWidgetsSitAtTheirFramesInTheContent) {
  qtTestApplication();  // some frames follow their text's width
  // One widget to measure: the state that brings its page into the right form, the page, the text
  // to find it by and its expected frame.
  struct Row {
    const char* name;
    std::function<void(State&)> state;
    Page page;
    std::string text;  // a button's title or a label's text
    QRect frame;       // in the content, or in the panel for `inPanel`
    bool inPanel = false;
  };
  auto none = [](State&) {};
  auto withRequest = [](State& s) { s.connectionRequest = request("r", "Anna"); };
  auto withDevice = [](State& s) { s.devices = {device("a", "Anna")}; };
  // Fixed frames can be checked by their middle: the home button's 315 + 290 / 2 and the allow
  // button's 310 + 300 / 2 both give 460, half the content's width. The back link is the
  // exception: its width is the measured text plus 10, so it is computed with the same font
  // instead of written as a number.
  const Row rows[] = {
      {"home main", none, Page::home, "Set up your iPad", {315, 450, 290, 44}},
      {"home second", none, Page::home, "Already set up? Connect", {300, 503, 320, 30}},
      {"home safari", none, Page::home, "Show QR code", {656, 18, 156, 28}, true},
      {"setup version", none, Page::setup, "Find your iOS version", {34, 506, 240, 26}},
      {"setup guide", none, Page::setup, "Installation guide", {20, 303, 184, 36}, true},
      {"store steps", none, Page::store, "Already installed? View connection steps", {300, 539, 320, 38}},
      {"store guide", none, Page::store, "Open setup guide", {330, 458, 260, 32}},
      {"ready main", withDevice, Page::store, "View connected iPad", {317, 414, 286, 46}},
      {"ready another", withDevice, Page::store, "Set up another iPad", {303, 639, 220, 24}},
      {"approval allow", withRequest, Page::verification, "Allow connection", {310, 514, 300, 46}},
      {"approval decline", withRequest, Page::verification, "Decline", {370, 569, 180, 28}},
      {"approval status", withRequest, Page::verification, "Awaiting approval", {597, 18, 229, 22}, true},
      {"legacy safari", none, Page::legacy, "Open Safari setup", {34, 126, 210, 38}},
      {"legacy guide", none, Page::legacy, "Older iPad guide", {264, 126, 210, 38}},
      {"version store", none, Page::version, "View iPad app setup", {26, 240, 240, 36}, true},
      {"settings done", none, Page::settings, "Done", {724, 513, 104, 34}, true},
      {"settings row", none, Page::settings, "Remembered devices…", {20, 60, 300, 56}, true},
      {"back link", none, Page::setup, "‹ Back", {34, 9, WindowFont{12, FontWeight::regular}.widthOf(std::string("‹ Back")) + 10, 24}},
  };
  for (const Row& row : rows) {
    make();
    State state;
    row.state(state);
    h().update(state);
    // A request has already brought up the approval page during the update, and a new window
    // starts at home, so those rows need no navigation. The rows with a device are on the
    // connected page by now and do.
    if (view().page() != row.page) go(row.page);
    // Buttons are tried first and labels second, through the harness directly: button() of the
    // fixture would report a failure for a row such as the approval status, which is a label.
    QWidget* widget = h().button(row.text);
    if (!widget) widget = h().label(row.text);
    ASSERT_NE(widget, nullptr) << row.name;
    // Inside a panel the geometry is already relative to the parent. Otherwise the frame is taken
    // in the view and moved by the content's origin, which also works for widgets nested deeper in
    // the content.
    const QRect frame = row.inPanel ? widget->geometry() : h().frameInView(widget).translated(-contentOrigin());
    EXPECT_EQ(frame, row.frame) << row.name;
  }
}

}  // namespace
}  // namespace mirava::test
