// The connection window's frame rendered offscreen: the geometry of the bars,
// the notice strip and the page area per page, the header's status texts and
// warnings, the footer per page, the setup-progress strip, the button-action
// table (each button sends exactly its action) and skipping equal states.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <cmath>
#include <ostream>

#include "ConnectionViewHarness.h"
#include "window/AccessibleWidget.h"
#include "window/ConnectionCanvas.h"
#include "window/DirectSignalView.h"
#include "window/ImageView.h"
#include "window/PageRules.h"
#include "window/SpinnerView.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;
using Page = ConnectionView::Page;
using Action = ConnectionView::Action;
using Device = ConnectionView::Device;

// Drives a ConnectionView through its harness and reads back frames, texts, colours, scroll
// positions and the actions the harness recorded. The usual path is to build a State, pass it to
// update(), navigate if the state did not lead to the wanted page, settle, and then look widgets
// up by their text. A render rebuilds labels and buttons, so a pointer found before a changed
// state or a navigation must be looked up again, while the header, footer, notice and scroll area
// are kept by the view. The small builders at the top supply the states, and two tables feed the
// parameterised frame and header tests.
Device device(const std::string& id, ConnectionMode mode = ConnectionMode::direct) {
  Device d;
  d.id = id;
  d.name = "iPad " + id;
  d.mode = mode;
  return d;
}

// The name is the same for each request, so tests tell requests apart by id alone.
ConnectionView::ConnectionRequest request(const std::string& id) {
  ConnectionView::ConnectionRequest r;
  r.id = id;
  r.name = "Guest iPad";
  return r;
}

// Everything shown: permission, a running session and a confirmed picture.
State liveState(int devices) {
  State state;
  state.permissionRequested = true;
  state.permissionGranted = true;
  state.running = true;
  state.displayConfirmed = true;
  // liveState(2) holds d0 and d1, named "iPad d0" and "iPad d1", both in direct mode. liveState(0)
  // still counts as running with a confirmed picture but has no device, which the header reports
  // as not connected.
  for (int i = 0; i < devices; ++i) state.devices.push_back(device("d" + std::to_string(i)));
  return state;
}

// Collects visible labels only. A button's title is not among them, which is why the setup footer
// with just its permission button gives an empty list.
std::vector<std::string> labelTexts(ConnectionViewHarness& harness, QWidget* root) {
  std::vector<std::string> texts;
  for (auto* label : harness.visible<ConnectionLabel>(root)) texts.push_back(label->text().toStdString());
  return texts;
}

// Compares whole texts, so part of a longer label does not count as shown.
bool shows(ConnectionViewHarness& harness, QWidget* root, const std::string& text) {
  auto texts = labelTexts(harness, root);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One row of the frame table. The notice frame is read only when status is set, and of the content
// frame just the size is compared.
struct GeometryCase {
  Page page;
  bool status;
  QRect footer;  // empty when hidden
  QRect notice;
  QRect scroll;
  QRect content;
  bool chromeContent;
};

// GoogleTest prints a parameter through this operator. Without it, a failing row would be named by
// its raw bytes. It has to stay in the namespace of GeometryCase to be found.
std::ostream& operator<<(std::ostream& out, const GeometryCase& c) {
  return out << "page " << static_cast<int>(c.page) << (c.status ? " with status" : "");
}

class ConnectionViewGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ConnectionViewGeometry, BarsStripAndPageAreaTakeTheirFrames) {
  const auto& c = GetParam();
  ConnectionViewHarness harness;
  // A running session with one device is what brings up the connected page. The other rows start
  // from a default State and reach their page by navigation where needed.
  State state = c.page == Page::connected ? liveState(1) : State();
  if (c.status) state.status = "Something to say";
  harness.update(state);
  if (harness.view().page() != c.page) harness.view().navigate(c.page);
  ConnectionViewHarness::settle();
  auto& view = harness.view();
  ASSERT_EQ(view.page(), c.page);
  EXPECT_EQ(view.size(), QSize(920, 720));
  EXPECT_EQ(view.header()->geometry(), QRect(0, 0, 920, 48));
  EXPECT_EQ(view.footer()->isVisibleTo(&view), !c.footer.isEmpty());
  if (!c.footer.isEmpty()) {
    EXPECT_EQ(view.footer()->geometry(), c.footer);
  }
  EXPECT_EQ(view.notice()->isVisibleTo(&view), c.status);
  if (c.status) {
    EXPECT_EQ(view.notice()->geometry(), c.notice);
  }
  EXPECT_EQ(view.scrollArea()->geometry(), c.scroll);
  // Only the size is compared, because the position of the content inside the viewport changes
  // with scrolling.
  EXPECT_EQ(view.content()->geometry().size(), c.content.size());
  EXPECT_EQ(view.content()->fill(), c.chromeContent ? ConnectionCanvas::chrome() : ConnectionCanvas::background());
  EXPECT_EQ(view.header()->fill(), ConnectionCanvas::chrome());
  if (c.status) {
    ASSERT_TRUE(shows(harness, view.notice(), "Something to say"));
    // The banner sits in the 56-high strip with 6 above and below it (6 + 44 + 6) and 34 at either
    // side (34 + 852 + 34 = 920). The text inside keeps 14 at either side (14 + 824 + 14 = 852).
    auto* banner = harness.visible<ConnectionCanvas>(view.notice()).front();
    EXPECT_EQ(banner->geometry(), QRect(34, 6, 852, 44));
    EXPECT_TRUE(banner->rounded());
    EXPECT_EQ(harness.label("Something to say")->geometry(), QRect(14, 7, 824, 32));
  }
}

