#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/defaults/UserDefaults.h"
#include "services/MacReporter.h"
#include "platform/dispatch/SerialQueue.h"
#include "services/ManualMain.h"
#include "support/webservice/LocalWebService.h"

namespace mirava {
namespace {

using namespace MacReportProtocol;
using test::LocalWebService;

const std::string token(64, 'a');
const std::string macUUID = "6B29FC40-CA47-1067-B31D-00DD010662DA";
const std::string acceptedReply =
    R"({"ok":true,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"now"})";

Mac testMac() {
  return {macUUID, "Studio", {"Desktop", "Ryzen", "x86_64", 8, 1ULL << 34, {}}, {"6.1.0", "Debian 12"}, {"0.1.0", "1"}};
}

Device ipadNumber(int n, DeviceConnection connection = DeviceConnection::wifi) {
  char id[37];
  std::snprintf(id, sizeof id, "0F1E2D3C-4B5A-6978-8796-%012d", n);
  return {IDType::idfv, id, "iPad", {"iPad13,4", std::nullopt, "arm64", 8, 1ULL << 33, {{2388, 1668, 2.0}}},
          {"17.4", "21E219"}, Software{"1.2.0", "42"}, connection, true};
}

// An iPad of system 12 verified over USB: the kind that is queued.
Device usbVerified(char digit = '1') {
  return {IDType::udid, std::string(40, digit), std::nullopt,
          {"iPad7,5", std::nullopt, "arm64", 2, 1ULL << 31, {{2048, 1536, 2.0}}},
          {"12.5.7", "16H81"}, Software{"1.2.0", "42"}, DeviceConnection::usb, true};
}

class MacReporterTest : public ::testing::Test {
 protected:
  MacReporterTest() : client_("Mirava.test.report.http") { service_.setDefaultReply({200, acceptedReply}); }

  std::shared_ptr<MacReporter> make(const std::function<void(MacReporter::Environment&)>& adjust = {}) {
    MacReporter::Environment env;
    env.defaults = [this]() -> UserDefaults& { return defaults_; };
    env.now = main_.queue().clock();
    env.url = service_.origin() + "/api/mac/report";
    env.token = [this]() -> MacReporter::TokenResult {
      ++tokenReads_;
      if (tokenFails_) return MacReporter::TokenError{MacReporter::TokenError::Kind::keychain, -25308};
      return token;
    };
    env.mac = [this] { return mac_; };
    env.send = [this](HttpRequest request, HttpCompletion completion) {
      client_.send(std::move(request), [this, completion](HttpReply reply) {
        auto finish = [this, completion, reply = std::move(reply)]() mutable {
          completion(std::move(reply));
          ++delivered_;
        };
        {
          std::lock_guard<std::mutex> guard(heldLock_);
          if (holding_) {
            held_.push_back(std::move(finish));
            heldArrived_.notify_all();
            return;
          }
        }
        finish();
      });
    };
    env.schedule = [this](double delay, std::function<void()> work) {
      main_.queue().after(delay + scheduleSlack_, std::move(work));
    };
    if (adjust) adjust(env);
    return MacReporter::make(std::move(env));
  }

  // Waits until `count` replies in all have been delivered, and handles them.
  void deliver(int count) {
    ASSERT_TRUE(main_.runUntil([&] { return delivered_ >= count; })) << "waiting for reply " << count;
    main_.queue().runPending();
  }
  // Runs the main queue (and the time it is told) without waiting for anything.
  void idle(double seconds = 0) {
    main_.queue().runPending();
    if (seconds > 0) main_.queue().advance(seconds);
  }
  // Keeps replies that arrive from now on away from the reporter, so a test
  // can look at its state while a post is surely still in flight.
  void hold() {
    std::lock_guard<std::mutex> guard(heldLock_);
    holding_ = true;
  }
  // Hands the oldest held reply on (waiting for it to arrive) and keeps holding.
  void releaseOne() {
    std::function<void()> finish;
    {
      std::unique_lock<std::mutex> guard(heldLock_);
      ASSERT_TRUE(heldArrived_.wait_for(guard, std::chrono::seconds(10), [&] { return !held_.empty(); }))
          << "no reply to release";
      finish = std::move(held_.front());
      held_.pop_front();
    }
    finish();
  }
  // Stops holding and hands on every held reply.
  void release() {
    std::deque<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> guard(heldLock_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& finish : held) finish();
  }
  std::size_t posts() { return service_.requests().size(); }
  nlohmann::json body(std::size_t index) { return nlohmann::json::parse(service_.requests().at(index).body); }

