// The onboarding, approval, older-iPad, settings and devices pages rendered
// offscreen in the real window: their texts in both languages, their frames
// and enabled states, and what each button, pop-up and switch sends or where
// it leads, with real clicks.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QSignalSpy>
#include <algorithm>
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

Request request(std::string id, std::string name, bool remembers = true) {
  Request r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.mode = ConnectionMode::lan;
  r.model = "iPad Pro";
  r.system = "iPadOS 17.2";
  r.remembersApproval = remembers;
  return r;
}

Image qrImage() {
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = 21;
  bitmap->height = 21;
  bitmap->argb.resize(21 * 21);
  for (std::size_t i = 0; i < bitmap->argb.size(); ++i) bitmap->argb[i] = (i * 7 % 3) ? 0xffffffff : 0xff000000;
  return Image(std::move(bitmap));
}

class FlowPages : public ::testing::Test {
 protected:
  // The old window goes first: its defaults scope puts the standard store back.
  void make(AppLanguage language = AppLanguage::english) {
    harness_.reset();
    harness_ = std::make_unique<ConnectionViewHarness>(language);
  }
  ConnectionViewHarness& h() {
    if (!harness_) make();
    return *harness_;
  }
  ConnectionView& view() { return h().view(); }
  void go(Page page) {
    view().navigate(page);
    ConnectionViewHarness::settle();
  }
  ConnectionButton* button(const std::string& text) {
    ConnectionButton* found = h().button(text);
    EXPECT_NE(found, nullptr) << "no single button " << text;
    return found;
  }
  void click(const std::string& text) {
    if (ConnectionButton* found = button(text)) h().click(found);
  }
  bool shows(const std::string& text) { return h().label(text) != nullptr; }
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
  bool showsSymbol(const std::string& name) {
    auto names = symbols();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::vector<Action>& actions() { return h().actions; }
  // The approval page drawn into an emptied content, its widgets shown as a render shows them.
  void drawVerificationDirectly() {
    qDeleteAll(view().content()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    renderVerification(view());
    for (QWidget* widget : view().content()->findChildren<QWidget*>()) widget->show();
    ConnectionViewHarness::settle();
  }

  std::unique_ptr<ConnectionViewHarness> harness_;
};

// --- Home page ---

TEST_F(FlowPages, HomeShowsItsTextsInBothLanguages) {
  struct Texts {
    AppLanguage language;
    std::string title, subtitle, safari, privacy, connect, setUp;
  };
  const Texts table[] = {
      {AppLanguage::english, "Your iPad. More room to work.", "Use your iPad as a second display for your Mac.",
       "Try in Safari", "Video stays between your devices and never goes through a server", "Already set up? Connect",
       "Set up your iPad"},
      {AppLanguage::simplifiedChinese, "你的 iPad，更大的工作空间。", "让 iPad 成为 Mac 的第二块屏幕。", "在 Safari 中体验",
       "画面只在你的设备之间传输，不经过服务器", "已经设置好了？连接", "设置你的 iPad"},
  };
  int englishPrivacyX = 0;
  for (const Texts& t : table) {
    make(t.language);
    EXPECT_EQ(view().page(), Page::home);
    for (const std::string& text : {t.title, t.subtitle, t.safari, t.privacy}) EXPECT_TRUE(shows(text)) << text;
    button(t.connect);
    button(t.setUp);
    EXPECT_TRUE(showsSymbol("safari")) << "the fallback symbol stands for Safari";
    ASSERT_EQ(diagrams().size(), 1u);
    EXPECT_TRUE(diagrams()[0]->hero());
    EXPECT_EQ(h().frameInView(diagrams()[0]).translated(-contentOrigin()), QRect(135, 128, 650, 270));
    const QRect privacy = frameOf(t.privacy).translated(-contentOrigin());
    EXPECT_EQ(privacy.y(), 652);
    // The shield and the text are centred together in the 920-point content.
    EXPECT_NEAR(privacy.x() - 18 + (privacy.width() + 18) / 2.0, 460, 1);
    if (t.language == AppLanguage::english) englishPrivacyX = privacy.x();
    else EXPECT_GT(privacy.x(), englishPrivacyX) << "the shorter Chinese line moves right";
  }
}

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
    go(Page::home);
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
  for (const Row& row : {Row{"Already installed? View connection steps", Page::pairing},
                         Row{"More setup options", Page::setup}, Row{"Setup help", Page::version},
                         Row{"‹ Back", Page::home}}) {
    make();
    go(Page::store);
    click(row.title);
    EXPECT_EQ(view().page(), row.target) << row.title;
  }
}

TEST_F(FlowPages, StoreWhileAddingAnotherIPadOffersTheQRPageAgain) {
  State state;
  state.devices = {device("a", "Anna")};
  h().update(state);
  ASSERT_EQ(view().page(), Page::connected);
  view().setAddingIPad(true);
  view().render();
  // navigate() to store keeps the flag: only home and connected clear it.
  go(Page::store);
  ASSERT_TRUE(view().navigator().addingIPad());
  EXPECT_TRUE(shows("Scan with another iPad"));
  EXPECT_TRUE(shows("Your connected displays keep running. Keep this window open."));
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::connected);
}

