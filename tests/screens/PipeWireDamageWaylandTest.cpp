// The damage path of the PipeWire capture against the real PipeWire daemon,
// with a video node of the test's own standing in for the compositor (mutter
// 43 sends no damage at all, mutter 48 only in its desktop's coordinates):
// damage given in the picture's coordinates, in the desktop's, in points of a
// scaled monitor and inside a crop is taken at the right pixels, and only
// there, which shows that it was used and not passed over for a comparison;
// a picture taken after the display moved is compared whole; and of what
// queued up behind a busy consumer only the newest is read, with the damage
// of every picture since the one before, and the producer has the others
// back while that one is still being read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/pipewire/PipeWireStream.h"
#include "platform/pipewire/StreamPlace.h"
#include "screens/systems/PipeWireCaptureStream.h"
#include "support/wayland/DamageChecks.h"
#include "support/wayland/PipeWireOnly.h"
#include "support/wayland/PipeWireProducer.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::PipeWireOnly;
using test::PipeWireProducer;
using test::colourAt;
using test::rgb::kBlack;
using test::rgb::kBlue;
using test::rgb::kRed;
using test::rgb::kWhite;

// How the producer gives its damage and where the display sits.
struct DamageCase {
  const char* name;
  // The display's place, as the display system tells the stream.
  std::optional<pipewire::StreamPlace> place;
  // The buffer's size and the crop inside it (none: the whole buffer is the picture).
  int bufferWidth;
  int bufferHeight;
  std::optional<PixelRect> crop;
  // A rectangle of the picture's pixels as the producer gives it as damage.
  PixelRect (*given)(const PixelRect& picture);
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.name; }

constexpr int kWidth = 320;
constexpr int kHeight = 240;

class PipeWireDamageWaylandTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(pipewire_.start(&why)) << why;
    queue_ = std::make_shared<SerialQueue>("Mirava.capture.test");
  }
  void TearDown() override {
    if (stream_) stream_->stop();
    stream_.reset();
    producer_.reset();
  }

  // The producer's node read by a capture stream at the picture's own size,
  // its place told by `place_`.
  void connect(int bufferWidth, int bufferHeight) {
    std::string why;
    producer_ = PipeWireProducer::start({bufferWidth, bufferHeight, 4}, &why);
    ASSERT_TRUE(producer_) << why;
    StreamConfiguration configuration;
    configuration.width = kWidth;
    configuration.height = kHeight;
    stream_ = std::make_shared<PipeWireCaptureStream>(
        1, configuration, PipeWireSource{producer_->node(), bufferWidth, bufferHeight},
        [] { return ScreenRect{0, 0, kWidth, kHeight}; },
        [this] {
          std::lock_guard<std::mutex> guard(placeLock_);
          return place_;
        });
    frames_.attach(*stream_);
    ASSERT_EQ(stream_->start(queue_), std::nullopt);
    ASSERT_TRUE(producer_->awaitLinked()) << "the stream linked to the producer";
  }
  void setPlace(std::optional<pipewire::StreamPlace> place) {
    std::lock_guard<std::mutex> guard(placeLock_);
    place_ = place;
  }

  PipeWireOnly pipewire_;
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<PipeWireProducer> producer_;
  std::shared_ptr<PipeWireCaptureStream> stream_;
  test::Frames frames_;
  std::mutex placeLock_;
  std::optional<pipewire::StreamPlace> place_;
};

// A change with its damage, and beside it a change the producer does not
// declare: only the damage is read.
TEST_P(PipeWireDamageWaylandTest, TheDamageIsReadAtItsPixelsAndOnlyThere) {
  const DamageCase& c = GetParam();
  setPlace(c.place);
  connect(c.bufferWidth, c.bufferHeight);
  ASSERT_FALSE(HasFatalFailure());
  test::expectDamageReadOnlyThere(*producer_, frames_, {c.bufferWidth, c.bufferHeight, c.crop}, c.given);
}