  test::ManualMain main_;
  LocalWebService service_;
  // Declared before the client, whose threads may still touch them while it shuts down.
  std::mutex heldLock_;
  std::condition_variable heldArrived_;
  std::deque<std::function<void()>> held_;
  bool holding_ = false;
  std::atomic<int> delivered_{0};
  HttpClient client_;
  MemoryDefaults defaults_;
  std::optional<Mac> mac_ = testMac();
  bool tokenFails_ = false;
  int tokenReads_ = 0;
  double scheduleSlack_ = 0;
};

TEST_F(MacReporterTest, StoredStagesAreClampedOnLoad) {
  struct {
    nlohmann::json stored;
    std::int64_t stage;
  } cases[] = {{0, 1}, {-3, 1}, {9, 4}, {3, 3}, {"4", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    defaults_.set(MacReporter::stageKey, c.stored);
    EXPECT_EQ(make()->current().usage.stage, c.stage) << c.stored;
  }
}

TEST_F(MacReporterTest, StartPostsTheCurrentSnapshotWithTheBearerToken) {
  auto reporter = make();
  reporter->start();
  idle();
  deliver(1);
  ASSERT_EQ(posts(), 1u);
  auto request = service_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/mac/report");
  EXPECT_EQ(request.headers["content-type"], "application/json");
  EXPECT_TRUE(request.headers["authorization"] == "Bearer " + token) << "the Authorization header is not the bearer token";
  Usage usage{1, Permission::notDetermined, Connection::none, Display::idle};
  EXPECT_EQ(request.body, requestBody(Report{testMac(), usage, {}}));
  EXPECT_EQ(defaults_.integer(MacReporter::stageKey), 1);

  // The token is read once and held; an identical update sends and stores nothing.
  defaults_.remove(MacReporter::stageKey);
  reporter->update(Permission::notDetermined, Connection::none, Display::idle, {});
  idle();
  EXPECT_EQ(posts(), 1u);
  EXPECT_FALSE(defaults_.integer(MacReporter::stageKey));

  // The heartbeat posts again after 300 s.
  idle(MacReporter::heartbeatInterval);
  deliver(2);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(tokenReads_, 1);
}

// With no service to report to, the keyring is never asked for the token.
TEST_F(MacReporterTest, WithoutAServiceNothingIsSentAndTheTokenIsNotRead) {
  auto reporter = make([](MacReporter::Environment& env) { env.url.clear(); });
  reporter->start();
  reporter->update(Permission::granted, Connection::wifi, Display::streaming, {});
  idle(MacReporter::heartbeatInterval);
  idle();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(tokenReads_, 0);
}

// The keyring may not answer for long: the token is read on a worker, and
// the post follows once it is there.
TEST_F(MacReporterTest, TheTokenIsReadOffTheMainThreadAndThePostFollows) {
  SerialQueue worker("Mirava.test.report.token");
  const auto mainThread = std::this_thread::get_id();
  std::optional<std::thread::id> readOn;
  auto reporter = make([&](MacReporter::Environment& env) {
    env.token = [&, read = env.token] {
      readOn = std::this_thread::get_id();
      return read();
    };
    env.background = [&](std::function<void()> work) { worker.async(std::move(work)); };
  });
  reporter->start();
  deliver(1);
  ASSERT_EQ(posts(), 1u);
  EXPECT_TRUE(service_.requests()[0].headers["authorization"] == "Bearer " + token);
  ASSERT_TRUE(readOn.has_value());
  EXPECT_NE(*readOn, mainThread);
  EXPECT_EQ(tokenReads_, 1);
}

TEST_F(MacReporterTest, UsageStagesAndDeviceFiltering) {
  auto reporter = make();
  reporter->update(Permission::denied, Connection::usb, Display::streaming, {});
  idle();
  EXPECT_EQ(reporter->current().usage, (Usage{3, Permission::denied, Connection::usb, Display::idle}));

  reporter->update(Permission::granted, Connection::wifi, Display::streaming, {});
  idle();
  EXPECT_EQ(reporter->current().usage.stage, 4);
  reporter->update(Permission::denied, Connection::none, Display::idle, {});
  idle();
  EXPECT_EQ(reporter->current().usage.stage, 4) << "the stage never goes down";
  EXPECT_EQ(defaults_.integer(MacReporter::stageKey), 4);

  Device gone = ipadNumber(2, DeviceConnection::disconnected);
  Device broken = ipadNumber(3);
  broken.os.version = "12.0";  // an idfv id on system 12 is invalid
  reporter->update(Permission::granted, Connection::none, Display::idle, {ipadNumber(1), gone, broken});
  idle();
  EXPECT_EQ(reporter->current().devices, std::vector<Device>{gone});

  std::vector<Device> many;
  Device twin = ipadNumber(1);
  twin.name = "Twin";
  twin.id = "0f1e2d3c-4b5a-6978-8796-000000000001";
  many.push_back(ipadNumber(1));
  many.push_back(twin);
  for (int i = 2; i <= 40; ++i) many.push_back(ipadNumber(i));
  reporter->update(Permission::granted, Connection::wifi, Display::idle, many);
  idle();
  ASSERT_EQ(reporter->current().devices.size(), 32u);
  EXPECT_EQ(reporter->current().devices[0], ipadNumber(1)) << "the first of two with one identity wins";
  EXPECT_EQ(reporter->current().devices[31], ipadNumber(32));
  EXPECT_EQ(posts(), 0u) << "nothing is sent before start()";
}

TEST_F(MacReporterTest, USBVerificationsAreQueuedSentFirstAndKeptAcrossRuns) {
  {
    auto reporter = make();
    reporter->update(Permission::granted, Connection::usb, Display::idle, {usbVerified()});
    reporter->update(Permission::granted, Connection::usb, Display::streaming, {usbVerified()});
    idle();
    ASSERT_EQ(reporter->pendingUSB().size(), 1u) << "queued once, then replaced";
    EXPECT_EQ(reporter->pendingUSB()[0].usage.display, Display::streaming);
  }
  // A new run loads the queue; entries that are not single USB verifications are dropped.
  auto stored = MacReporter::decodeSnapshots(*defaults_.string(MacReporter::pendingKey));
  ASSERT_TRUE(stored);
  stored->push_back({Usage{3, Permission::granted, Connection::wifi, Display::idle}, {ipadNumber(1)}});
  defaults_.set(MacReporter::pendingKey, MacReporter::encodeSnapshots(*stored));
  auto reporter = make();
  ASSERT_EQ(reporter->pendingUSB().size(), 1u);

  reporter->start();
  idle();
  deliver(1);
  deliver(2);
  ASSERT_EQ(posts(), 2u);
  EXPECT_EQ(body(0)["devices"][0]["id"], std::string(40, '1')) << "the queue goes first";
  EXPECT_EQ(body(0)["usage"]["stage"], 4) << "with the current stage";
  EXPECT_EQ(body(1)["devices"].size(), 0u);
  EXPECT_TRUE(reporter->pendingUSB().empty());
  EXPECT_EQ(MacReporter::decodeSnapshots(*defaults_.string(MacReporter::pendingKey))->size(), 0u);

  // First sight after start: queued, and sent before the current snapshot.
  // The reply is held so that it cannot dequeue the entry before the check.
  hold();
  reporter->update(Permission::granted, Connection::usb, Display::idle, {usbVerified()});
  reporter->update(Permission::granted, Connection::usb, Display::streaming, {usbVerified()});
  idle();
  EXPECT_EQ(reporter->pendingUSB().size(), 1u) << "first sight after start is queued";
  release();
  deliver(3);
  ASSERT_TRUE(service_.waitForRequests(4)) << "the current snapshot follows the accepted queue entry";
  EXPECT_EQ(body(2)["devices"][0]["id"], std::string(40, '1'));
  EXPECT_TRUE(reporter->pendingUSB().empty());
  deliver(4);
}

TEST_F(MacReporterTest, FailuresBackOffAndSuccessResetsThePace) {
  auto reporter = make();
  for (int i = 0; i < 8; ++i) service_.enqueue({500, "no"});
  service_.enqueue({400, "bad"});
  reporter->start();
  idle();
  deliver(1);
  const double waits[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (int i = 0; i < 8; ++i) {
    idle(waits[i] - 0.5);
    EXPECT_EQ(posts(), static_cast<std::size_t>(i + 1)) << "too early after failure " << i + 1;
    idle(0.5);
    deliver(i + 2);
    EXPECT_EQ(posts(), static_cast<std::size_t>(i + 2)) << "retry after failure " << i + 1;
  }
  // The ninth answer was a 400: 300 s, then success, then an update goes out at once.
  idle(299);
  EXPECT_EQ(posts(), 9u);
  idle(1);
  deliver(10);
  reporter->update(Permission::granted, Connection::none, Display::idle, {});
  idle();
  deliver(11);
  EXPECT_EQ(posts(), 11u);
}

TEST_F(MacReporterTest, MissingDescriptionsAndTokensBackOffWithoutPosting) {
  auto reporter = make();
  mac_.reset();
  reporter->start();
  idle(299);
  EXPECT_EQ(posts(), 0u);
  mac_ = testMac();
  tokenFails_ = true;
  idle(1);  // the retry after 300 s meets a token failure: the second failure waits 10 s
  EXPECT_EQ(tokenReads_, 1);
  tokenFails_ = false;
  idle(9.5);
  EXPECT_EQ(tokenReads_, 1);
  idle(0.5);
  deliver(1);
  EXPECT_EQ(tokenReads_, 2);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(MacReporterTest, A401StopsReportingForTheRun) {
  auto reporter = make();
  service_.enqueue({401, ""});
  reporter->start();
  idle();
  deliver(1);
  EXPECT_TRUE(reporter->isRejected());
  reporter->update(Permission::granted, Connection::wifi, Display::idle, {ipadNumber(1)});
  idle(3 * MacReporter::heartbeatInterval);
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(reporter->current().usage.stage, 3) << "the snapshot is still kept";
  EXPECT_EQ(main_.queue().pendingCount(), 0u) << "the heartbeat ended";
}

TEST_F(MacReporterTest, AnUpdateDuringAPostGoesOutAfterIt) {
  auto reporter = make();
  service_.enqueue({200, acceptedReply});
  service_.enqueue({500, "no"});
  hold();
  reporter->start();
  idle();
  ASSERT_TRUE(service_.waitForRequests(1));
  reporter->update(Permission::granted, Connection::none, Display::idle, {});
  idle();
  EXPECT_EQ(posts(), 1u) << "one post at a time";
  releaseOne();
  deliver(1);  // success: the changed snapshot goes out at once
  ASSERT_TRUE(service_.waitForRequests(2));
  EXPECT_EQ(body(1)["usage"]["stage"], 2);
  reporter->update(Permission::granted, Connection::wifi, Display::idle, {});
  idle();
  release();
  deliver(2);  // failure: the retry sends the newest snapshot
  idle(5);
  deliver(3);
  EXPECT_EQ(body(2)["usage"]["stage"], 3);
}

TEST_F(MacReporterTest, ARetryThatComesEarlyWaitsOutTheRest) {
  // Timers that fire a little late let another trigger post first; the
  // retry then finds the time moved on and must come back for the rest.
  scheduleSlack_ = 1;
  auto reporter = make();
  service_.enqueue({500, "no"});
  service_.enqueue({500, "no"});
  reporter->start();
  idle();
  deliver(1);  // failure 1: retry at 5 (+1 late)
  idle(5);
  reporter->update(Permission::granted, Connection::none, Display::idle, {});
  idle();
  deliver(2);  // failure 2 at 5: not before 15
  idle(1);     // the first retry arrives at 6, early
  EXPECT_EQ(posts(), 2u);
  idle(9.5);
  EXPECT_EQ(posts(), 2u);
  idle(1);
  deliver(3);
  EXPECT_EQ(posts(), 3u) << "the retry came back instead of waiting for the heartbeat";
}

TEST(MacReporterQueue, StoredFormRoundTripsAndRejectsOtherForms) {
  std::vector<MacReporter::Snapshot> queue{
      {Usage{3, Permission::granted, Connection::usb, Display::idle}, {usbVerified('2')}}};
  std::string text = MacReporter::encodeSnapshots(queue);
  EXPECT_EQ(text.rfind(R"([{"usage":{"stage":3,"connection":"usb","display":"idle","screen_permission":"granted"},)"
                       R"("devices":[{"id_type":"udid",)",
                       0),
            0u)
      << text;
  EXPECT_EQ(MacReporter::decodeSnapshots(text), queue);
  for (const char* bad : {"", "{}", R"([{"usage":{}}])", R"([{"devices":[]}])", "[1]", "nonsense"})
    EXPECT_FALSE(MacReporter::decodeSnapshots(bad)) << bad;
  EXPECT_EQ(MacReporter::decodeSnapshots("[]")->size(), 0u);
  std::string deep = text;
  deep.insert(deep.find(R"("devices":)"), R"("extra":)" + std::string(100000, '[') + std::string(100000, ']') + ",");
  EXPECT_FALSE(MacReporter::decodeSnapshots(deep));
}

}  // namespace
}  // namespace mirava