// The heights add up to the window's 720. Home has 720 - 48 = 672 below the header, and a notice
// takes 56 of that, leaving 616 from y = 104. Setup also loses its 76-high footer: 672 - 56 - 76 =
// 540. The content height leaves the notice out of the sum (672 and 596), so a notice makes the
// page 56 taller than its viewport and lets it scroll.
INSTANTIATE_TEST_SUITE_P(
    Pages, ConnectionViewGeometry,
    ::testing::Values(
        GeometryCase{Page::home, false, {}, {}, {0, 48, 920, 672}, {0, 0, 920, 672}, false},
        GeometryCase{Page::home, true, {}, {0, 48, 920, 56}, {0, 104, 920, 616}, {0, 0, 920, 672}, false},
        GeometryCase{Page::connected, false, {0, 688, 920, 32}, {}, {0, 48, 920, 640}, {0, 0, 920, 640}, false},
        GeometryCase{Page::pairing, false, {0, 644, 920, 76}, {}, {0, 48, 920, 596}, {0, 0, 920, 596}, true},
        GeometryCase{Page::setup, true, {0, 644, 920, 76}, {0, 48, 920, 56}, {0, 104, 920, 540}, {0, 0, 920, 596},
                     false},
        GeometryCase{Page::settings, false, {}, {}, {0, 48, 920, 672}, {0, 0, 920, 672}, false}));

// One header situation with its text in both languages. When requestButton is set the button takes
// the place of the status text, and the two strings are not read.
struct HeaderCase {
  const char* what;
  State state;
  Page page;
  std::string english;
  std::string chinese;
  bool requestButton;
  bool greenDot;
};

class ConnectionViewHeader : public ::testing::TestWithParam<HeaderCase> {};

// Rows are made by copying a live state and changing one thing, so each shows which field decides
// the text and the dot. The text before the state becomes the test's name and must stay unique
// once its punctuation is replaced.
std::vector<HeaderCase> headerCases() {
  std::vector<HeaderCase> cases;
  cases.push_back({"nothing", liveState(0), Page::home, "Not connected", "未连接", false, false});
  // A device alone is not enough for "Connected": until the picture is confirmed the text speaks
  // of preparing and the dot stays grey.
  State preparing = liveState(1);
  preparing.displayConfirmed = false;
  cases.push_back({"preparing", preparing, Page::connected, "Preparing display", "正在准备画面", false, false});
  cases.push_back({"connected", liveState(1), Page::connected, "Connected", "已连接", false, true});
  // busy outweighs a confirmed picture, so the same device that counts as connected in the row
  // before goes back to preparing.
  State busy = liveState(1);
  busy.busy = true;
  cases.push_back({"busy", busy, Page::connected, "Preparing display", "正在准备画面", false, false});
  // A confirmed browser visit counts as a connection although the device list is empty.
  State browser = liveState(0);
  browser.browserVisit = 3;
  browser.browserConfirmed = true;
  cases.push_back({"browser", browser, Page::browser, "Connected", "已连接", false, true});
  // On the approval page the header counts the connected devices instead of saying "Connected".
  // The rows with one and two devices cover the English singular and plural.
  State oneWithRequest = liveState(1);
  oneWithRequest.connectionRequest = request("r1");
  cases.push_back({"request one", oneWithRequest, Page::verification, "1 iPad connected", "已连接 1 台 iPad", false,
                   true});
  State twoWithRequest = liveState(2);
  twoWithRequest.connectionRequest = request("r1");
  cases.push_back({"request two", twoWithRequest, Page::verification, "2 iPads connected", "已连接 2 台 iPad", false,
                   true});
  // The same state as the row before, seen from another page. There the request button replaces
  // the count, while the dot stays green for the connected devices.
  cases.push_back({"request elsewhere", twoWithRequest, Page::connected, "", "", true, true});
  // With no device there is nothing to count, so a waiting request alone leaves the text at "Not
  // connected" and the dot grey.
  State requestAlone = liveState(0);
  requestAlone.connectionRequest = request("r2");
  cases.push_back({"request, no device", requestAlone, Page::verification, "Not connected", "未连接", false, false});
  return cases;
}