TEST_F(FlowPages, StoreReadyTellsTheDisplayModeAndSummarisesTheFirstDevice) {
  State state;
  state.devices = {device("a", "<b>Anna</b>", ConnectionMode::usb)};
  state.displayMode = DisplayMode::extended;
  h().update(state);
  go(Page::store);
  EXPECT_TRUE(shows("Your display is ready."));
  EXPECT_TRUE(shows("<b>Anna</b> is connected. Drag a Mac window over to start using it."));
  EXPECT_TRUE(shows("You can change each iPad's display and quality anytime."));
  EXPECT_TRUE(shows("Connected iPad"));
  EXPECT_TRUE(shows("USB · Connected"));
  EXPECT_EQ(h().label("<b>Anna</b>")->textFormat(), Qt::PlainText);
  ASSERT_EQ(diagrams().size(), 1u);
  DeviceDiagram* diagram = diagrams()[0];
  EXPECT_EQ(diagram->arrangedSide(), DockSide::right);
  EXPECT_EQ(diagram->macName(), "This Mac");
  EXPECT_EQ(diagram->deviceName(), "<b>Anna</b>");
  EXPECT_EQ(diagram->deviceCaption(), "iPad13,16 · iPadOS 17.2");
  EXPECT_EQ(diagram->accessibleName().toStdString(), "<b>Anna</b> · iPad13,16 · iPadOS 17.2");
  button("iPad13,16 · iPadOS 17.2 · View connected device");
  click("View connected iPad");
  EXPECT_EQ(view().page(), Page::connected);

  go(Page::store);
  click("Set up another iPad");
  EXPECT_EQ(view().page(), Page::setup);
}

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
  state.devices.resize(1);
  state.displayMode = DisplayMode::mirrorFallback;
  h().update(state);
  go(Page::store);
  EXPECT_TRUE(shows("正在镜像这台 Mac。"));
  EXPECT_TRUE(shows("Phone 显示的是 Mac 主屏画面。"));
  EXPECT_TRUE(shows("已连接的 iPhone"));
  EXPECT_TRUE(shows("局域网连接 · 已连接"));
}

// --- Approval page ---

TEST_F(FlowPages, ApprovalShowsTheRequestAsPlainText) {
  State state;
  state.connectionRequest = request("r1", "<b>x</b>");
  state.pendingRequestCount = 1;
  h().update(state);
  ASSERT_EQ(view().page(), Page::verification);
  EXPECT_TRUE(shows("Connect your iPad."));
  EXPECT_TRUE(shows("<b>x</b> would like to connect to this Mac."));
  EXPECT_TRUE(shows("<b>x</b> · iPad Pro · iPadOS 17.2"));
  EXPECT_TRUE(shows("Awaiting approval"));
  EXPECT_TRUE(shows("Allow once on this Mac. Next time, your iPad reconnects automatically."));
  for (ConnectionLabel* label : h().visible<ConnectionLabel>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  ASSERT_EQ(diagrams().size(), 1u);
  EXPECT_TRUE(diagrams()[0]->requesting());
  EXPECT_EQ(diagrams()[0]->mode(), ConnectionMode::lan);
  EXPECT_EQ(diagrams()[0]->macName(), "This Mac");
  EXPECT_EQ(diagrams()[0]->deviceName(), "<b>x</b>");
  EXPECT_TRUE(button("Allow connection")->isEnabled());
  EXPECT_TRUE(button("Decline")->isEnabled());
}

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
    EXPECT_EQ(actions().size(), 1u);
    // The same request again stays marked; the next one in line is answerable.
    h().update(state);
    EXPECT_TRUE(shows("Processing…"));
    state.connectionRequest = request("r-43", "Ben");
    h().update(state);
    EXPECT_TRUE(shows("Awaiting approval"));
    EXPECT_TRUE(button("Allow connection")->isEnabled());
  }
}

TEST_F(FlowPages, ApprovalFootnoteFollowsCountAndRemembering) {
  struct Row {
    int count;
    bool remembers;
    AppLanguage language;
    std::string footnote;
  };
  const Row rows[] = {
      {1, true, AppLanguage::english, "Allow once on this Mac. Next time, your iPad reconnects automatically."},
      {1, false, AppLanguage::english, "Approval applies to this connection only."},
      {3, true, AppLanguage::english, "3 iPads are waiting. Approve each one separately."},
      {1, true, AppLanguage::simplifiedChinese, "在 Mac 上允许一次，下次 iPad 会自动连接。"},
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
    drawVerificationDirectly();
    const bool english = language == AppLanguage::english;
    EXPECT_TRUE(shows(english ? "Connection state changed" : "连接状态已更新"));
    EXPECT_TRUE(shows(english ? "Nothing needs your attention right now." : "当前没有需要你确认的连接。"));
    EXPECT_TRUE(showsSymbol("arrow.triangle.2.circlepath"));
    click(english ? "Back to connection" : "返回连接页");
    EXPECT_EQ(view().page(), Page::pairing);
  }
  make();
  drawVerificationDirectly();
  click("‹ Back");
  EXPECT_EQ(view().page(), Page::pairing);
}

}  // namespace
}  // namespace mirava::test