// Right of a 1440-wide main display, at (1440, 0).
PixelRect inDesktop(const PixelRect& r) { return PixelRect{r.x + 1440, r.y, r.width, r.height}; }
// A monitor at scale 2 in a logical layout, at (1440, 0): damage in points,
// rounded outwards as a compositor does.
PixelRect inPoints(const PixelRect& r) {
  const int left = r.x / 2, top = r.y / 2, right = (r.maxX() + 1) / 2, bottom = (r.maxY() + 1) / 2;
  return PixelRect{1440 + left, top, right - left, bottom - top};
}
PixelRect asItIs(const PixelRect& r) { return r; }
// Inside a buffer whose picture is its crop at (16, 8).
PixelRect inBufferAt16x8(const PixelRect& r) { return PixelRect{r.x + 16, r.y + 8, r.width, r.height}; }
PixelRect inBufferAt16x8InDesktop(const PixelRect& r) { return inDesktop(inBufferAt16x8(r)); }

INSTANTIATE_TEST_SUITE_P(
    Producers, PipeWireDamageWaylandTest,
    ::testing::Values(
        DamageCase{"inThePicture", pipewire::StreamPlace{1440, 0}, kWidth, kHeight, std::nullopt, asItIs},
        DamageCase{"inTheDesktop", pipewire::StreamPlace{1440, 0}, kWidth, kHeight, std::nullopt, inDesktop},
        DamageCase{"inPointsOfAScaledMonitor", pipewire::StreamPlace{1440, 0, 2}, kWidth, kHeight, std::nullopt,
                   inPoints},
        DamageCase{"insideACrop", pipewire::StreamPlace{1440, 0}, kWidth + 48, kHeight + 24,
                   PixelRect{16, 8, kWidth, kHeight}, inBufferAt16x8},
        DamageCase{"insideACropInTheDesktop", pipewire::StreamPlace{1440, 0}, kWidth + 48, kHeight + 24,
                   PixelRect{16, 8, kWidth, kHeight}, inBufferAt16x8InDesktop}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

using PipeWireMovedDisplayWaylandTest = PipeWireDamageWaylandTest;

// The compositor's damage of a picture taken as the display moved may be at
// its old place: the first picture at a new place is compared whole.
TEST_F(PipeWireMovedDisplayWaylandTest, ThePictureAfterAMoveIsComparedWhole) {
  setPlace(pipewire::StreamPlace{100, 0});
  connect(kWidth, kHeight);
  ASSERT_FALSE(HasFatalFailure());
  producer_->paint({0, 0, kWidth, kHeight}, kWhite);
  ASSERT_TRUE(test::sendUntil(*producer_, frames_, {}, std::nullopt,
                              [](const CapturedFrame& f) { return colourAt(f.picture, 5, 5) == kWhite; }));
  const PixelRect change{50, 50, 20, 20};
  producer_->paint(change, kBlue);
  // Told at the old place (100, 0), read at the new one (0, 0) it would be (150, 50).
  setPlace(pipewire::StreamPlace{0, 0});
  ASSERT_TRUE(producer_->send({PixelRect{150, 50, 20, 20}}));
  auto blue = frames_.next([&](const CapturedFrame& f) { return colourAt(f.picture, 55, 55) == kBlue; });
  ASSERT_TRUE(blue) << "the change made as the display moved arrives";
  EXPECT_EQ(colourAt(blue->picture, 69, 69), kBlue);
}

// What a PipeWireStream hands on, read on PipeWire's thread, where the test
// holds the consumer busy inside the callback: picture k (from 0) is held
// until `allowed` > k.
struct Consumer {
  struct Seen {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    std::vector<PixelRect> damage;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF; }
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
  std::size_t allowed = SIZE_MAX;
  bool holding = false;

  void take(const pipewire::Picture& picture) {
    Seen s;
    s.width = picture.width;
    s.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
      std::memcpy(s.pixels.data() + static_cast<std::size_t>(y) * picture.width,
                  picture.data + static_cast<std::size_t>(y) * picture.stride, static_cast<std::size_t>(picture.width) * 4);
    s.damage = picture.damage;
    std::unique_lock<std::mutex> guard(lock);
    const std::size_t index = seen.size();
    seen.push_back(std::move(s));
    holding = index >= allowed;
    changed.notify_all();
    changed.wait_for(guard, 30s, [&] { return index < allowed; });
    holding = false;
    changed.notify_all();
  }
  template <class Done>
  bool await(Done done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return done(); });
  }
  void allow(std::size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    allowed = count;
    changed.notify_all();
  }
};

