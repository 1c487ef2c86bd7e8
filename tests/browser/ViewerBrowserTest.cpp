// The viewer page in a real headless Chromium against a real server on
// loopback. A producer thread plays the capture: it starts a source for every
// new visit and stores a new JPEG every 100 ms while it is not paused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "browser/DisplayServer.h"
#include "browser/JpegEncoder.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "support/chromium/HeadlessChromium.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Width and height differ, so a picture with its sides swapped would fail the size check in the
// page.
constexpr int frameWidth = 96;
constexpr int frameHeight = 64;

// Fills every pixel with four bytes in the order blue, green, red, 255. Each row is fetched
// through mutableRow(), so the loop makes no assumption about padding between rows.
PixelFrame solid(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  auto frame = PixelFrame::allocate(frameWidth, frameHeight);
  for (int y = 0; y < frame.height(); ++y) {
    std::uint8_t* row = frame.mutableRow(y);
    for (int x = 0; x < frame.width(); ++x) {
      row[4 * x] = blue;
      row[4 * x + 1] = green;
      row[4 * x + 2] = red;
      row[4 * x + 3] = 255;
    }
  }
  return frame;
}

class Producer {
 public:
  explicit Producer(std::shared_ptr<FrameStore> store) : store_(std::move(store)), thread_([this] { run(); }) {}
  ~Producer() {
    // Must come before the join, since run() leaves its loop only on this flag. The join can then
    // last for the rest of one 100 ms pause.
    stop_ = true;
    thread_.join();
  }
  void pause(bool paused) { paused_ = paused; }

 private:
  void run() {
    JpegEncoder encoder;
    // The visit a source was last started for. It begins empty, so the first visit differs from it
    // and gets a source as well.
    std::optional<std::int64_t> served;
    std::int64_t generation = 0;
    for (int n = 0; !stop_; ++n) {
      const auto visit = store_->activeVisit();
      // A new visit makes the old generation stale and its updates would be dropped, so a fresh
      // one is taken before the next picture is stored. This happens even while paused; the pause
      // holds back only pictures.
      if (visit && visit != served) {
        generation = store_->setDisplay(1, frameWidth, frameHeight);
        served = visit;
      }
      if (visit && !paused_) {
        // The cast wraps at 256: step 6 gives 222 and step 7 gives 259, stored as 3. Neighbouring
        // steps therefore never share a colour.
        const auto level = static_cast<std::uint8_t>(n * 37);
        store_->update(encoder.encode(solid(level, 255 - level, 128)), generation);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::shared_ptr<FrameStore> store_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  // Declared last, because the thread starts in the constructor and run() uses the members above
  // at once.
  std::thread thread_;
};

class ViewerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves out the test body, but TearDown() still runs, so it has to cope with a server
    // that was never made.
    if (!test::HeadlessChromium::executable()) GTEST_SKIP() << "chromium is not installed";
    setMainQueue(main);
    UserDefaults::setStandard(std::make_shared<MemoryDefaults>());
    server = std::make_unique<DisplayServer>(store);  // the page installed in the build tree
    server->start();
    // Work queued on the main queue runs only when the test calls runPending(), so the loop
    // alternates that with 1 ms sleeps until the port is known, giving up after 5000 rounds.
    for (int i = 0; i < 5000 && !server->port(); ++i) {
      main->runPending();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(server->port());
  }

  void TearDown() override {
    // The server goes first, while the main queue and defaults it was created under are still
    // installed.
    server.reset();
    setMainQueue(nullptr);
    UserDefaults::setStandard(nullptr);
  }

  // Dereferences the port, so it may be called only after SetUp() has seen one.
  std::string viewerAddress() const {
    return "http://127.0.0.1:" + std::to_string(*server->port()) + "/?token=" + server->token();
  }

  template <class Predicate>
  bool eventually(Predicate predicate, double seconds) {
    const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
    // The predicate is tried before the deadline is looked at, so a condition that already holds
    // succeeds even with zero seconds.
    while (!predicate()) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
  std::unique_ptr<DisplayServer> server;
};

TEST_F(ViewerBrowserTest, PagePaintsConfirmsAndExpires) {
  Producer producer(store);
  test::HeadlessChromium chromium;
  ASSERT_TRUE(chromium.running()) << chromium.diagnostics();
  const auto page = chromium.openPage(viewerAddress());
  ASSERT_TRUE(page) << chromium.diagnostics();

  // Live: a painted frame of the source's size, confirmed back to the store.
  ASSERT_TRUE(chromium.waitFor(*page, "document.body.dataset.state === 'live'", 20)) << chromium.diagnostics();
  // The natural size comes from the decoded picture and not from the page layout, so it shows that
  // the producer's JPEG arrived and was readable.
  EXPECT_EQ(chromium.evaluate(*page, "[document.getElementById('screen').naturalWidth, document.getElementById('screen').naturalHeight]"),
            nlohmann::json({frameWidth, frameHeight}));
  EXPECT_TRUE(eventually([&] { return store->hasDisplayedFrame(); }, 10)) << "no confirmation reached the store";
  const auto visit = store->activeVisit();
  ASSERT_TRUE(visit);
  const std::string shownFrame = "Number(document.getElementById('screen').dataset.frame)";
  // The number is pasted into the next condition as text: if frame 12 is shown, the page waits for
  // a frame greater than 12.
  const auto first = chromium.evaluate(*page, shownFrame);
  ASSERT_TRUE(first && first->is_number());
  EXPECT_TRUE(chromium.waitFor(*page, shownFrame + " > " + first->dump(), 10)) << "frames keep coming";

  // Quiet: several long polls end with 204; the visit and the picture stay.
  producer.pause(true);
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(store->activeVisit(), visit) << "quiet long polls keep the visit";
  EXPECT_TRUE(store->hasDisplayedFrame());
  EXPECT_EQ(chromium.evaluate(*page, "document.body.dataset.state"), "live");
  // Read before the producer resumes, so a greater number afterwards has to come from a picture
  // stored after the pause.
  const auto quiet = chromium.evaluate(*page, shownFrame);
  producer.pause(false);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(chromium.waitFor(*page, shownFrame + " > " + quiet->dump(), 10));

  // Expired: the server's text is shown and the page stops asking.
  main->runPending();
  server->disconnectViewers();
  ASSERT_TRUE(chromium.waitFor(*page, "document.body.dataset.state === 'expired'", 10)) << chromium.diagnostics();
  EXPECT_EQ(chromium.evaluate(*page, "document.getElementById('message').textContent"),
            "This link has expired. Scan the QR code in Mirava on your computer again.");
  // Forgets the requests made so far, so the count two seconds later covers only later ones. The
  // trailing true gives the expression a plain value to return.
  chromium.evaluate(*page, "performance.clearResourceTimings(), true");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(chromium.evaluate(*page, "performance.getEntriesByType('resource').length"), 0)
      << "requests after the link expired";
  EXPECT_EQ(store->activeVisit(), std::nullopt);
}

}  // namespace
}  // namespace mirava
