/*
 * Exercises BrowserCapture from a requested target to the JPEG in the frame store, along with the
 * arithmetic that fits a display into a resolution box. A request runs on a manual main queue and
 * leaves a display lookup waiting; answering it lets the capture open a fake stream, whose
 * delivered frames end up in the store. Tests then compare the capture's current target and error
 * message with the store's snapshot. Time comes from the same manual queue, so retry delays pass
 * only when a test advances it.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "browser/BrowserCapture.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "support/FakeCaptureSource.h"

namespace mirava {
namespace {

using test::FakeCaptureSource;

// The wording before a test changes the language. The retry test depends on it differing from the
// Chinese text to tell an old failure from a new one.
const std::string mainUnavailable = "The main display is unavailable. Try again in a moment.";

// Parses only the JPEG header, without decoding the picture. The pointer is dereferenced, so
// callers check it first.
PixelSize jpegSize(const JpegBytes& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colorspace);
  tjDestroy(handle);
  return {width, height};
}

TEST(StreamResolution, BoxesAndRawValues) {
  EXPECT_EQ(pixels(StreamResolution::standard), (PixelSize{1024, 768}));
  EXPECT_EQ(pixels(StreamResolution::hd), (PixelSize{1536, 1152}));
  EXPECT_EQ(pixels(StreamResolution::native), (PixelSize{2048, 1536}));
  EXPECT_EQ(streamResolutionFromRaw(1), StreamResolution::hd);
  EXPECT_EQ(streamResolutionFromRaw(3), std::nullopt);
  EXPECT_EQ(streamResolutionFromRaw(-1), std::nullopt);
}

// One scale factor applies to both sides, the smaller of box width / width and box height /
// height, and the results are rounded to whole pixels.
TEST(StreamResolution, DisplaysFitTheBoxKeepingTheirShape) {
  struct Case {
    int width, height;
    StreamResolution box;
    PixelSize expected;
  };
  // For 1920x1080 in the 1536x1152 box the factors are 0.8 and about 1.07; 0.8 wins and gives
  // 1536x864. For 1512x982 the width factor is about 1.016, and 997.6 rounds to 998. The 1x100000
  // display would come out about 0.01 pixels wide and is raised to 1.
  for (const auto& c : std::vector<Case>{
           {1512, 982, StreamResolution::hd, {1536, 998}},
           {1920, 1080, StreamResolution::hd, {1536, 864}},
           {800, 600, StreamResolution::hd, {1536, 1152}},  // scaled up as well
           {1440, 900, StreamResolution::standard, {1024, 640}},
           {1080, 1920, StreamResolution::native, {864, 1536}},
           {1, 100000, StreamResolution::hd, {1, 1152}},  // never below one pixel
           {0, 900, StreamResolution::hd, {0, 0}},        // no such display
       }) {
    EXPECT_EQ(fitToBox(c.width, c.height, pixels(c.box)), c.expected) << c.width << "x" << c.height;
  }
}

// The display operations with a display that the test answers for, and
// capture streams that the test drives.
class BrowserCaptureTest : public ::testing::Test {
 protected:
  // A display lookup the capture has asked for, held until answer() runs its completion.
  struct Lookup {
    std::uint32_t displayID;
    std::function<void(DisplayResult<CapturableDisplay>)> completion;
  };

  void SetUp() override {
    setMainQueue(main);
    UserDefaults::setStandard(defaults);
    BrowserCapture::Desktop desktop;
    // These callbacks read the fixture's fields when they are called, so a test can withdraw
    // permission or set a start error midway.
    desktop.preflight = [this] { return permission; };
    desktop.isActive = [this](std::uint32_t id) { return id == display.displayID; };
    // The completion is stored rather than called, which lets a test make further requests while a
    // lookup is open. The returned handle has no link to the stored entry, so cancelling it would
    // not remove the lookup.
    desktop.screen = [this](std::uint32_t id, auto completion, Queue&) {
      lookups.push_back({id, std::move(completion)});
      return std::make_shared<Cancellable>();
    };
    desktop.stream = [this](const CapturableDisplay& shown, int width, int height) {
      StreamConfiguration configuration;
      configuration.width = width;
      configuration.height = height;
      auto stream = std::make_shared<FakeCaptureSource>(configuration, shown.displayID, startError);
      streams.push_back(stream);
      return stream;
    };
    // The retry delay is measured on the manual clock, so no test waits in real time.
    desktop.uptime = main->clock();
    capture = std::make_unique<BrowserCapture>(store, desktop);
  }

  // The capture goes first, while the main queue and defaults it was built with are still
  // installed. Clearing both afterwards keeps them from leaking into the next test.
  void TearDown() override {
    capture.reset();
    setMainQueue(nullptr);
    UserDefaults::setStandard(nullptr);
  }

  // The lambda refers to the local parameter, which works because runPending() runs it before this
  // method returns.
  void select(std::optional<BrowserCapture::Target> target) {
    main->async([&] { capture->select(target); });
    main->runPending();
  }

  // Answers the oldest open lookup on the main queue.
  void answer(DisplayResult<CapturableDisplay> result) {
    // A failure here leaves only this helper; the calling test carries on.
    ASSERT_FALSE(lookups.empty());
    auto lookup = std::move(lookups.front());
    // Removed before the completion runs, because that may start another lookup and append to this
    // same list.
    lookups.erase(lookups.begin());
    main->async([lookup, result] { lookup.completion(result); });
    main->runPending();
  }

  // Tests vary only the visit. The default display of 1920x1080 at hd gives a 1536x864 stream.
  BrowserCapture::Target target(std::int64_t visit = 1) const {
    return {visit, display.displayID, StreamResolution::hd};
  }

  std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>([this] { return main->now(); });
  CapturableDisplay display{5, 1920, 1080};
  bool permission = true;
  std::optional<std::string> startError;
  std::vector<Lookup> lookups;
  std::vector<std::shared_ptr<FakeCaptureSource>> streams;
  std::unique_ptr<BrowserCapture> capture;
};

TEST_F(BrowserCaptureTest, CapturesCompletePicturesAsJpegOfTheFittedSize) {
  select(target());
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].displayID, 5u);
  answer(display);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->started());
  EXPECT_EQ(streams[0]->configuration().width, 1536);
  EXPECT_EQ(streams[0]->configuration().height, 864);
  EXPECT_EQ(capture->current(), target());
  EXPECT_EQ(capture->errorMessage(), std::nullopt);
  EXPECT_EQ(store->streamSize(), (FrameStore::Size{1536, 864}));

  streams[0]->deliver(PixelFrame());  // idle: no picture
  streams[0]->drain();
  EXPECT_EQ(store->snapshot(false).number, 0);
  streams[0]->deliver(PixelFrame::allocate(1536, 864));
  streams[0]->drain();
  const auto snapshot = store->snapshot(false);
  EXPECT_EQ(snapshot.number, 1);
  ASSERT_TRUE(snapshot.jpeg);
  EXPECT_EQ(jpegSize(snapshot.jpeg), (PixelSize{1536, 864}));
  EXPECT_EQ(snapshot.displayID, 5u);
}

// Repeating a running target must neither look the display up again nor open another stream.
// Selecting none stops the stream and resets the store's display and size to zero; selecting none
// again changes nothing.
TEST_F(BrowserCaptureTest, SameTargetIsIdempotentAndNoneStops) {
  select(target());
  answer(display);
  select(target());
  select(target());
  EXPECT_TRUE(lookups.empty());
  EXPECT_EQ(streams.size(), 1u);

  select(std::nullopt);
  EXPECT_TRUE(streams[0]->stopped());
  EXPECT_EQ(capture->current(), std::nullopt);
  EXPECT_EQ(store->snapshot(false).displayID, 0u);
  EXPECT_EQ(store->streamSize(), (FrameStore::Size{0, 0}));
  select(std::nullopt);
  EXPECT_TRUE(lookups.empty());
}

// Display and resolution stay the same, so the visit number alone makes the target a new one. The
// higher generation lets a reader of the store tell the two streams apart.
TEST_F(BrowserCaptureTest, NewVisitRestartsTheStreamWithANewGeneration) {
  select(target(1));
  answer(display);
  const auto first = store->snapshot(false).generation;
  select(target(2));
  answer(display);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->stopped());
  EXPECT_FALSE(streams[1]->stopped());
  EXPECT_GT(store->snapshot(false).generation, first);
  EXPECT_EQ(capture->current(), target(2));
}

// The second request does not open its own lookup; it only replaces the wanted target. The first
// answer is then found outdated, so no stream opens and a second lookup starts, whose answer
// serves visit 2.
TEST_F(BrowserCaptureTest, RequestsDuringALookupEndInOneStreamForTheNewest) {
  select(target(1));
  select(target(2));
  ASSERT_EQ(lookups.size(), 1u) << "one loop at a time";
  answer(display);  // the answer for the outdated request starts the next pass
  EXPECT_TRUE(streams.empty());
  ASSERT_EQ(lookups.size(), 1u);
  answer(display);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(capture->current(), target(2));
  EXPECT_EQ(capture->errorMessage(), std::nullopt);
}

TEST_F(BrowserCaptureTest, WithoutPermissionFailsAndWaitsThreeSecondsBeforeRetrying) {
  permission = false;
  select(target());
  EXPECT_EQ(capture->errorMessage(), mainUnavailable);
  EXPECT_EQ(capture->current(), std::nullopt);
  main->advance(2.9);
  // The language is switched so that the message shows whether an attempt was made: still English
  // at 2.9 s means none, Chinese at 3.0 s means a fresh failure.
  defaults->set("appLanguage", "zh-Hans");
  select(target());
  EXPECT_EQ(capture->errorMessage(), mainUnavailable) << "no new attempt within 3 s";
  main->advance(0.1);
  select(target());
  EXPECT_EQ(capture->errorMessage(), "主屏幕暂不可用，请稍后重试。");
  permission = true;
  // The failure at 3.0 s began a new wait, so restored permission does not help the same target
  // yet. Visit 2 is a different target and skips the wait.
  select(target());
  EXPECT_EQ(capture->errorMessage(), "主屏幕暂不可用，请稍后重试。") << "back-off again";
  select(target(2));
  EXPECT_EQ(capture->errorMessage(), std::nullopt) << "a changed target starts at once";
  EXPECT_EQ(lookups.size(), 1u);
}

TEST_F(BrowserCaptureTest, FailuresOfLookupAndStartAreReported) {
  select(target());
  answer(DisplayFailure{"Mirava", 1, "The selected display is unavailable."});
  EXPECT_EQ(capture->errorMessage(), "The selected display is unavailable.");
  // Gets past the wait that follows the failed lookup, so the same target is tried again and this
  // time reaches the stream's start.
  main->advance(3);
  startError = "Cannot open the display";
  select(target());
  answer(display);
  EXPECT_EQ(capture->errorMessage(), "Cannot open the display");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->stopped()) << "a stream that did not start is stopped";
  EXPECT_EQ(store->snapshot(false).displayID, 0u);
}

TEST_F(BrowserCaptureTest, StreamThatStopsByItselfIsReportedOnlyWhileCurrent) {
  select(target(1));
  answer(display);
  select(target(2));
  answer(display);
  streams[0]->finish("old stream");  // already replaced and stopped: never delivered
  streams[0]->drain();
  main->runPending();
  EXPECT_EQ(capture->errorMessage(), std::nullopt);

  streams[1]->finish("The display went away.");
  // The end of the stream is handled in two stages, first by the stream and then on the main
  // queue, so both have to run before the error can be read.
  streams[1]->drain();
  main->runPending();
  EXPECT_EQ(capture->errorMessage(), "The display went away.");
  EXPECT_EQ(capture->current(), std::nullopt);
  EXPECT_EQ(store->snapshot(false).displayID, 0u);
  main->advance(3);
  select(target(2));
  answer(display);
  EXPECT_EQ(capture->current(), target(2));
  EXPECT_TRUE(streams[1]->stopped()) << "the dead stream is removed by the next pass";
}

// A frame that arrives late from the first stream must not appear under visit 2. The second stream
// has delivered nothing, so any number other than 0 would come from the old one.
TEST_F(BrowserCaptureTest, PicturesOfAReplacedStreamNeverReachTheStore) {
  select(target(1));
  answer(display);
  auto old = streams[0];
  select(target(2));
  answer(display);
  old->deliver(PixelFrame::allocate(1536, 864));
  old->drain();
  EXPECT_EQ(store->snapshot(false).number, 0);
}

}  // namespace
}  // namespace mirava