TEST_P(ConnectionViewHeader, StatusTextOrRequestButtonInBothLanguages) {
  const auto& c = GetParam();
  for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    ConnectionViewHarness harness(language);
    harness.update(c.state);
    if (harness.view().page() != c.page) harness.view().navigate(c.page);
    ConnectionViewHarness::settle();
    ASSERT_EQ(harness.view().page(), c.page);
    QWidget* header = harness.view().header();
    auto* productName = harness.label("Mirava", header);
    ASSERT_TRUE(productName);
    EXPECT_EQ(productName->geometry(), QRect(66, 12, 160, 25));
    const std::string expected = language == AppLanguage::english ? c.english : c.chinese;
    auto* requestButton = harness.button(L("Connection request", "连接请求"), header);
    // The request button has a fixed width of 157, while a status text is as wide as its words
    // plus 4. Either one ends at x = 839, and the dot is placed from this width, so the branch
    // below has to update it.
    int width = 157;
    if (c.requestButton) {
      ASSERT_TRUE(requestButton);
      EXPECT_EQ(requestButton->geometry(), QRect(682, 12, 157, 25));
    } else {
      EXPECT_FALSE(requestButton);
      auto* status = harness.label(expected, header);
      ASSERT_TRUE(status) << expected;
      width = WindowFont{12, FontWeight::regular}.widthOf(expected) + 4;
      EXPECT_EQ(status->geometry(), QRect(839 - width, 15, width, 20));
      EXPECT_EQ(status->textAlignment(), TextAlignment::right);
    }
    ConnectionCanvas* dot = nullptr;
    // The dot has no text to look it up by, so it is recognised by its size of 7 by 7. Another
    // visible canvas of that size in the header would be taken for it.
    for (auto* canvas : harness.visible<ConnectionCanvas>(header)) {
      if (canvas->size() == QSize(7, 7)) dot = canvas;
    }
    ASSERT_TRUE(dot);
    // The dot starts 17 left of the text and is 7 wide, which leaves a gap of 10. Beside the
    // request button it stands at 839 - 157 - 17 = 665.
    EXPECT_EQ(dot->geometry().topLeft(), QPoint(839 - width - 17, 21));
    EXPECT_EQ(dot->fill(), c.greenDot ? WindowColor::systemGreen() : WindowColor::secondaryLabel());
  }
}

INSTANTIATE_TEST_SUITE_P(States, ConnectionViewHeader, ::testing::ValuesIn(headerCases()),
                         [](const auto& info) {
                           // GoogleTest accepts letters, digits and underscores in a test name, so
                           // "request, no device" becomes "request__no_device".
                           std::string name = info.param.what;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

TEST(ConnectionView, PermissionWarningNamesItsStateAndSendsPermission) {
  for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    ConnectionViewHarness harness(language);
    State state;
    harness.update(state);
    const std::string neverAsked = L("Authorization required to use Mirava", "必须授权才能使用");
    const std::string asked = L("Screen recording is off · Open Settings", "录屏权限未开启 · 去开启");
    auto* warning = harness.button(neverAsked, harness.view().header());
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->linkColor(), WindowColor::systemRed());
    EXPECT_EQ(warning->symbol(), "exclamationmark.triangle");
    // The 33 beyond the text's own width covers the symbol and the margins. If that share changes,
    // the warning's left edge moves, not its right one.
    const int width = WindowFont{12, FontWeight::regular}.widthOf(neverAsked) + 33;
    const int statusWidth = WindowFont{12, FontWeight::regular}.widthOf(L("Not connected", "未连接")) + 4;
    // Worked from the right: the status text ends at 839, the dot stands 17 before it, and the
    // warning ends 8 before the dot. With a status width of 80 and a warning width of 300 the dot
    // is at 742 and the warning runs from 434 to 734.
    EXPECT_EQ(warning->geometry(), QRect(839 - statusWidth - 17 - width - 8, 11, width, 26));
    harness.click(warning);
    ASSERT_EQ(harness.actions.size(), 1u);
    EXPECT_EQ(harness.actions[0], Action::permission());

    // The wording depends on two flags. Before permission was ever requested the warning asks for
    // authorization, after a request without a grant it points to the settings, and a grant
    // removes it.
    state.permissionRequested = true;
    harness.update(state);
    EXPECT_FALSE(harness.button(neverAsked));
    ASSERT_TRUE(harness.button(asked));
    state.permissionGranted = true;
    harness.update(state);
    EXPECT_FALSE(harness.button(asked));
  }
}

TEST(ConnectionView, SettingsButtonTogglesTheSettingsPage) {
  ConnectionViewHarness harness;
  harness.update(liveState(0));
  auto* gear = harness.button("Settings", harness.view().header());
  ASSERT_TRUE(gear);
  EXPECT_EQ(gear->geometry(), QRect(868, 9, 30, 30));
  EXPECT_EQ(gear->style(), ConnectionButton::Style::icon);
  EXPECT_EQ(gear->symbol(), "gearshape");
  harness.click(gear);
  EXPECT_EQ(harness.view().page(), Page::settings);
  // The first click rendered the window again, so the earlier gear pointer may be gone and the
  // button is looked up anew. The second press returns to the page the settings were opened from.
  harness.click(harness.button("Settings", harness.view().header()));
  EXPECT_EQ(harness.view().page(), Page::home);
  // Switching pages stays inside the view: no action reaches the program for it.
  EXPECT_TRUE(harness.actions.empty());
}

TEST(ConnectionView, ConnectionRequestButtonOpensTheApprovalPage) {
  ConnectionViewHarness harness;
  State state = liveState(1);
  state.connectionRequest = request("r1");
  harness.update(state);
  ASSERT_EQ(harness.view().page(), Page::verification);
  // The arriving request has already opened the approval page, where the header has no request
  // button. Leaving that page is what makes the button appear.
  harness.view().navigate(Page::connected);
  ConnectionViewHarness::settle();
  auto* button = harness.button("Connection request");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->textAlignment(), TextAlignment::right);
  harness.click(button);
  EXPECT_EQ(harness.view().page(), Page::verification);
  EXPECT_FALSE(harness.button("Connection request"));
}