// Lets a held consumer go on when the test ends, so that stopping the stream
// does not wait for it.
struct ReleasedAtEnd {
  Consumer& consumer;
  ~ReleasedAtEnd() { consumer.allow(SIZE_MAX); }
};

// Sends nothing-changed pictures until the consumer's newest shows what
// `done` asks: PipeWire may keep what queued at the producer until its next
// picture. Past the bound only another picture is sent.
template <class Done>
bool sendUntilShown(PipeWireProducer& producer, Consumer& consumer, Done done) {
  for (int picture = 0; picture < 8; ++picture) {
    if (!producer.send({})) return false;
    if (consumer.await([&] { return !consumer.seen.empty() && done(consumer.seen.back()); }, 2s)) return true;
  }
  return false;
}

// What a try of a busy consumer saw.
struct BusyTry {
  // False when PipeWire dropped a picture on the way (the stream counted it
  // missed), or a late first picture was held in place of the first change:
  // then it shows nothing of how several that queued are read.
  bool judged = false;
  // Of the pictures queued, the first `shows` show in the one read next.
  std::size_t shows = 0;
  // Pixels changed but not in the damage handed on.
  int lost = 0;
  // The buffers passed over were back at the producer while the consumer
  // still read the newest.
  bool returned = false;
  bool stillReading = false;
};

// The consumer, busy with a first change, is sent the `queued` changes each
// in a buffer of its own, then freed; it reads the next picture and is held
// there while the producer looks at what came back.
void tryBusyConsumer(const std::vector<PixelRect>& queued, BusyTry* result) {
  PipeWireOnly pipewire;
  std::string why;
  ASSERT_TRUE(pipewire.start(&why)) << why;
  // A buffer for each picture sent while the consumer is busy, and more.
  auto producer = PipeWireProducer::start({kWidth, kHeight, 8}, &why);
  ASSERT_TRUE(producer) << why;
  Consumer consumer;
  pipewire::PipeWireStream stream;
  stream.onPicture = [&](const pipewire::Picture& picture) { consumer.take(picture); };
  pipewire::StreamRequest request;
  request.node = producer->node();
  request.width = kWidth;
  request.height = kHeight;
  ASSERT_EQ(stream.start(request), std::nullopt);
  ReleasedAtEnd release{consumer};
  ASSERT_TRUE(producer->awaitLinked());

  // The first picture may come before the consumer's side is ready for it.
  ASSERT_TRUE(sendUntilShown(*producer, consumer, [](const Consumer::Seen&) { return true; }));
  std::size_t base = 0;
  {
    std::lock_guard<std::mutex> guard(consumer.lock);
    base = consumer.seen.size();
  }

  // Each change is sent once the one before has left the producer, which
  // PipeWire does only once the consumer took the one before that off the
  // link: so all but the last two are queued in the consumer's stream when
  // it is free again (the last ones may still be on their way).
  consumer.allow(base);
  const PixelRect first{10, 10, 10, 10};
  producer->paint(first, kRed);
  ASSERT_TRUE(producer->send({first}));
  const std::uint64_t read = producer->sent();
  // PipeWire 1.4 may keep a picture queued right behind the one before at
  // the producer until its next; a try where it did shows nothing of what
  // queues at the consumer.
  if (!consumer.await([&] { return consumer.holding && consumer.seen.size() == base + 1; }, 2s)) return;
  bool heldFirst = false;
  {
    // Not a first picture that came late.
    std::lock_guard<std::mutex> guard(consumer.lock);
    heldFirst = consumer.seen[base].at(first.x + 5, first.y + 5) == kRed;
  }
  for (const PixelRect& r : queued) {
    producer->paint(r, kBlue);
    ASSERT_TRUE(producer->send({r})) << "a free buffer for each";
    ASSERT_TRUE(producer->awaitHandedOn()) << "the picture left the producer";
  }
  const std::uint64_t firstQueued = read + 1;
  const auto blue = [](const PixelRect& r) {
    return [r](const Consumer::Seen& seen) { return seen.at(r.x + 5, r.y + 5) == kBlue; };
  };

  // Free again, and busy with the next picture it reads.
  consumer.allow(base + 1);
  ASSERT_TRUE(consumer.await([&] { return consumer.seen.size() == base + 2 && consumer.holding; }))
      << "the next picture came";
  {
    std::lock_guard<std::mutex> guard(consumer.lock);
    const auto& before = consumer.seen[base];
    const auto& next = consumer.seen[base + 1];
    // The pictures paint on: the one read shows every change up to its own.
    result->shows = queued.size();
    while (result->shows > 0 && !blue(queued[result->shows - 1])(next)) --result->shows;
    if (!next.damage.empty()) {
      ChangedRegion region = ChangedRegion::nothing();
      for (const PixelRect& r : next.damage) region.add(r);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          if (next.at(x, y) != before.at(x, y) && !region.covers(x, y)) ++result->lost;
    }
  }
  // Back at the producer: the one read before, and every other queued at the
  // consumer but the one it reads.
  std::set<std::uint64_t> back = {read};
  for (std::size_t i = 0; i + 2 < queued.size(); ++i)
    if (i + 1 != result->shows) back.insert(firstQueued + i);
  result->returned = producer->awaitReturned(back);
  {
    std::lock_guard<std::mutex> guard(consumer.lock);
    result->stillReading = consumer.seen.size() == base + 2;
  }

  consumer.allow(SIZE_MAX);
  // Nothing painted was lost: it all shows once the producer's next pictures
  // (nothing changed in them) have brought what was still on its way.
  ASSERT_TRUE(sendUntilShown(*producer, consumer, blue(queued.back())));
  result->judged = heldFirst && stream.missed() == 0;
  stream.stop();
}

