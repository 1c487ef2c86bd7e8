// GetCurrentState replies as mutter 43 gives them, and shapes it never gives.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/mutter/DisplayConfigState.h"

namespace mirava::mutter {
namespace {

// Captured from headless mutter 43 with two monitors of its own and a cast's
// virtual monitor (Meta-2) a consumer asked 1366 x 1024 of.
const std::string kReply =
    "(uint32 3, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'), [('1440x900@60.000', 1440, 900, 60.0, 1.0, "
    "[1.0], {'is-current': <true>, 'is-preferred': <true>})], {'is-builtin': <false>, 'display-name': <'MetaVendor'>}), "
    "(('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01'), [('1024x768@60.000', 1024, 768, 60.0, 1.0, [1.0], "
    "{'is-current': <true>, 'is-preferred': <true>})], {'is-builtin': <false>, 'display-name': <'MetaVendor'>}), "
    "(('Meta-2', 'MetaVendor', 'Virtual remote monitor', '0x000001'), [('1366x1024@60.000', 1366, 1024, 60.0, 1.0, "
    "[1.0], {'is-current': <true>, 'is-preferred': <true>})], {'is-builtin': <false>, 'display-name': <'MetaVendor'>})], "
    "[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')], @a{sv} {}), (1440, 0, 1.0, "
    "0, false, [('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01')], {}), (2464, 0, 1.0, 0, false, [('Meta-2', "
    "'MetaVendor', 'Virtual remote monitor', '0x000001')], {})], {'layout-mode': <uint32 2>, "
    "'legacy-ui-scaling-factor': <1>})";

// This must match kReply character for character, since edited() searches for it as plain text.
const std::string kCastModes =
    "[('1366x1024@60.000', 1366, 1024, 60.0, 1.0, [1.0], {'is-current': <true>, 'is-preferred': <true>})]";
// It stops before the logical monitor's closing properties, so a replacement must leave the tuple
// open in the same place.
const std::string kCastLogical = "(2464, 0, 1.0, 0, false, [('Meta-2', 'MetaVendor', 'Virtual remote monitor', '0x000001')]";

// Turns GVariant text into a reply and parses that. Text that is not valid GVariant is reported as
// a test failure, because the nullopt returned for it would otherwise look just like a reply that
// parseCurrentState refused.
std::optional<DisplayConfigState> parseText(const std::string& text) {
  GError* error = nullptr;
  // No type is given, so it is inferred from the text; that is why kReply spells out uint32 and
  // @a{sv} once where a bare value would not settle the type.
  GVariant* reply = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (!reply) {
    // The message belongs to the error, so it has to be printed before g_error_free.
    ADD_FAILURE() << "test reply does not parse: " << error->message << "\n" << text;
    g_error_free(error);
    return std::nullopt;
  }
  auto state = parseCurrentState(reply);
  // The reply is released before the state is returned, so the state must hold its own copies of
  // what it read.
  g_variant_unref(reply);
  return state;
}

// The reply with every `from` replaced by `to` (only the last one when `lastOnly`).
struct Edit {
  // Doubles as the test's name once its other characters are turned into underscores, so no two
  // edits in the suite may end up with the same one.
  const char* name;
  std::string from;
  std::string to;
  bool lastOnly = false;
  // gtest prints parameters through this, so a failure shows the short name and not the whole
  // replaced text.
  friend std::ostream& operator<<(std::ostream& out, const Edit& e) { return out << e.name; }
};

// Applies one edit to a copy of kReply. An edit whose text is not found fails the test, so a
// change to kReply cannot quietly turn an edit into a no-op.
std::string edited(const Edit& e) {
  std::string text = kReply;
  if (e.lastOnly) {
    const auto at = text.rfind(e.from);
    // A function that returns a value cannot use ASSERT_NE, so the check does not stop here and
    // the replace below needs its own guard.
    EXPECT_NE(at, std::string::npos) << e.name;
    if (at != std::string::npos) text.replace(at, e.from.size(), e.to);
    return text;
  }
  bool found = false;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. 'Meta-1' occurs twice, as a monitor and in its logical monitor, and
  // both change together.
  for (auto at = text.find(e.from); at != std::string::npos; at = text.find(e.from, at + e.to.size())) {
    text.replace(at, e.from.size(), e.to);
    found = true;
  }
  EXPECT_TRUE(found) << e.name;
  return text;
}

TEST(DisplayConfigState, RealReplyGivesEveryField) {
  auto state = parseText(kReply);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->serial, 3u);
  ASSERT_EQ(state->monitors.size(), 3u);
  // The mode's list of supported scales, [1.0] in the reply, has no counterpart here.
  const Monitor expected{"Meta-2", "MetaVendor", "Virtual remote monitor", "0x000001",
                         {{"1366x1024@60.000", 1366, 1024, 60.0, 1.0, true, true}}, false, "MetaVendor"};
  EXPECT_EQ(state->monitors[2], expected);
  ASSERT_EQ(state->logicalMonitors.size(), 3u);
  EXPECT_EQ(state->logicalMonitors[0], (LogicalMonitor{0, 0, 1.0, 0, true, {"Meta-0"}}));
  EXPECT_EQ(state->logicalMonitors[2], (LogicalMonitor{2464, 0, 1.0, 0, false, {"Meta-2"}}));
  EXPECT_EQ(state->layoutMode, LayoutMode::Physical);
  // primary and logicalMonitorOf return pointers into the state's own vector, not copies, so they
  // are valid only as long as the state is.
  EXPECT_EQ(state->primary(), &state->logicalMonitors[0]);
  EXPECT_EQ(state->logicalMonitorOf("Meta-1"), &state->logicalMonitors[1]);
  EXPECT_EQ(state->monitor("Meta-9"), nullptr);
}

// Goes through the overload that takes raw bytes, where the other tests parse text. It needs
// MIRAVA_SOURCE_DIR to name the source tree.
TEST(DisplayConfigState, SerialisedRepliesFromMutterParse) {
  // The fuzz target's seeds are real replies in GVariant's serialised form.
  const std::string folder = std::string(std::getenv("MIRAVA_SOURCE_DIR")) + "/fuzz/corpus/platform_mutter_DisplayConfigState/";
  for (const char* seed : {"two-monitors", "with-virtual-monitor", "virtual-monitor-left"}) {
    std::ifstream in(folder + seed, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A seed that cannot be opened also reads as empty, so it is reported here and not as a parse
    // failure.
    ASSERT_FALSE(bytes.str().empty()) << seed;
    auto state = parseCurrentState(bytes.str());
    ASSERT_TRUE(state) << seed;
    EXPECT_GE(state->monitors.size(), 2u) << seed;
    ASSERT_NE(state->primary(), nullptr) << seed;
    EXPECT_EQ(state->primary()->connectors, std::vector<std::string>{"Meta-0"}) << seed;
  }
}

class MalformedReply : public testing::TestWithParam<Edit> {};

// The reply must be refused as a whole: one bad value in one monitor gives no state at all, not a
// state without that monitor.
TEST_P(MalformedReply, GivesNothing) { EXPECT_FALSE(parseText(edited(GetParam()))) << edited(GetParam()); }

// Each edit breaks one rule and leaves the text valid GVariant. Some bounds show in the values:
// transform 8 is refused, layout mode 3 is refused where 2 is Physical, and (1440, 0, ...) marked
// true makes a second primary beside (0, 0, ...).
INSTANTIATE_TEST_SUITE_P(
    Shapes, MalformedReply,
    testing::Values(Edit{"another reply type", kReply, "(uint32 3, @a((ssss)a(siiddada{sv})a{sv}) [])"},
                    Edit{"zero width", "1366, 1024, 60.0", "0, 1024, 60.0"},
                    Edit{"negative height", "1366, 1024, 60.0", "1366, -1024, 60.0"},
                    Edit{"negative refresh", "1366, 1024, 60.0", "1366, 1024, -60.0"},
                    Edit{"zero preferred scale", "1366, 1024, 60.0, 1.0", "1366, 1024, 60.0, 0.0"},
                    Edit{"empty mode id", "('1366x1024@60.000'", "(''"},
                    Edit{"is-current not a boolean", "'is-current': <true>", "'is-current': <'yes'>"},
                    Edit{"two current modes", kCastModes,
                         "[('1366x1024@60.000', 1366, 1024, 60.0, 1.0, [1.0], {'is-current': <true>}), "
                         "('800x600@60.000', 800, 600, 60.0, 1.0, [1.0], {'is-current': <true>})]"},
                    Edit{"is-builtin not a boolean", "'is-builtin': <false>", "'is-builtin': <0>"},
                    Edit{"display-name not a text", "'display-name': <'MetaVendor'>", "'display-name': <7>"},
                    Edit{"empty connector", "'Meta-1'", "''"},
                    Edit{"connector past any real length", "'Meta-1'", "'Meta-" + std::string(5000, '1') + "'"},
                    Edit{"two monitors on one connector", "'Meta-1'", "'Meta-0'"},
                    Edit{"logical monitor of an unknown connector", "[('Meta-2', 'MetaVendor', 'Virtual remote monitor', '0x000001')]",
                         "[('Meta-7', 'MetaVendor', 'Virtual remote monitor', '0x000001')]", true},
                    Edit{"monitor in two logical monitors", "[('Meta-2', 'MetaVendor', 'Virtual remote monitor', '0x000001')]",
                         "[('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01')]", true},
                    Edit{"logical monitor showing nothing", kCastLogical, "(2464, 0, 1.0, 0, false, @a(ssss) []"},
                    Edit{"two primaries", "(1440, 0, 1.0, 0, false", "(1440, 0, 1.0, 0, true"},
                    Edit{"zero scale", "(2464, 0, 1.0, 0", "(2464, 0, 0.0, 0"},
                    Edit{"unknown transform", "(2464, 0, 1.0, 0", "(2464, 0, 1.0, 8"},
                    Edit{"unknown layout mode", "'layout-mode': <uint32 2>", "'layout-mode': <uint32 3>"},
                    Edit{"layout mode not a number", "'layout-mode': <uint32 2>", "'layout-mode': <'physical'>"}),
    [](const auto& info) {
      // gtest refuses test names with spaces or punctuation, so "zero width" becomes zero_width.
      std::string name = info.param.name;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(DisplayConfigState, AcceptsWhatMutterMayAddOrLeaveOut) {
  // Properties it does not know, a monitor that is off, no layout mode.
  auto state = parseText(edited({"extras", "{'layout-mode': <uint32 2>, ", "{'future': <(1, 2)>, "}));
  // The edit swaps layout-mode for an unknown property of an unexpected type. The unknown one is
  // ignored, and the missing one gives nullopt, not a default or a refusal.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->layoutMode, std::nullopt);
  // The mode's text is the same for several monitors, so the edit runs on to (('Meta-1' to match
  // only the monitor before it, Meta-0. That one loses is-current but keeps its mode, so it has
  // modes and no current one.
  state = parseText(edited({"monitor off", "[1.0], {'is-current': <true>, 'is-preferred': <true>})], {'is-builtin': <false>, "
                                           "'display-name': <'MetaVendor'>}), (('Meta-1'",
                            "[1.0], {'is-preferred': <true>})], {'is-builtin': <false>, 'display-name': <'MetaVendor'>}), "
                            "(('Meta-1'"}));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->monitors[0].currentMode(), nullptr);
}

TEST(DisplayConfigState, ConfigOfTheStateIsWhatApplyMonitorsConfigTakes) {
  auto state = parseText(kReply);
  ASSERT_TRUE(state);
  auto config = configOf(*state);
  ASSERT_EQ(config.size(), 3u);
  EXPECT_EQ(config[2], (LogicalMonitorConfig{2464, 0, 1.0, 0, false, {{"Meta-2", "1366x1024@60.000"}}}));
  // Sinking gives the test a reference of its own, which the g_variant_unref at the end releases.
  GVariant* args = g_variant_ref_sink(applyMonitorsConfigArguments(state->serial, 1, config));
  // FALSE leaves out type annotations, so the serial prints as 3 and not uint32 3; the comparison
  // covers values and structure, not number types.
  gchar* printed = g_variant_print(args, FALSE);
  EXPECT_STREQ(printed,
               "(3, 1, [(0, 0, 1.0, 0, true, [('Meta-0', '1440x900@60.000', {})]), (1440, 0, 1.0, 0, false, "
               "[('Meta-1', '1024x768@60.000', {})]), (2464, 0, 1.0, 0, false, [('Meta-2', '1366x1024@60.000', {})])], {})");
  g_free(printed);
  g_variant_unref(args);
}

}  // namespace
}  // namespace mirava::mutter