TEST(ConnectionView, AnEqualStateChangesNothing) {
  ConnectionViewHarness harness;
  State state = liveState(1);
  state.status = "Hello";
  harness.update(state);
  // A QPointer turns null when its widget is deleted, so it shows whether the notice was rebuilt.
  // A plain pointer would dangle and prove nothing.
  QPointer<ConnectionLabel> status = harness.label("Hello");
  ASSERT_TRUE(status);
  const auto count = harness.view().actionCount();
  // The notice makes the viewport shorter than the page, so 30 lies inside the scroll range.
  // Without the status text the bar could clamp the value to 0 and the checks below would fail.
  harness.view().scrollArea()->verticalScrollBar()->setValue(30);

  harness.update(state);  // equal: no rebuild
  EXPECT_TRUE(status);
  EXPECT_EQ(harness.view().actionCount(), count);
  EXPECT_EQ(harness.view().scrollArea()->verticalScrollBar()->value(), 30);

  // One changed name deep inside the device list is enough to make the states unequal.
  state.devices.front().name = "Renamed";
  harness.update(state);  // different: rebuilt, scroll position kept
  EXPECT_FALSE(status);
  EXPECT_TRUE(harness.label("Hello"));
  EXPECT_EQ(harness.view().scrollArea()->verticalScrollBar()->value(), 30);
}

TEST(ConnectionView, PairingFooterLinksNavigateAndToggleHelp) {
  ConnectionViewHarness harness;
  State state = liveState(0);
  // The notice is needed for the scroll checks: the viewport is 720 - 48 - 56 - 76 = 540 high and
  // the page 596, which leaves 56 to scroll.
  state.status = "A notice makes the page scroll";
  harness.update(state);
  harness.view().navigate(Page::pairing);
  ConnectionViewHarness::settle();
  QScrollBar* scroller = harness.view().scrollArea()->verticalScrollBar();
  ASSERT_GT(scroller->maximum(), 20);
  scroller->setValue(20);
  QWidget* footer = harness.view().footer();
  auto* help = harness.button("Connection problems?", footer);
  ASSERT_TRUE(help);
  // The two footer links mirror each other: this one ends at 680 + 216 = 896, which is 24 from the
  // right edge, and the Safari link starts 24 from the left.
  EXPECT_EQ(help->geometry(), QRect(680, 23, 216, 30));
  harness.click(help);
  EXPECT_TRUE(harness.view().navigator().helpExpanded());
  EXPECT_EQ(harness.view().page(), Page::pairing);
  EXPECT_EQ(scroller->value(), 20);  // the help toggle keeps the scroll position
  ASSERT_TRUE(harness.button("Hide help", footer));
  harness.click(harness.button("Hide help", footer));
  EXPECT_FALSE(harness.view().navigator().helpExpanded());
  EXPECT_TRUE(harness.actions.empty());

  auto* safari = harness.button("No app? Scan to try Safari ›", footer);
  ASSERT_TRUE(safari);
  EXPECT_EQ(safari->geometry(), QRect(24, 23, 300, 30));
  // This link does two things. It moves to the browser page, remembering pairing as the page to
  // return to, and it sends one action so that the program can start the preview. The help toggle
  // above sends none.
  harness.click(safari);
  EXPECT_EQ(harness.view().page(), Page::browser);
  EXPECT_EQ(scroller->value(), 0);  // navigation scrolls to the top
  EXPECT_EQ(harness.view().navigator().browserReturnPage(), Page::pairing);
  ASSERT_EQ(harness.actions.size(), 1u);
  EXPECT_EQ(harness.actions[0], Action::browserPreview());
}

TEST(ConnectionView, DisplaysFooterSendsItsActions) {
  ConnectionViewHarness harness;
  State state = liveState(1);
  // The permission link is part of this footer only while permission is missing, so the grant is
  // taken away to have both links present.
  state.permissionGranted = false;
  harness.update(state);
  ASSERT_EQ(harness.view().page(), Page::connected);
  QWidget* footer = harness.view().footer();
  EXPECT_TRUE(shows(harness, footer,
                    "Video stays between your devices and never goes through a server · positions saved"));
  auto* allow = harness.button("Allow screen recording", footer);
  auto* displays = harness.button("Open Displays settings", footer);
  ASSERT_TRUE(allow && displays);
  // Wider English titles grow the links leftwards from the footer's right
  // edge; the privacy note ends where they begin.
  EXPECT_EQ(displays->x() + displays->width(), 911);
  // 124 and 117 are the widths the links have when their titles fit. Longer titles may widen them,
  // but they never become narrower than this.
  EXPECT_GE(displays->width(), 124);
  EXPECT_EQ(allow->x() + allow->width(), displays->x());
  EXPECT_GE(allow->width(), 117);
  auto* note = harness.label("Video stays between your devices and never goes through a server · positions saved",
                             footer);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->x() + note->width(), allow->x());
  // The second pointer is still used after the first click, so sending an action must not rebuild
  // the footer. The order of the clicks is also the order expected in the recorded actions.
  harness.click(displays);
  harness.click(allow);
  ASSERT_EQ(harness.actions.size(), 2u);
  EXPECT_EQ(harness.actions[0], Action::openDisplaySettings());
  EXPECT_EQ(harness.actions[1], Action::permission());

  state.permissionGranted = true;
  harness.update(state);
  EXPECT_FALSE(harness.button("Allow screen recording", footer));
}

