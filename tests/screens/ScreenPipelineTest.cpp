#include "screens/ScreenPipeline.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/Trace.h"

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include "platform/dispatch/ManualQueue.h"
#include "support/FakeCaptureSource.h"
#include "support/peer/EncodedFrames.h"
#include "support/peer/H264Decoder.h"
#include "support/peer/TestPictures.h"

namespace mirava {
namespace {

using test::EncodedFrames;
using test::FakeCaptureSource;

struct LabelCase {
  std::string key;
  std::string label;
};

std::ostream& operator<<(std::ostream& out, const LabelCase& c) { return out << c.key; }

TEST(ScreenPipelineLabelTest, NamesTheQueueAfterTheKeysFirstEightCharacters) {
  const LabelCase cases[] = {
      {"0123456789AB", "Mirava.capture.01234567"},
      {"anon-7", "Mirava.capture.anon-7"},
      {"", "Mirava.capture."},
      {"12345678", "Mirava.capture.12345678"},
      {"日本語のキーボードです", "Mirava.capture.日本語のキーボー"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenPipeline::queueLabel(c.key), c.label) << c;
}

TEST(ScreenPipelinePtsTest, PresentationTimesRiseStrictly) {
  struct Case {
    std::int64_t last;
    double uptime;
    std::int64_t next;
  };
  const Case cases[] = {
      {0, 12.3456, 12345},      // whole milliseconds of uptime
      {12345, 12.3456, 12346},  // same millisecond: one more
      {5000, 1.0, 5001},        // never below the last one
      {0, 0.0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(nextPresentationTime(c.last, c.uptime), c.next) << c.last << " " << c.uptime;
}

class ScreenPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(main);
    CaptureHooks hooks;
    hooks.makeStream = [this](const CapturableDisplay& target, int width, int height, const FloatRect& rect) {
      StreamConfiguration configuration;
      configuration.width = width;
      configuration.height = height;
      configuration.sourceRect = rect;
      source = std::make_shared<FakeCaptureSource>(configuration, target.displayID, startError);
      return source;
    };
    hooks.displayBounds = [this](std::uint32_t id) { return id == 7 ? displayBounds : ScreenRect{}; };
    pipeline = ScreenPipeline::make("0123456789AB", hooks);
    frames.attach(pipeline->encoder());
    pipeline->hasSubscribers = [this] { return subscribers.load(); };
    pipeline->isCongested = [this] { return congested.load(); };
    pipeline->onStop = [this](const std::string& message) { stops.push_back(message); };
  }

  void TearDown() override {
    if (pipeline) pipeline->stop();
    pipeline.reset();
    setMainQueue(nullptr);
  }

  void startMirror() {
    ASSERT_FALSE(pipeline->start(std::nullopt, CapturableDisplay{1, 1024, 768}, 1024, 768, 320, 240, {}));
  }
  void startVirtual() {
    ASSERT_FALSE(pipeline->start(VDHandle{7, nullptr, 0, {}, false}, CapturableDisplay{7, 1024, 768}, 1024, 768, 320, 240, {}));
  }

  static PixelFrame picture(int i) { return test::gradient(320, 240, i * 40); }

  // Hands the pictures over and waits until the pipeline's queue took them.
  void deliver(std::initializer_list<int> pictures, ScreenRect rect = {}) {
    for (int i : pictures) source->deliver(picture(i), rect);
    source->drain();
  }

  // Waits for exactly `count` frames in all; a later frame would show up
  // behind the next one, since the encoder delivers in order.
  std::vector<WireFrame> framesAfter(std::size_t count) {
    EXPECT_TRUE(frames.waitFor(count));
    return frames.frames();
  }

  // Which of the test pictures the frame shows (by far the closest one), by
  // decoding `all` up to it.
  int shown(const std::vector<WireFrame>& all, std::size_t index) {
    test::H264Decoder decoder;
    std::optional<test::DecodedPicture> decoded;
    for (std::size_t i = 0; i <= index; ++i) decoded = decoder.decode(all[i]);
    if (!decoded) return -1;
    PixelFrame bgra = decoded->toBGRA();
    int best = -1;
    double bestScore = 0;
    for (int i = 0; i < 10; ++i) {
      const double score = test::psnr(bgra, picture(i));
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    }
    return bestScore > 30 ? best : -1;
  }

  std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
  std::shared_ptr<ScreenPipeline> pipeline;
  std::shared_ptr<FakeCaptureSource> source;
  std::optional<std::string> startError;
  ScreenRect displayBounds{1024, 0, 1024, 768};
  std::atomic<bool> subscribers{true};
  std::atomic<bool> congested{false};
  std::vector<std::string> stops;
  EncodedFrames frames;
};

TEST_F(ScreenPipelineTest, CompletePicturesAreCountedAndEncodedIdleOnesNeither) {
  startMirror();
  ASSERT_TRUE(source->started());
  source->deliver(PixelFrame());
  deliver({1});
  source->deliver(PixelFrame());
  deliver({2});
  EXPECT_EQ(pipeline->frameCount(), 2);
  auto out = framesAfter(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_FALSE(out[1].keyframe);
  EXPECT_EQ(shown(out, 1), 2);
}

TEST_F(ScreenPipelineTest, CongestionHoldsOnlyTheNewestPictureUntilRelief) {
  startMirror();
  congested = true;
  deliver({1, 2, 3, 4, 5});
  EXPECT_EQ(pipeline->frameCount(), 5);
  congested = false;
  pipeline->encodeLatestIfPending();
  pipeline->encodeLatestIfPending();  // nothing new: encodes nothing
  source->drain();
  deliver({6});  // the one frame after relief shows that nothing else came in between
  auto out = framesAfter(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(shown(out, 0), 5);
  EXPECT_EQ(shown(out, 1), 6);
  EXPECT_EQ(pipeline->frameCount(), 6);
}

TEST_F(ScreenPipelineTest, KeyFrameResendReencodesTheNewestPictureEvenWhenCongested) {
  startMirror();
  deliver({1});
  ASSERT_TRUE(frames.waitFor(1));
  congested = true;
  deliver({2});
  pipeline->resendKeyframe();
  source->drain();
  ASSERT_TRUE(frames.waitFor(2));
  // The held picture is still pending: relief encodes it once more.
  congested = false;
  pipeline->encodeLatestIfPending();
  auto out = framesAfter(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ((std::vector<bool>{out[0].keyframe, out[1].keyframe, out[2].keyframe}),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(shown(out, 1), 2);
  EXPECT_EQ(shown(out, 2), 2);
}

TEST_F(ScreenPipelineTest, WithoutSubscribersPicturesAreCountedNotEncodedAndAResendOnlyArms) {
  startMirror();
  deliver({1, 2});
  ASSERT_TRUE(frames.waitFor(2));
  subscribers = false;
  deliver({3});
  pipeline->resendKeyframe();
  source->drain();
  subscribers = true;
  deliver({4});
  auto out = framesAfter(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ((std::vector<bool>{out[0].keyframe, out[1].keyframe, out[2].keyframe}),
            (std::vector<bool>{true, false, true}));
  EXPECT_EQ(shown(out, 2), 4);
  EXPECT_EQ(pipeline->frameCount(), 4);
}

TEST_F(ScreenPipelineTest, VirtualDisplayFramesMustComeFromWhereTheDisplaySitsNow) {
  std::vector<std::string> traces;
  std::mutex traceLock;
  setTraceSink([&](std::string_view line) {
    std::lock_guard<std::mutex> guard(traceLock);
    traces.emplace_back(line);
  });
  startVirtual();
  deliver({1}, displayBounds);
  deliver({2}, ScreenRect{0, 0, 1024, 768});  // grabbed before a move: dropped
  deliver({4}, ScreenRect{0, 0, 1024, 768});  // and again, said once
  deliver({3});                              // no rectangle given: let through
  EXPECT_EQ(pipeline->frameCount(), 2);
  auto out = framesAfter(2);
  EXPECT_EQ(shown(out, 1), 3);
  setTraceSink(nullptr);
  // The trace says which picture was held back, and why.
  EXPECT_EQ(traces, (std::vector<std::string>{"Mirava screen 01234567: a picture taken at 0,0 1024x768 was dropped, "
                                              "the display is at 1024,0 1024x768"}));
}

TEST_F(ScreenPipelineTest, MirrorsNeverCheckTheRectangle) {
  startMirror();
  deliver({1}, ScreenRect{0, 0, 1024, 768});
  deliver({2}, ScreenRect{5, 5, 10, 10});
  EXPECT_EQ(pipeline->frameCount(), 2);
}

TEST_F(ScreenPipelineTest, AStreamThatEndsByItselfIsReportedOnTheMainQueue) {
  startVirtual();
  source->finish("The display went away.");
  source->drain();
  EXPECT_TRUE(stops.empty());
  main->runPending();
  EXPECT_EQ(stops, std::vector<std::string>{"The display went away."});
}

TEST_F(ScreenPipelineTest, StoppingEndsTheStreamAndLaterReportsAreIgnored) {
  startVirtual();
  deliver({1});
  auto stream = source;
  pipeline->stop();
  EXPECT_TRUE(stream->stopped());
  EXPECT_FALSE(pipeline->display().has_value());
  EXPECT_EQ(pipeline->frameCount(), 1);  // the count survives the stop
  // The stream's own end after the stop reaches nobody.
  stream->finish("late");
  stream->drain();
  main->runPending();
  EXPECT_TRUE(stops.empty());
  // Nothing is held any more: a resend encodes nothing.
  pipeline->resendKeyframe();
  pipeline->encodeLatestIfPending();
  stream->drain();
  // The encoder hands frames out from its own thread: the one picture taken
  // before the stop may still be on its way.
  ASSERT_TRUE(frames.waitFor(1));
  EXPECT_EQ(frames.total(), 1u);
}

TEST_F(ScreenPipelineTest, ANewStreamSizeReconfiguresTheStreamAndStartsAKeyFrame) {
  ASSERT_FALSE(pipeline->start(std::nullopt, CapturableDisplay{1, 1920, 1080}, 1920, 1080, 320, 240,
                               FloatRect{656.25, 0, 607.5, 1080}));
  deliver({1, 2});
  pipeline->updateStreamSize(640, 480);
  EXPECT_EQ(source->updates(), 1);
  const StreamConfiguration configuration = source->configuration();
  EXPECT_EQ(configuration.width, 640);
  EXPECT_EQ(configuration.height, 480);
  EXPECT_EQ(configuration.sourceRect, (FloatRect{656.25, 0, 607.5, 1080}));
  source->deliver(test::colourBars(640, 480));
  source->drain();
  auto out = framesAfter(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2].keyframe);
  EXPECT_EQ(pipeline->encoder().encodedSize(), (H264Encoder::Size{640, 480}));
}

TEST_F(ScreenPipelineTest, APipelineReleasedInsideItsOwnCallbackEndsCleanly) {
  startMirror();
  std::promise<void> inside, released;
  auto releasedFuture = released.get_future();
  pipeline->hasSubscribers = [&] {
    inside.set_value();
    releasedFuture.wait();
    return false;
  };
  auto insideFuture = inside.get_future();
  source->deliver(picture(1));
  insideFuture.wait();
  std::weak_ptr<ScreenPipeline> weak = pipeline;
  pipeline.reset();  // the callback now holds the last reference
  released.set_value();
  auto stream = source;
  source.reset();
  while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The queue and the stream are let go on the main queue, never by their own thread.
  main->runPending();
  EXPECT_TRUE(stream->stopped());
}

TEST_F(ScreenPipelineTest, AStreamThatCannotStartGivesItsErrorAndStopStillEndsIt) {
  startError = "Capture is not possible.";
  auto error = pipeline->start(std::nullopt, CapturableDisplay{1, 1024, 768}, 1024, 768, 320, 240, {});
  EXPECT_EQ(error, std::optional<std::string>("Capture is not possible."));
  pipeline->stop();
  EXPECT_TRUE(source->stopped());
}

// A frame the pipeline drops (grabbed where the display no longer sits)
// still changed the screen: the next frame's region, counted from the dropped
// one, must not stand for what changed since the last encoded picture.
TEST_F(ScreenPipelineTest, AfterADroppedFrameThePictureIsCodedWhole) {
  startVirtual();
  PixelFrame picture = test::desktopLike(320, 240, 2);
  source->deliver(picture, displayBounds);
  source->drain();
  auto withGlyph = [&](const PixelRect& glyph) {
    PixelFrame next = PixelFrame::allocate(320, 240);
    std::copy(picture.data(), picture.data() + picture.byteSize(), next.mutableData());
    test::fillRect(next, glyph.x, glyph.y, glyph.width, glyph.height, 20, 20, 24);
    picture = next;
    ChangedRegion region = ChangedRegion::nothing();
    region.add(glyph);
    return region;
  };
  const ChangedRegion first = withGlyph({100, 90, 6, 10});
  source->deliver(picture, ScreenRect{0, 0, 1024, 768}, first);  // stale: dropped
  const ChangedRegion second = withGlyph({180, 150, 6, 10});
  source->deliver(picture, displayBounds, second);
  source->drain();
  const auto out = framesAfter(2);
  test::H264Decoder decoder;
  PixelFrame shown;
  for (const auto& frame : out) {
    if (auto decoded = decoder.decode(frame)) shown = decoded->toBGRA();
  }
  EXPECT_LE(test::worstBlockError(shown, picture), 6.0);
}

}  // namespace
}  // namespace mirava