TEST(PipeWireBusyConsumerWaylandTest, OfWhatQueuedBehindABusyConsumerOnlyTheNewestIsReadWithAllTheDamageSince) {
  const std::vector<PixelRect> queued = {
      {100, 10, 10, 10}, {140, 10, 10, 10}, {180, 10, 10, 10}, {220, 10, 10, 10}, {260, 10, 10, 10}};
  // PipeWire 0.3 now and then drops a picture handed on behind a busy
  // consumer, and 1.4 all but the newest: such a try shows nothing of how
  // several that queued are read, and another is made.
  BusyTry result;
  for (int attempt = 0; attempt < 6 && !result.judged; ++attempt) {
    result = BusyTry();
    tryBusyConsumer(queued, &result);
    ASSERT_FALSE(HasFatalFailure());
    // Whatever was dropped, the damage handed on holds every change or says
    // that this is not known.
    EXPECT_EQ(result.lost, 0) << "pixels changed outside the damage handed on";
  }
  if (!result.judged) {
    const std::string version = PipeWireProducer::libraryVersion();
    // PipeWire 0.3 does queue them: there a try that is never judged is a fault.
    ASSERT_NE(version.rfind("0.", 0), 0u) << "no try could be judged on PipeWire " << version;
    GTEST_SKIP() << "PipeWire " << version
                 << " queued no two pictures at the busy consumer without dropping one, in every try (1.4 and later "
                    "hand a busy consumer only the newest), so there is nothing passed over to see";
  }
  EXPECT_GE(result.shows + 2, queued.size()) << "of the pictures queued at the consumer an older one was read";
  // All that had queued were taken at once, and those not read went back at once.
  EXPECT_TRUE(result.returned) << "pictures passed over did not go back while the newest was read";
  EXPECT_TRUE(result.stillReading) << "the consumer went on meanwhile";
}

}  // namespace
}  // namespace mirava