// The Chinese titles fit the frames as drawn on the Mac, which they keep.
TEST(ConnectionView, DisplaysFooterKeepsItsFramesWhereTitlesFit) {
  ConnectionViewHarness harness(AppLanguage::simplifiedChinese);
  State state = liveState(1);
  state.permissionGranted = false;
  harness.update(state);
  ASSERT_EQ(harness.view().page(), Page::connected);
  QWidget* footer = harness.view().footer();
  auto* allow = harness.button("开启录屏权限", footer);
  auto* displays = harness.button("打开显示器设置", footer);
  auto* note = harness.label("画面只在你的设备之间传输，不经过服务器 · 位置自动记忆", footer);
  // The three frames join without gaps: the note ends at 268 + 402 = 670, where the first link
  // begins, that one ends at 787, and the last ends at 911.
  ASSERT_TRUE(allow && displays && note);
  EXPECT_EQ(allow->geometry(), QRect(670, 3, 117, 26));
  EXPECT_EQ(displays->geometry(), QRect(787, 3, 124, 26));
  EXPECT_EQ(note->geometry(), QRect(268, 6, 402, 20));
  // The extra parentheses keep the macro from reading the comma inside the braces as the start of
  // another argument.
  EXPECT_EQ(note->windowFont(), (WindowFont{11, FontWeight::regular}));
}

TEST(ConnectionView, FooterShowsThePermissionButtonOrTheConnectionLine) {
  for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    ConnectionViewHarness harness(language);
    State state;
    state.preferredMode = ConnectionMode::lan;
    harness.update(state);
    harness.view().navigate(Page::setup);
    ConnectionViewHarness::settle();
    QWidget* footer = harness.view().footer();
    auto* allow = harness.button(L("Allow screen recording", "开启录屏权限"), footer);
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->style(), ConnectionButton::Style::primary);
    EXPECT_EQ(allow->geometry(), QRect(684, 20, 212, 36));
    EXPECT_TRUE(allow->toolTip().contains(QString::fromStdString(L("never leaves your devices", "画面不会离开你的设备"))));
    // The button and the connection line exclude each other: while permission is missing no label
    // is shown here, and after the grant the button is gone.
    EXPECT_TRUE(labelTexts(harness, footer).empty());
    harness.click(allow);
    ASSERT_EQ(harness.actions.size(), 1u);
    EXPECT_EQ(harness.actions[0], Action::permission());

    // Where KDE Plasma refuses capture, the same texts say why and name the entry.
    state.permissionEntry = "mirava.desktop";
    harness.update(state);
    // Each update with a changed state rebuilds the footer, so the button is fetched again before
    // its texts are read.
    allow = harness.button(L("Allow screen recording", "开启录屏权限"), footer);
    ASSERT_TRUE(allow);
    EXPECT_TRUE(allow->toolTip().contains("mirava.desktop"));
    EXPECT_TRUE(allow->accessibleDescription().contains("mirava.desktop"));
    EXPECT_TRUE(allow->toolTip().contains(QString::fromStdString(L("KDE Plasma", "KDE Plasma"))));
    EXPECT_FALSE(allow->toolTip().contains("macOS"));
    state.permissionEntry.clear();
    // Where the desktop offers no capture at all, the button says why instead,
    // and the header no longer offers to ask again.
    state.limitation = "This desktop lets no other program capture the screen";
    harness.update(state);
    allow = harness.button(L("Allow screen recording", "开启录屏权限"), footer);
    ASSERT_TRUE(allow);
    // The tooltip may wrap the reason in further words, whereas the text for assistive technology
    // has to be the reason itself and nothing more.
    EXPECT_TRUE(allow->toolTip().contains(QString::fromStdString(state.limitation)));
    EXPECT_EQ(allow->accessibleDescription().toStdString(), state.limitation);
    EXPECT_TRUE(harness.button(L("This desktop's screen cannot be captured", "无法捕获此桌面的屏幕"), harness.view().header()));
    EXPECT_FALSE(harness.button(L("Authorization required to use Mirava", "必须授权才能使用"), harness.view().header()));
    // Cleared before the grant, so that the last step tests the effect of permission alone.
    state.limitation.clear();

    state.permissionGranted = true;
    harness.update(state);
    EXPECT_FALSE(harness.button(L("Allow screen recording", "开启录屏权限"), footer));
    const std::string line = L("Local network · Waiting for connection", "局域网连接 · 等待连接");
    auto* label = harness.label(line, footer);
    ASSERT_TRUE(label);
    // The line is as wide as its text plus 4, up to 267, and ends at 896. At a width of 250 it
    // starts at 646, and the 17-wide symbol runs from 622 to 639, 7 before the text.
    const int width = std::min(267, WindowFont{12, FontWeight::regular}.widthOf(line) + 4);
    EXPECT_EQ(label->geometry(), QRect(896 - width, 28, width, 20));
    EXPECT_EQ(label->color(), WindowColor::secondaryLabel());
    auto symbols = harness.visible<ImageView>(footer);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]->symbol(), "wifi");
    EXPECT_EQ(symbols[0]->geometry(), QRect(872 - width, 29, 17, 17));
  }
}

