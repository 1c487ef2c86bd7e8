/*
 * Builds the page in one pass from the view's state. renderConnected first settles the selection,
 * then draws the sidebar, the settings panel and the arrangement in that order, because the
 * arrangement takes the height the settings leave over. Widgets placed in the view's content are
 * made anew, while the arrangement panel and its canvas are reused and given fresh items, mirrors
 * and callbacks. A click on a row or on the canvas ends in the same select, which stores the id in
 * the view and renders again. Callbacks hold QPointers, so one that fires after its target is gone
 * does nothing.
 */
#include "window/DisplaysPage.h"

#include <QPointer>
#include <QScrollArea>
#include <algorithm>

#include "model/AppLanguage.h"
#include "window/Announcer.h"
#include "window/ArrangementCanvasView.h"
#include "window/ButtonRowContent.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DisplaySettingsPanel.h"
#include "window/DisplaysPageModel.h"
#include "window/ImageView.h"
#include "window/KeyboardFocus.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Row = DisplaysPageModel::Row;
using Style = ConnectionButton::Style;
using StatusColor = ConnectionView::StatusColor;

// Rows are 42 high, so this pitch leaves a gap of 4 between neighbours. The list height and both
// heading positions are computed from it too.
constexpr int rowPitch = 46;
constexpr WindowFont headerFont{12, FontWeight::semibold};

QString text(const std::string& value) { return QString::fromStdString(value); }

// The switch has no default, so a compiler can warn when a new status colour is not handled; a
// value outside the cases falls through to the secondary label colour.
WindowColor colorOf(StatusColor color) {
  switch (color) {
    case StatusColor::systemGreen: return WindowColor::systemGreen();
    case StatusColor::systemRed: return WindowColor::systemRed();
    case StatusColor::systemOrange: return WindowColor::systemOrange();
    case StatusColor::secondaryLabel: break;
  }
  return WindowColor::secondaryLabel();
}

// Stores a different selection and draws the page again; the selected one changes nothing.
void select(ConnectionView& view, const std::string& id) {
  if (view.selectedScreenID() == id) return;
  // Stored before rendering, because the render reads the selection back from the view and may
  // replace it if the id is no longer listed.
  view.setSelectedScreenID(id);
  view.render();
}

// The handler keeps its own copy of the id, as the Row it came from is a local of the render and
// is gone by the time of a click.
std::function<void()> selecting(ConnectionView& view, const std::string& id) {
  QPointer<ConnectionView> weak(&view);
  return [weak, id] {
    if (weak) select(*weak, id);
  };
}

void addRow(ConnectionView& view, QWidget* list, const Row& row, int y) {
  const bool selected = view.selectedScreenID() == row.id;
  auto* button = view.addButton(list, "", QRect(0, y, 194, 42), Style::segment, TextAlignment::center,
                                {13, FontWeight::regular}, selecting(view, row.id));
  button->setOn(selected);
  // One radio group: the selected row is its Tab stop, the arrows move inside.
  button->setInChoice(true);
  // The rows share one key, so focus is tied to the list as a group and not to a particular
  // device.
  KeyboardFocus::setFocusKey(button, "choice|display list");
  setPlainToolTip(button, row.name);
  // The button's title is empty and the visible text sits in child labels, so the name and status
  // are joined here for screen readers.
  button->setAccessibleName(text(row.name + L(", ", "，") + row.status));

  auto* content = new ButtonRowContent(button);
  // Inside a button the labels would draw in the button's text colour, not their own.
  content->setBackgroundRole(QPalette::Window);
  auto* icon = new ImageView(content);
  icon->setGeometry(10, 10, 18, 18);
  icon->setSymbol(row.symbol, selected ? WindowColor::systemBlue() : WindowColor::secondaryLabel());
  auto* name = makeLabel(content, row.name, QRect(36, 4, 152, 18), {13, FontWeight::semibold}, WindowColor::label(),
                         TextAlignment::left);
  name->setSingleLineTruncatingTail();
  makeLabel(content, row.status, QRect(36, 22, 152, 15), {11, FontWeight::regular}, colorOf(row.statusColor),
            TextAlignment::left);
}

