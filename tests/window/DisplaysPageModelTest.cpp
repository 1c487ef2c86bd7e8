/*
 * Checks the functions that turn a State into what the displays page shows: the rows of its two
 * lists, the row that ends up selected, the device count, the tiles of the arrangement and the
 * iPads that mirror. States are filled by hand with the help of screen() and device(). Rows are
 * worked out first and then passed, with the same State, to resolvedSelection. Texts are expected
 * in English until a test switches the language.
 */
#include "window/DisplaysPageModel.h"

#include <gtest/gtest.h>

#include "window/MemoryDefaultsScope.h"

namespace mirava {
namespace {

namespace M = DisplaysPageModel;
using V = ConnectionViewValues;
using State = V::State;
using Color = V::StatusColor;
using Phase = V::ScreenState::Phase;
using Kind = ArrangementItem::Kind;

// Without a desktop rectangle an extended screen has no place yet, and gets no arrangement tile.
V::ScreenState screen(ScreenMode mode, Phase phase, std::optional<ScreenRect> desktop = std::nullopt) {
  V::ScreenState s;
  s.mode = mode;
  s.phase = phase;
  s.desktop = desktop;
  return s;
}

// The defaults describe a device that is connected but has no screen and no displayed frame. The
// id is copied, not moved, because the name is built from it on the next line.
V::Device device(std::string id, std::optional<V::ScreenState> screenState = std::nullopt, bool displayed = false) {
  V::Device d;
  d.id = id;
  d.name = "iPad " + id;
  d.screen = std::move(screenState);
  d.displayedFrame = displayed;
  return d;
}

std::vector<std::string> ids(const std::vector<V::ScreenListRow>& rows) {
  std::vector<std::string> result;
  for (const auto& r : rows) result.push_back(r.id);
  return result;
}

class DisplaysPageModelTest : public ::testing::Test {
 protected:
  test::MemoryDefaultsScope defaults;
};

TEST_F(DisplaysPageModelTest, NoIPadsListsTheMacAndSelectsIt) {
  State s;
  auto rows = M::rows(s);
  EXPECT_TRUE(rows.ipads.empty());
  ASSERT_EQ(rows.displays.size(), 1u);
  EXPECT_EQ(rows.displays[0], (V::ScreenListRow{"mac", "laptopcomputer", "This computer", "Main display · 1440 × 900",
                                                Color::secondaryLabel}));
  EXPECT_EQ(M::resolvedSelection(std::nullopt, rows, s), "mac");
  EXPECT_EQ(M::rememberedCount(s), 0);
  EXPECT_EQ(M::deviceLimit(), 3);
}

TEST_F(DisplaysPageModelTest, RowsInOrderWithoutRepeats) {
  State s;
  s.macName = "Studio";
  s.externalDisplays = {{"2", "LG", {1440, 0, 1920, 1080}}};
  s.devices = {device("a"), device("")};
  s.reconnecting = {{"k", "Kept", std::nullopt}};
  // Entries add a row only for a new id: a is connected, k is reconnecting and the second r
  // repeats, so those add none, and b is blocked. That leaves r and o to follow a and k. The
  // connected device with an empty id gets no row either.
  s.rememberedDevices = {{"a", "iPad a", true, false, true},
                         {"k", "Kept", false, false, true},
                         {"r", "Remembered", false, false, false},
                         {"o", "Online", true, false, false},
                         {"b", "Blocked", false, true, false},
                         {"r", "Again", false, false, false}};
  auto rows = M::rows(s);
  EXPECT_EQ(ids(rows.ipads), (std::vector<std::string>{"a", "k", "r", "o"}));
  EXPECT_EQ(ids(rows.displays), (std::vector<std::string>{"mac", "external:2"}));
  EXPECT_EQ(rows.displays[0].name, "Studio");
  EXPECT_EQ(rows.displays[1].status, "External · 1920 × 1080");
  EXPECT_EQ(rows.displays[1].symbol, "display");
  EXPECT_EQ(rows.ipads[1].status, "Reconnecting · position kept");
  EXPECT_EQ(rows.ipads[1].statusColor, Color::systemOrange);
  EXPECT_EQ(rows.ipads[2].status, "Offline · remembered");
  EXPECT_EQ(rows.ipads[3].status, "Waiting for approval");
  // 2 connected (one without id) against 4 remembered and not blocked.
  EXPECT_EQ(M::rememberedCount(s), 5);
}

TEST_F(DisplaysPageModelTest, RememberedCountTakesTheLarger) {
  State s;
  s.devices = {device("a")};
  s.rememberedDevices = {{"a", "A", true, false, false}, {"b", "B", false, false, false}};
  EXPECT_EQ(M::rememberedCount(s), 2);
  // The result is the larger count, not a union: three connected against two remembered gives 3,
  // although four different ids occur.
  s.devices = {device("a"), device("c"), device("d")};
  EXPECT_EQ(M::rememberedCount(s), 3);
}

TEST_F(DisplaysPageModelTest, DeviceStatuses) {
  struct Case {
    const char* name;
    V::Device device;
    std::string status;
    Color color;
  };
  auto hd = screen(ScreenMode::extend, Phase::live());
  // Quality alters the text of an extended screen; one left at the default reads Standard.
  hd.quality = ScreenQuality::hd;
  // Phase decides before the displayed frame does: starting and failed keep their own status with
  // the flag true. For a live screen the flag must be true, or the row says it waits for a
  // picture.
  const Case cases[] = {
      {"no screen", device("a"), "Preparing…", Color::secondaryLabel},
      {"starting", device("a", screen(ScreenMode::extend, Phase::starting()), true), "Creating…",
       Color::secondaryLabel},
      {"failed", device("a", screen(ScreenMode::mirror, Phase::failed("x")), true), "Could not create",
       Color::systemRed},
      {"extended sd", device("a", screen(ScreenMode::extend, Phase::live()), true), "Extended · Standard",
       Color::systemGreen},
      {"extended hd", device("a", hd, true), "Extended · High", Color::systemGreen},
      {"mirroring", device("a", screen(ScreenMode::mirror, Phase::live()), true), "Mirroring this computer",
       Color::systemGreen},
      {"no picture yet", device("a", screen(ScreenMode::mirror, Phase::live()), false), "Waiting for picture",
       Color::secondaryLabel},
  };
  for (const auto& c : cases) {
    auto row = M::deviceRow(c.device);
    EXPECT_EQ(row.status, c.status) << c.name;
    EXPECT_EQ(row.statusColor, c.color) << c.name;
    EXPECT_EQ(row.symbol, "ipad.landscape") << c.name;
  }
  auto phone = device("p");
  phone.model = "iPhone15,2";
  EXPECT_EQ(M::deviceRow(phone).symbol, "iphone");
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(M::deviceRow(device("a", hd, true)).status, "扩展 · 高清");
}

TEST_F(DisplaysPageModelTest, SelectionFallsBackToTheFirstConnectedIPad) {
  State s;
  s.devices = {device(""), device("b"), device("c")};
  auto rows = M::rows(s);
  EXPECT_EQ(M::resolvedSelection(std::string("c"), rows, s), "c");
  EXPECT_EQ(M::resolvedSelection(std::string("mac"), rows, s), "mac");
  // An unknown or empty selection falls to b, since the first device has no id to select.
  EXPECT_EQ(M::resolvedSelection(std::string("gone"), rows, s), "b");
  EXPECT_EQ(M::resolvedSelection(std::string(""), rows, s), "b");
  EXPECT_EQ(M::resolvedSelection(std::nullopt, rows, s), "b");
}

TEST_F(DisplaysPageModelTest, TilesForPlacedDisplaysOnly) {
  State s;
  s.externalDisplays = {{"7", "Dell", {-1920, 0, 1920, 1080}}};
  auto live = screen(ScreenMode::extend, Phase::live(), ScreenRect{1440, 66, 1024, 768});
  live.encodedSize = V::PixelSize{2048.4, 1536.9};
  s.devices = {
      device("live", live, true),
      device("starting", screen(ScreenMode::extend, Phase::starting(), ScreenRect{0, 900, 1024, 768})),
      device("unplaced", screen(ScreenMode::extend, Phase::live())),
      device("mirror", screen(ScreenMode::mirror, Phase::live(), ScreenRect{0, 0, 1, 1})),
      device("", screen(ScreenMode::extend, Phase::live(), ScreenRect{9, 9, 9, 9})),
      device("bare"),
  };
  // Kept still has a rectangle and so gets a tile; Lost has none and is left out.
  s.reconnecting = {{"kept", "Kept", ScreenRect{-1024, 66, 1024, 768}}, {"lost", "Lost", std::nullopt}};
  auto items = M::arrangementItems(s, std::nullopt);
  // A tile's detail prefers the encoded size, cut to whole numbers: 2048.4 × 1536.9 shows as 2048
  // × 1536 although the desktop is 1024 × 768. The other tiles show their rectangle's size. The
  // mirror, the iPad without an id and those without a rectangle get none.
  const std::vector<ArrangementItem> expected = {
      {"mac", Kind::mac, "This computer", "1440 × 900", {0, 0, 1440, 900}, false, false},
      {"external:7", Kind::external, "Dell", "1920 × 1080", {-1920, 0, 1920, 1080}, false, false},
      {"live", Kind::ipad, "iPad live", "2048 × 1536", {1440, 66, 1024, 768}, true, false},
      {"starting", Kind::ipad, "iPad starting", "1024 × 768", {0, 900, 1024, 768}, false, false},
      {"kept", Kind::ipad, "Kept", "1024 × 768", {-1024, 66, 1024, 768}, false, true},
  };
  EXPECT_EQ(items, expected);

  // Index 2 is the live iPad, movable above; busy takes that away.
  s.busy = true;
  EXPECT_FALSE(M::arrangementItems(s, std::nullopt)[2].movable);
}

TEST_F(DisplaysPageModelTest, MacTileShowsTheSelectedMirrorsStreamSize) {
  State s;
  auto mirrored = screen(ScreenMode::mirror, Phase::live());
  mirrored.encodedSize = V::PixelSize{1536, 1152};
  auto unencoded = screen(ScreenMode::mirror, Phase::live());
  s.devices = {device("m", mirrored, true), device("n", unencoded, true),
               device("e", screen(ScreenMode::extend, Phase::live(), ScreenRect{1440, 0, 10, 10}))};
  // Makes the missing stream size explicit, so selecting n falls back to the main display's own
  // 1440 × 900.
  s.devices[1].screen->encodedSize.reset();
  EXPECT_EQ(M::arrangementItems(s, std::string("m"))[0].detail, "1536 × 1152");
  EXPECT_EQ(M::arrangementItems(s, std::string("n"))[0].detail, "1440 × 900");
  EXPECT_EQ(M::arrangementItems(s, std::string("e"))[0].detail, "1440 × 900");
  EXPECT_EQ(M::arrangementItems(s, std::string("mac"))[0].detail, "1440 × 900");
}

TEST_F(DisplaysPageModelTest, MirrorsAreLiveMirroringIPads) {
  State s;
  auto portrait = screen(ScreenMode::mirror, Phase::live());
  portrait.orientation = ScreenOrientation::portrait;
  s.devices = {device("p", portrait, true), device("s", screen(ScreenMode::mirror, Phase::starting())),
               device("l", screen(ScreenMode::mirror, Phase::live()), false),
               device("e", screen(ScreenMode::extend, Phase::live(), ScreenRect{})), device("", portrait)};
  // Just p and l qualify: l is live though no frame has been displayed, while s is still starting,
  // e extends and the last device has no id.
  const std::vector<ArrangementMirror> expected = {{"p", "iPad p", true}, {"l", "iPad l", false}};
  EXPECT_EQ(M::arrangementMirrors(s), expected);
}

}  // namespace
}  // namespace mirava