TEST(ConnectionView, ConnectionLineFollowsTheModeAndTheBrowser) {
  ConnectionViewHarness harness;
  State state = liveState(0);
  state.preferredMode = ConnectionMode::direct;
  harness.update(state);
  harness.view().navigate(Page::setup);
  ConnectionViewHarness::settle();
  QWidget* footer = harness.view().footer();
  EXPECT_TRUE(harness.label("Direct · Waiting for connection", footer));
  // Direct mode draws its signal in a view of its own, while the other modes tested here use an
  // ImageView with a named symbol.
  EXPECT_EQ(harness.visible<DirectSignalView>(footer).size(), 1u);

  // The legacy page speaks of USB although the preferred mode is still direct: here the page
  // decides the line, not the setting.
  harness.view().navigate(Page::legacy);
  ConnectionViewHarness::settle();
  EXPECT_TRUE(harness.label("USB · Waiting for connection", footer));
  ASSERT_EQ(harness.visible<ImageView>(footer).size(), 1u);
  EXPECT_EQ(harness.visible<ImageView>(footer)[0]->symbol(), "cable.connector");
  // Returns to home first, because the update below is expected to open the browser page by
  // itself.
  harness.view().navigate(Page::home);

  state.browserVisit = 1;
  state.browserConfirmed = true;
  state.browserScreen = "Built-in Display";
  harness.update(state);
  ASSERT_EQ(harness.view().page(), Page::browser);
  auto* line = harness.label("Safari · Connected", footer);
  ASSERT_TRUE(line);
  // Green marks a confirmed connection. The waiting line of the other pages uses the secondary
  // label colour.
  EXPECT_EQ(line->color(), WindowColor::systemGreen());
  EXPECT_TRUE(harness.label("Display content", footer));
  EXPECT_TRUE(harness.label("Mirroring · Built-in Display", footer));
  EXPECT_EQ(harness.visible<ImageView>(footer)[0]->symbol(), "wifi");
}

// The setup-progress strip of the page shown, null when there is none.
QWidget* setupStrip(ConnectionViewHarness& harness) {
  // Takes the first visible group of the page, so a page that put another such group ahead of the
  // strip would hand back the wrong widget.
  auto strips = harness.visible<AccessibleGroup>(harness.view().content());
  return strips.empty() ? nullptr : strips.front();
}

TEST(ConnectionView, SetupProgressStripShowsTheStep) {
  ConnectionViewHarness harness(AppLanguage::english);
  harness.update(liveState(0));
  harness.view().navigate(Page::pairing);
  ConnectionViewHarness::settle();
  QWidget* group = setupStrip(harness);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->geometry(), QRect(250, 4, 440, 34));
  // Assistive technology reads a group named by the step, valued by what is done.
  QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(group);
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->role(), QAccessible::Grouping);
  EXPECT_EQ(strip->text(QAccessible::Name), QStringLiteral("Setup progress: step 2 of 3"));
  // The current step does not count as completed, so being at step 2 means 1 of 3 is done.
  EXPECT_EQ(strip->text(QAccessible::Value), QStringLiteral("1 of 3 completed"));
  EXPECT_EQ(strip->text(QAccessible::Description), QString());
  EXPECT_EQ(strip->childCount(), 8);  // three digits, three titles, two separators
  std::vector<ConnectionCanvas*> circles = harness.visible<ConnectionCanvas>(group);
  ASSERT_EQ(circles.size(), 3u);
  // The circles stand 148 apart, at 16, 164 and 312. A title begins 35 after the left edge of its
  // circle, which puts "Connect" at 16 + 148 + 35 = 199.
  EXPECT_EQ(circles[0]->geometry(), QRect(16, 5, 24, 24));
  EXPECT_EQ(circles[2]->geometry(), QRect(312, 5, 24, 24));
  // A finished step and the current one share the same blue. What tells them apart is the mark
  // inside: a tick for the finished step, its number for the current one.
  EXPECT_EQ(circles[0]->fill(), WindowColor::systemBlue());
  EXPECT_EQ(circles[1]->fill(), WindowColor::systemBlue());
  // The page is tinted: a step not started is a circle of the plain colour.
  EXPECT_EQ(circles[2]->fill(), ConnectionCanvas::background());
  EXPECT_TRUE(harness.label("✓", circles[0]));
  EXPECT_TRUE(harness.label("2", circles[1]));
  EXPECT_TRUE(harness.label("3", circles[2]));
  auto* connect = harness.label("Connect", group);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->geometry(), QRect(16 + 148 + 35, 7, 83, 21));
  // The step's condition is added to the spoken name because colour, weight and tick say nothing
  // to someone who listens to the page.
  EXPECT_EQ(connect->accessibleName(), QStringLiteral("Connect, current step"));
  EXPECT_EQ(connect->windowFont().weight, FontWeight::semibold);
  EXPECT_EQ(harness.label("Install", group)->accessibleName(), QStringLiteral("Install, completed"));
  EXPECT_EQ(harness.label("Arrange", group)->color(), WindowColor::secondaryLabel());

  harness.view().navigate(Page::home);
  ConnectionViewHarness::settle();
  EXPECT_FALSE(setupStrip(harness));
}

TEST(ConnectionView, SetupProgressReadsInChineseToo) {
  ConnectionViewHarness harness(AppLanguage::simplifiedChinese);
  // With permission given and a device connected there is nothing left to do, so the strip stands
  // at step 3 and counts three steps as done. On the last step the completed count can therefore
  // equal the step number, unlike at step 2.
  harness.update(liveState(1));
  harness.view().navigate(Page::setup);
  ConnectionViewHarness::settle();
  ASSERT_TRUE(setupStrip(harness));
  QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(setupStrip(harness));
  EXPECT_EQ(strip->text(QAccessible::Name), QStringLiteral("设置进度：第 3 步，共 3 步"));
  EXPECT_EQ(strip->text(QAccessible::Value), QStringLiteral("已完成 3 步"));
}

