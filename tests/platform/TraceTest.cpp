/*
 * Checks that a flood of similar trace lines is folded: the first traceLinesPerKind lines of a
 * kind in a second are written, the rest are only counted, and one summary line follows when the
 * second is over. The fixture replaces both the sink and the clock, so time passes only where a
 * test moves it.
 */
#include "platform/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace mirava {
namespace {

class TraceFoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTraceSink([this](std::string_view line) { lines.emplace_back(line); });
    setTraceClock([this] { return clock.load(); });
  }
  // Both hooks capture the fixture, so they have to be gone before its members are.
  void TearDown() override {
    setTraceClock(nullptr);
    setTraceSink(nullptr);
  }
  std::atomic<double> clock{100.0};
  std::vector<std::string> lines;
};

TEST_F(TraceFoldTest, RepeatsOfAKindAreCountedAfterTheFirstFewOfASecond) {
  constexpr int sent = traceLinesPerKind + 15;
  for (int i = 0; i < sent; ++i) trace("Mirava native: closed no-id/?/127.0.2." + std::to_string(i));
  trace("Mirava native: hello no-id/?/127.0.2.1 credential=none -> needsApproval");
  trace("Mirava native: hello no-id/?/127.0.2.2 credential=none -> needsApproval");
  traceUnfolded("Mirava native: closed 1B4E28BA/Pad/127.0.0.1 activated=true authorized=true closing=false");
  // Of the "closed" lines only the limit gets through. The two "hello" lines are another kind with
  // a count of its own, and the unfolded line is written although its kind is used up: 3 more.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(traceLinesPerKind) + 3);
  EXPECT_EQ(lines.front(), "Mirava native: closed no-id/?/127.0.2.0");
  EXPECT_EQ(lines.back(), "Mirava native: closed 1B4E28BA/Pad/127.0.0.1 activated=true authorized=true closing=false");

  clock = clock + 0.5;
  flushTrace();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(traceLinesPerKind) + 3) << "the second is not over";
  clock = clock + 0.5;
  flushTrace();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(traceLinesPerKind) + 4);
  EXPECT_EQ(lines.back(), "Mirava native: closed … (" + std::to_string(sent - traceLinesPerKind) +
                              " more lines of this kind in the last second)");

  // A new second writes the kind in full again, with nothing left to count.
  trace("Mirava native: closed no-id/?/127.0.2.99");
  EXPECT_EQ(lines.back(), "Mirava native: closed no-id/?/127.0.2.99");
  clock = clock + 1.0;
  flushTrace();
  EXPECT_EQ(lines.back(), "Mirava native: closed no-id/?/127.0.2.99");
}

TEST_F(TraceFoldTest, ABurstCostsAFewLinesASecondHoweverLong) {
  std::size_t bytes = 0;
  setTraceSink([&](std::string_view line) { bytes += line.size() + 1; });
  for (int second = 0; second < 60; ++second) {
    for (int i = 0; i < 10000; ++i) trace("Mirava native: incoming connection from 127.0.2." + std::to_string(i % 250));
    clock = clock + 1.0;
  }
  flushTrace();
  // Each second may cost the limit plus one summary, at under 100 bytes a line, however many of
  // the 10000 lines were sent.
  EXPECT_LT(bytes, 60u * (traceLinesPerKind + 1) * 100);
}

}  // namespace
}  // namespace mirava