void renderSidebar(ConnectionView& view, const DisplaysPageModel::Rows& rows) {
  const auto& state = view.state();
  const int height = view.content()->height();
  // This is the larger of connected and saved devices, so it can exceed the connected count shown
  // in the list heading below.
  const int remembered = DisplaysPageModel::rememberedCount(state);
  const int limit = DisplaysPageModel::deviceLimit();
  const bool room = remembered < limit;
  const std::string n = std::to_string(remembered);
  const std::string l = std::to_string(limit);

  auto* sidebar = new ConnectionCanvas(view.content());
  sidebar->setGeometry(0, 0, 224, height);
  sidebar->setFill(ConnectionCanvas::chrome());
  makeLabel(sidebar, L("Displays", "显示器"), QRect(18, 14, 98, 30), {21, FontWeight::semibold},
            WindowColor::label(), TextAlignment::left);
  makeLabel(sidebar, L("Remembered: " + n + " · Limit: " + l, "已记住 " + n + " 台 · 名额 " + l + " 台"),
            QRect(18, 44, 192, 17), {11, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::left);

  QPointer<ConnectionView> weak(&view);
  const std::string add = L("Add iPad", "添加 iPad");
  auto* addButton = view.addButton(sidebar, add, QRect(119, 14, 93, 30), Style::primary, TextAlignment::center,
                                   {13, FontWeight::medium}, [weak] {
                                     if (!weak) return;
                                     // Set before navigating, so the flag is already in place when
                                     // the store page is opened.
                                     weak->setAddingIPad(true);
                                     weak->navigate(Page::store);
                                   });
  addButton->setAccessibleName(text(add));
  addButton->setEnabled(room);
  setPlainToolTip(addButton, room ? L("Existing displays stay connected.", "已连接的屏幕继续显示。")
                                  : L("Remove an offline record to make room.", "请先清理离线设备记录，释放名额。"));

  auto* scroll = new QScrollArea(sidebar);
  // The list starts at 75 and ends at 503, or at 445 when the limit is reached, which keeps it
  // clear of the notice drawn at 452.
  scroll->setGeometry(12, 75, 202, room ? 428 : 370);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the rows it shows
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(false);
  scroll->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  const int count = static_cast<int>(rows.ipads.size() + rows.displays.size());
  auto* list = new ConnectionCanvas();
  list->setFill(ConnectionCanvas::chrome());
  // The last display row ends at (count - 1) * 46 + 56 + 42, so 64 leaves 12 spare below it: three
  // rows end at 190 in a list of 202. The lower bound lets the fill cover the whole scroll area
  // when there are few rows.
  list->resize(202, std::max(scroll->height(), count * rowPitch + 64));
  list->setAccessibleName(text(L("Displays", "显示器")));
  scroll->setWidget(list);

  if (!room) {
    makeLabel(view.content(),
              L("All slots are in use. Remove an offline device to pair another.",
                "设备名额已满。要更换设备，请先移除旧设备的离线记录。"),
              QRect(16, 452, 194, 60), {12, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::left);
  }

  // iPads first, then the Mac and its external displays.
  const int ipads = static_cast<int>(rows.ipads.size());
  // Counts connected devices alone; reconnecting, offline and waiting rows stand under the same
  // heading but are not included.
  const std::string connected = std::to_string(state.devices.size());
  makeLabel(list, L("Connected devices", "扩展设备") + " (" + connected + "/" + l + ")", QRect(4, 0, 198, 20),
            headerFont, WindowColor::secondaryLabel(), TextAlignment::left);
  // With two iPads the rows start at 24 and 70 and end at 112, this heading stands at 122 and the
  // first display row at 148.
  makeLabel(list, L("Computer and external displays", "本机与外接屏"), QRect(4, ipads * rowPitch + 30, 198, 20), headerFont,
            WindowColor::secondaryLabel(), TextAlignment::left);
  // One index runs through both loops; the larger offset in the second, 56 against 24, makes the
  // space for the second heading.
  int index = 0;
  for (const Row& row : rows.ipads) addRow(view, list, row, index++ * rowPitch + 24);
  for (const Row& row : rows.displays) addRow(view, list, row, index++ * rowPitch + 56);
}

// The settings panel fitted to what it holds, at the bottom of the content.
ConnectionCanvas* renderSettingsPanel(ConnectionView& view) {
  auto* panel = new ConnectionCanvas(view.content());
  // The height of 160 is provisional. The controls need the final width while they are laid out,
  // and the height is measured from them afterwards.
  panel->setGeometry(240, 0, 664, 160);
  DisplaySettingsPanel::renderSelectedSettings(view, panel);
  int bottom = 0;
  // Direct children only, because a nested widget's geometry is relative to its own parent and
  // would give a wrong bottom edge.
  for (QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    bottom = std::max(bottom, child->geometry().y() + child->geometry().height());
  }
  const int height = bottom + 8;
  // A lowest control ending at 150 gives a height of 158. If nothing was drawn, a strip of 8
  // remains and the arrangement gets nearly the full height.
  panel->setGeometry(240, view.content()->height() - height, 664, height);
  return panel;
}

// settingsTop is the y of the settings panel in the content; the arrangement ends 6 above it. The
// panel belongs to the view and outlives a render, so it is placed again here and not created.
void renderArrangement(ConnectionView& view, int settingsTop) {
  const auto& state = view.state();
  ConnectionCanvas* panel = view.arrangementPanel();
  panel->setGeometry(224, 0, 696, settingsTop - 6);
  panel->setFill(WindowColor::fixed(QColor::fromRgbF(0.105f, 0.125f, 0.15f)));
  // Qt hides a widget when its parent is set, so show must come after this.
  if (panel->parentWidget() != view.content()) panel->setParent(view.content());
  panel->show();

  auto* title = makeLabel(view.content(), L("Arrangement", "桌面排列"), QRect(240, 8, 162, 20),
                          {13, FontWeight::semibold}, WindowColor::white(), TextAlignment::left);
  const bool mirrorOnly = state.displayMode == DisplayMode::mirrorFallback;
  auto* hint = makeLabel(view.content(),
                         mirrorOnly ? (state.limitation.empty()
                                           ? L("Mirror only · nothing to arrange", "全部镜像 · 没有可排列的屏幕")
                                           : state.limitation)
                                    : L("Drag to place · applied when you let go", "拖动屏幕摆放，松手即生效"),
                         QRect(410, 10, 494, 16), {11, FontWeight::regular},
                         WindowColor::fixed(QColor::fromRgbF(0.667f, 0.667f, 0.667f)), TextAlignment::right);
  // The title and hint are siblings of the panel, not its children, so they have to be stacked
  // above it to be seen.
  title->raise();
  hint->raise();

  ArrangementCanvasView& canvas = arrangementCanvas(view);
  // The top 30 are left to the title and hint. The bound keeps the height from going negative when
  // tall settings leave less than that.
  canvas.setGeometry(0, 30, 696, std::max(0, panel->height() - 30));
  canvas.show();
}

}  // namespace

// The canvas is found again as a direct child of the panel, so no separate pointer is kept. The
// callbacks set below are installed once, on creation; those that depend on the page are set by
// renderConnected.
ArrangementCanvasView& arrangementCanvas(ConnectionView& view) {
  ConnectionCanvas* panel = view.arrangementPanel();
  if (auto* existing = panel->findChild<ArrangementCanvasView*>(QString(), Qt::FindDirectChildrenOnly)) {
    return *existing;
  }
  auto* canvas = new ArrangementCanvasView(panel);
  // Hands over the current viewports at once, since the callback below brings just the later
  // changes.
  canvas->setZoomViewports(view.zoomViewports());
  QPointer<ArrangementCanvasView> weak(canvas);
  view.onCanvasZoomViewports = [weak](const ConnectionView::ZoomViewports& viewports) {
    if (weak) weak->setZoomViewports(viewports);
  };
  view.onCanvasFinishMove = [weak] {
    if (weak) weak->finishMove();
  };
  QPointer<ConnectionView> host(&view);
  // Refreshes the tiles from the view's present state without rendering the page, so the sidebar
  // and settings controls stay as they are.
  view.onCanvasPlacesMoved = [weak, host] {
    if (weak && host) weak->setItems(DisplaysPageModel::arrangementItems(host->state(), host->selectedScreenID()));
  };
  canvas->onAnnounce = [host](const std::string& text) {
    if (host) host->announcer()->announce(text);
  };
  return *canvas;
}

// Needs the content already emptied, as it adds widgets without removing old ones.
void renderConnected(ConnectionView& view) {
  const auto& state = view.state();
  const auto rows = DisplaysPageModel::rows(state);
  // Must come before any drawing: the rows, the settings panel and the canvas all read the
  // selection from the view, and a device that has left would otherwise still be selected.
  view.setSelectedScreenID(DisplaysPageModel::resolvedSelection(view.selectedScreenID(), rows, state));

  renderSidebar(view, rows);
  ConnectionCanvas* settings = renderSettingsPanel(view);
  renderArrangement(view, settings->y());

  ArrangementCanvasView& canvas = arrangementCanvas(view);
  // The canvas still holds the previous render's data, so items, mirrors and selection are
  // replaced together.
  canvas.setItems(DisplaysPageModel::arrangementItems(state, view.selectedScreenID()));
  canvas.setMirrors(DisplaysPageModel::arrangementMirrors(state));
  canvas.setSelectedID(view.selectedScreenID());
  QPointer<ConnectionView> weak(&view);
  canvas.onSelect = [weak](const std::string& id) {
    if (weak) select(*weak, id);
  };
  canvas.onMove = [weak](const std::string& id, const ScreenRect& rect) {
    if (weak) {
      // The casts drop any fraction toward zero, so 100.7 becomes 100 and -100.7 becomes -100.
      // Only the origin is sent; the size is not part of the move.
      weak->send(ConnectionView::Action::moveScreen(
          id, ScreenOrigin{static_cast<int>(rect.x), static_cast<int>(rect.y)}));
    }
  };
}

}  // namespace mirava