// The icon beside the product name says nothing the name does not.
TEST(ConnectionView, HeaderIconIsHiddenFromAssistiveTechnology) {
  ConnectionViewHarness harness;
  QWidget* header = harness.view().header();
  ImageView* icon = nullptr;
  for (auto* image : harness.visible<ImageView>(header)) {
    // The icon is picked by its symbol name, since the header may hold other images as well.
    if (image->symbol() == "TitlebarIconTemplate") icon = image;
  }
  ASSERT_TRUE(icon);
  QAccessibleInterface* iconElement = QAccessible::queryAccessibleInterface(icon);
  ASSERT_TRUE(iconElement);
  // The icon still has an accessible element, but one marked invisible and without a name, so a
  // screen reader does not read the product name twice.
  EXPECT_TRUE(iconElement->state().invisible);
  EXPECT_EQ(iconElement->text(QAccessible::Name), QString());

  QAccessibleInterface* name = QAccessible::queryAccessibleInterface(harness.label("Mirava", header));
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->state().invisible);
  // Other images keep their place.
  harness.update(liveState(1));
  harness.view().navigate(Page::connected);
  ConnectionViewHarness::settle();
  auto footerImages = harness.visible<ImageView>(harness.view().footer());
  ASSERT_FALSE(footerImages.empty());
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(footerImages[0])->state().invisible);
}

TEST(ConnectionView, ButtonTableRunsEachClosureOnceAndIgnoresUnknownTags) {
  ConnectionViewHarness harness;
  harness.update(liveState(0));
  auto& view = harness.view();
  // Made outside a render, so shown by hand.
  view.back(Page::settings)->show();
  // Added after the back button on purpose: the tag check below relies on this being the last
  // entry in the action table.
  view.addButton(view.content(), "Copy", QRect(100, 200, 120, 30), ConnectionButton::Style::normal,
                 TextAlignment::center, {13, FontWeight::regular}, view.sending(Action::copyURL()))
      ->show();
  ConnectionViewHarness::settle();
  auto* copy = harness.button("Copy");
  ASSERT_TRUE(copy);
  const int tag = copy->property("actionTag").toInt();
  // A button's tag is its closure's index in the table, so the newest button has the count minus
  // one: with 12 entries its tag is 11.
  EXPECT_EQ(tag, static_cast<int>(view.actionCount()) - 1);
  harness.click(copy);
  ASSERT_EQ(harness.actions.size(), 1u);
  EXPECT_EQ(harness.actions[0], Action::copyURL());
  // One tag beyond the end and one below zero. Both have to be ignored without running a closure,
  // so the recorded count stays at one.
  view.performAction(9999);
  view.performAction(-1);
  EXPECT_EQ(harness.actions.size(), 1u);

  auto* back = harness.button("‹ Back");
  ASSERT_TRUE(back);
  // As wide as its title and margins, at its place.
  EXPECT_EQ(back->geometry(), QRect(34, 9, WindowFont{12, FontWeight::regular}.widthOf(std::string("‹ Back")) + 10, 24));
  harness.click(back);
  EXPECT_EQ(view.page(), Page::settings);
  EXPECT_FALSE(harness.button("Copy"));  // a render empties the page and the table
}

TEST(ConnectionView, ClosuresOutliveTheViewHarmlessly) {
  // The closures and the counter are declared outside the block so that they outlive the view,
  // which is destroyed with the harness at the closing brace.
  std::function<void()> sendLater;
  std::function<void()> goLater;
  int sent = 0;
  {
    ConnectionViewHarness harness;
    harness.view().onAction = [&sent](const Action&) { ++sent; };
    sendLater = harness.view().sending(Action::checkUpdates());
    goLater = harness.view().navigating(Page::settings);
    // Called once while the view is alive, to prove that the closure works at all. Otherwise its
    // later silence would mean nothing.
    sendLater();
    EXPECT_EQ(sent, 1);
  }
  // The view no longer exists here, so both closures have to notice that and do nothing. One that
  // used the view unchecked would touch freed memory.
  sendLater();
  goLater();
  EXPECT_EQ(sent, 1);
}

TEST(ConnectionView, WithoutOnActionButtonsSendNothing) {
  ConnectionViewHarness harness;
  harness.view().onAction = nullptr;
  harness.update(State());
  // Calling an empty std::function throws, so this click passes only if the callback is checked
  // before it is used.
  harness.click(harness.button("Authorization required to use Mirava"));
  EXPECT_TRUE(harness.actions.empty());
}

TEST(ConnectionView, ShowSettingsAndShowConnectionRequestNavigate) {
  ConnectionViewHarness harness;
  State state = liveState(1);
  harness.update(state);
  ASSERT_EQ(harness.view().page(), Page::connected);
  harness.view().showSettings();
  EXPECT_EQ(harness.view().page(), Page::settings);
  // An id that matches no waiting request leaves the page as it is.
  harness.view().showConnectionRequest("missing");
  EXPECT_EQ(harness.view().page(), Page::settings);
  state.connectionRequest = request("r7");
  harness.update(state);
  EXPECT_EQ(harness.view().page(), Page::settings);  // deferred inside the settings group
  // The request that was held back while the settings were open is opened on demand, because the
  // id now matches the one in the state.
  harness.view().showConnectionRequest("r7");
  EXPECT_EQ(harness.view().page(), Page::verification);
}

