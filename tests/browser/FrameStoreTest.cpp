/*
 * Drives FrameStore through polls, source changes and picture updates, and checks which of them
 * change its state. Time comes from a plain variable that the clock lambda reads, so a test moves
 * it by assignment and never sleeps. A polling snapshot keeps a visit alive, setDisplay() hands
 * out a generation, and update() must present that generation for its picture to be stored.
 * Confirmations are then tested against the frame numbers of the current source and the state of
 * the viewer.
 */
#include <gtest/gtest.h>

#include "browser/FrameStore.h"

namespace mirava {
namespace {

JpegBytes jpeg(std::uint8_t tag) { return std::make_shared<const std::vector<std::uint8_t>>(3, tag); }

// Fits only snapshots without a picture, since a null jpeg is expected whatever the arguments say.
void expectSnapshot(const FrameStore::Snapshot& snapshot, std::int64_t number, std::uint32_t displayID, bool active,
                    std::int64_t generation) {
  EXPECT_EQ(snapshot.jpeg, nullptr);
  EXPECT_EQ(snapshot.number, number);
  EXPECT_EQ(snapshot.displayID, displayID);
  EXPECT_EQ(snapshot.viewerActive, active);
  EXPECT_EQ(snapshot.generation, generation);
}

class FrameStoreTest : public ::testing::Test {
 protected:
  // Declared before store, so it already holds 100.0 if the store reads the clock while it is
  // being constructed.
  double now = 100.0;
  FrameStore store{[this] { return now; }};
};

TEST_F(FrameStoreTest, NewStoreIsEmptyAndFirstPollStartsVisitOne) {
  EXPECT_EQ(store.activeVisit(), std::nullopt);
  EXPECT_FALSE(store.hasDisplayedFrame());
  expectSnapshot(store.snapshot(false), 0, 0, false, 0);
  EXPECT_EQ(store.activeVisit(), std::nullopt) << "a read-only snapshot is not a poll";
  expectSnapshot(store.snapshot(true), 0, 0, true, 1);
  EXPECT_EQ(store.activeVisit(), 1);
}

TEST_F(FrameStoreTest, UpdatesCountOnlyForTheCurrentGenerationOfARealSource) {
  EXPECT_EQ(store.setDisplay(7, 1536, 1152), 1);
  EXPECT_EQ(store.streamSize(), (FrameStore::Size{1536, 1152}));
  store.update(jpeg(1), 0);
  EXPECT_EQ(store.snapshot(false).number, 0) << "old generation";
  auto bytes = jpeg(2);
  store.update(bytes, 1);
  auto snapshot = store.snapshot(false);
  EXPECT_EQ(snapshot.number, 1);
  EXPECT_EQ(snapshot.jpeg, bytes) << "snapshots share the stored buffer";
  EXPECT_EQ(snapshot.displayID, 7u);

  EXPECT_EQ(store.setDisplay(0, 0, 0), 2);
  // Generation 2 is the current one and would be accepted from a real source. Display 0 means
  // there is none, so all four updates are dropped and the number stays 1.
  for (std::int64_t generation : {0, 1, 2, 3}) store.update(jpeg(3), generation);
  snapshot = store.snapshot(false);
  EXPECT_EQ(snapshot.number, 1);
  EXPECT_EQ(snapshot.jpeg, nullptr);
  EXPECT_EQ(store.streamSize(), (FrameStore::Size{0, 0}));
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(3, 2)) << "handed-out bytes outlive the store's copy";
}

// The window runs from the latest poll: polls at 100.0 and 105.9 share visit 1, and by 111.9 the
// visit is over. The read-only snapshot taken then must not renew it, or the poll that follows
// could not start visit 2.
TEST_F(FrameStoreTest, ViewerWindowIsStrictlyBelowSixSeconds) {
  store.snapshot(true);
  now += 5.9;
  EXPECT_EQ(store.activeVisit(), 1);
  store.snapshot(true);
  EXPECT_EQ(store.activeVisit(), 1) << "a poll after 5.9 s continues the visit";
  now += 6.0;
  EXPECT_EQ(store.activeVisit(), std::nullopt);
  EXPECT_FALSE(store.snapshot(false).viewerActive);
  auto poll = store.snapshot(true);
  EXPECT_TRUE(poll.viewerActive);
  EXPECT_EQ(store.activeVisit(), 2) << "a poll exactly 6.0 s later starts a new visit";
}

TEST_F(FrameStoreTest, NewVisitDropsPicturesOfTheCaptureThatWasRunning) {
  store.snapshot(true);
  // The first poll made generation 1, so this source gets 2. The poll seven seconds later makes 3,
  // which is why an update still carrying 2 is refused.
  const auto generation = store.setDisplay(7, 100, 50);
  store.update(jpeg(1), generation);
  now += 7;
  auto poll = store.snapshot(true);
  EXPECT_EQ(poll.jpeg, nullptr);
  EXPECT_EQ(poll.displayID, 0u);
  EXPECT_EQ(poll.generation, generation + 1);
  store.update(jpeg(2), generation);
  EXPECT_EQ(store.snapshot(false).jpeg, nullptr);
}

struct ConfirmCase {
  const char* name;
  std::int64_t frame;
  bool clearFirst;
  bool counts;
};

// Lets GoogleTest print a case by its name in place of its raw bytes.
std::ostream& operator<<(std::ostream& out, const ConfirmCase& c) { return out << c.name; }

class FrameStoreConfirmTest : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(FrameStoreConfirmTest, CountsOnlyAnExistingFrameOfTheCurrentSource) {
  double now = 0;
  FrameStore store([&] { return now; });
  // A confirmation counts only while a viewer is active, so without this poll even the valid
  // frames would fail. The clock stays at 0, which keeps the visit from expiring.
  store.snapshot(true);
  // Frames 1 and 2 belong to an earlier source; the current one has frames 3 and 4.
  auto g = store.setDisplay(3, 10, 10);
  store.update(jpeg(1), g);
  store.update(jpeg(2), g);
  // The same display set again is still a new source. Frame numbers run on across it, so 2 is the
  // last number of the old source and 3 the first that counts.
  g = store.setDisplay(3, 10, 10);
  store.update(jpeg(3), g);
  store.update(jpeg(4), g);
  if (GetParam().clearFirst) store.setDisplay(0, 0, 0);
  store.confirmDisplayed(GetParam().frame);
  EXPECT_EQ(store.hasDisplayedFrame(), GetParam().counts);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameStoreConfirmTest,
                         ::testing::Values(ConfirmCase{"earlierSource", 1, false, false},
                                           ConfirmCase{"startNumber", 2, false, false},
                                           ConfirmCase{"first", 3, false, true},
                                           ConfirmCase{"newest", 4, false, true},
                                           ConfirmCase{"notYetProduced", 5, false, false},
                                           ConfirmCase{"negative", -4, false, false},
                                           ConfirmCase{"noSource", 4, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameStoreTest, DisplayedFrameNeedsAnActiveViewerAndEndsWithTheVisit) {
  store.snapshot(true);
  const auto g = store.setDisplay(5, 10, 10);
  store.update(jpeg(1), g);
  store.confirmDisplayed(1);
  EXPECT_TRUE(store.hasDisplayedFrame());
  now += 6.0;
  EXPECT_FALSE(store.hasDisplayedFrame());
  // This poll makes the viewer active again, so the next check can fail only through a
  // confirmation that outlived its visit.
  store.snapshot(true);
  EXPECT_FALSE(store.hasDisplayedFrame()) << "the new visit cleared the confirmation";
}

TEST_F(FrameStoreTest, DisconnectThenPollRaisesGenerationTwiceAndVisitOnce) {
  store.snapshot(true);
  // Generation 1 here becomes 3 after the disconnect and the next poll, while the visit goes from
  // 1 to 2 and its number is not reused.
  const auto before = store.snapshot(false).generation;
  store.disconnectViewer();
  EXPECT_EQ(store.activeVisit(), std::nullopt) << "at once, not after 6 s";
  const auto poll = store.snapshot(true);
  EXPECT_EQ(poll.generation, before + 2);
  EXPECT_EQ(store.activeVisit(), 2);
}

}  // namespace
}  // namespace mirava
