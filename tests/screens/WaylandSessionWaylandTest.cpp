// The headless GNOME session the Wayland tests run in: mutter without X lists
// its monitors over D-Bus, and the test painter reaches fullscreen on one.
#include <gtest/gtest.h>

#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava::test {
namespace {

TEST(WaylandSessionTest, MutterListsItsMonitorsAndThePainterFillsOne) {
  std::string why;
  auto session = MutterSession::start({{"1440x900", "1024x768"}}, &why);
  ASSERT_TRUE(session) << why;
  const std::string state = session->currentState();
  EXPECT_NE(state.find("'Meta-0'"), std::string::npos) << state;
  EXPECT_NE(state.find("'Meta-1'"), std::string::npos) << state;
  EXPECT_NE(state.find("1024x768"), std::string::npos) << state;
  auto painter = WaylandPainter::start(*session, "Meta-1", &why);
  ASSERT_TRUE(painter) << why;
  EXPECT_EQ(painter->width(), 1024);
  EXPECT_EQ(painter->height(), 768);
  EXPECT_TRUE(painter->paint("split ff0000 0000ff"));
  EXPECT_TRUE(painter->paint("rect 10 10 20 20 00ff00"));
}

}  // namespace
}  // namespace mirava::test