TEST(ConnectionView, KeptWidgetsSurviveRenders) {
  ConnectionViewHarness harness;
  auto& view = harness.view();
  // Both widgets belong to the view and are moved from parent to parent. The QPointers turn null
  // if a render deletes them along with the page they were placed on.
  QPointer<ConnectionCanvas> panel = view.arrangementPanel();
  QPointer<SpinnerView> spinner = view.waitingSpinner();
  harness.update(liveState(1));
  ASSERT_EQ(view.page(), Page::connected);
  panel->setParent(view.content());
  auto* pill = new ConnectionCanvas(view.content());
  // Puts the spinner one level deeper, inside a widget that the render throws away. It survives
  // only if it is taken out before its parent is deleted.
  spinner->setParent(pill);
  view.render();
  ConnectionViewHarness::settle();
  ASSERT_TRUE(panel && spinner);
  EXPECT_EQ(panel->parent(), view.content());  // stays on the displays page
  EXPECT_NE(spinner->parent(), view.content());
  EXPECT_TRUE(spinner->isAnimating());
  view.navigate(Page::settings);
  ConnectionViewHarness::settle();
  ASSERT_TRUE(panel);
  // Leaving the displays page hides the panel but does not delete it, so it can be placed again on
  // the next visit.
  EXPECT_FALSE(panel->isVisibleTo(&view));
}

TEST(ConnectionView, PageAreaScrollsWithTheWheelAndItsScrollerOverlaysThePage) {
  ConnectionViewHarness harness;
  State state = liveState(0);
  harness.update(state);
  // Home has a viewport 672 high, so a page of 1500 leaves 828 to scroll.
  harness.view().setContentHeight(1500);
  ConnectionViewHarness::settle();
  QScrollArea* area = harness.view().scrollArea();
  EXPECT_EQ(area->viewport()->width(), 920);  // no scroller takes room from the page
  QScrollBar* overlay = nullptr;
  // The scroll area has two bars of its own. The one left over is the overlay drawn above the
  // page, and it has to follow the vertical bar's value.
  for (auto* bar : area->findChildren<QScrollBar*>()) {
    if (bar != area->verticalScrollBar() && bar != area->horizontalScrollBar()) overlay = bar;
  }
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->isVisibleTo(&harness.view()));
  // An angle of -240 is two notches of a common mouse wheel, 120 each, and the minus sign scrolls
  // down. The event goes to the viewport, where Qt delivers wheel events for a scroll area.
  QWheelEvent wheel(QPointF(400, 200), area->viewport()->mapToGlobal(QPointF(400, 200)), QPoint(), QPoint(0, -240),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(area->viewport(), &wheel);
  EXPECT_GT(area->verticalScrollBar()->value(), 0);
  EXPECT_EQ(overlay->value(), area->verticalScrollBar()->value());
  EXPECT_TRUE(overlay->isVisibleTo(&harness.view()));
  // QRect::right() is left + width - 1, so 919 means the overlay touches the right edge of the
  // 920-wide window.
  EXPECT_EQ(overlay->geometry().right(), 919);
}

TEST(ConnectionView, ZoomViewportsMoveTheSliderUnlessItIsDragged) {
  ConnectionViewHarness harness;
  auto& view = harness.view();
  int canvasCalls = 0;
  view.onCanvasZoomViewports = [&canvasCalls](const ConnectionView::ZoomViewports&) { ++canvasCalls; };
  auto* slider = new QSlider(Qt::Horizontal, view.content());
  // QSlider clamps its value to this range, so the zoom worked out below can be compared directly
  // only if it falls between 50 and 200.
  slider->setRange(50, 200);
  slider->setValue(120);
  auto* label = makeLabel(view.content(), "", QRect(0, 0, 60, 20), {12, FontWeight::regular},
                          WindowColor::secondaryLabel(), TextAlignment::right);
  view.zoomSlider = slider;
  view.zoomLabel = label;
  const auto viewport = ZoomViewport::make(0, 0, 5000, 5000);
  ASSERT_TRUE(viewport);
  const ConnectionView::ZoomViewports viewports{{"ipad-1", *viewport}};

  // The canvas callback runs even with no screen selected. Only the slider and its label depend on
  // the selection.
  view.updateZoomViewports(viewports);  // nothing selected: the slider stays
  EXPECT_EQ(slider->value(), 120);
  EXPECT_EQ(canvasCalls, 1);

  view.setSelectedScreenID("ipad-1");
  view.updateZoomViewports(viewports);
  // Rounded in the test because a slider holds whole numbers. The viewport's key and the selected
  // id have to be the same string for this zoom to be found.
  const int expected = static_cast<int>(std::lround(PageRules::reportedZoom(viewports, "ipad-1")));
  EXPECT_EQ(slider->value(), expected);
  EXPECT_EQ(label->text().toStdString(), PageRules::zoomPercentText(expected));

  // While the user holds the handle, reports must not move it, or it would jump away under the
  // pointer. The same empty report takes effect once the handle is released.
  slider->setSliderDown(true);
  view.updateZoomViewports({});
  EXPECT_EQ(slider->value(), expected);
  slider->setSliderDown(false);
  view.updateZoomViewports({});
  // With no viewport reported the slider goes to 50, the low end of its range, while the label
  // reads 100%. The label is therefore not simply the slider's number with a percent sign.
  EXPECT_EQ(slider->value(), 50);
  EXPECT_EQ(label->text(), QStringLiteral("100%"));
  EXPECT_EQ(view.zoomViewports().size(), 0u);

  int moves = 0;
  view.onCanvasFinishMove = [&moves] { ++moves; };
  // Ending a move is passed on to the canvas callback exactly once.
  view.finishScreenMove();
  EXPECT_EQ(moves, 1);
}

}  // namespace
}  // namespace mirava::test
