/*
 * Runs the updater against a local HTTP server and checks what it sends, stores and announces, and
 * when it checks unasked. Requests are real, but time is not: timers fire when the test advances
 * the main queue, and the age of the last success is measured on a wall clock the test sets.
 * Replies must be queued before the check that will use them. Completions arrive only while the
 * main queue is run, so the tests wait on a condition before they look at results.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/defaults/UserDefaults.h"
#include "services/Updater.h"
#include "services/ManualMain.h"
#include "support/webservice/LocalWebService.h"

namespace mirava {
namespace {

using test::LocalWebService;
using UpdateProtocol::Response;
using namespace std::chrono_literals;

// An updater on a manual main queue and a wall clock the test moves, talking
// to a local web service over real HTTP.
class UpdaterTest : public ::testing::Test {
 protected:
  // The environment's callbacks read this fixture's members when called, so a test can change now_
  // or the defaults after the updater is made.
  UpdaterTest() : client_("Mirava.test.updater.http") {
    Updater::Environment env;
    env.defaults = [this]() -> UserDefaults& { return defaults_; };
    env.now = [this] { return now_; };
    env.url = service_.origin() + "/api/update";
    env.send = client_.sender();
    env.currentVersion = [this] { return version_; };
    env.computerName = [] { return std::optional<std::string>("Studio"); };
    // Keeps the handler so that a test can play the network monitor by calling it with true or
    // false. There is no real watch to hold on to, hence the null handle.
    env.watchPath = [this](std::function<void(bool)> handler) -> std::shared_ptr<void> {
      pathHandler_ = std::move(handler);
      return nullptr;
    };
    updater_ = Updater::make(std::move(env));
    updater_->onAvailable = [this](const Response& response) { announced_.push_back(response); };
  }

  // The outer optional tells "no completion yet" from a completion that brought no reply. Both
  // come back as nullopt, but the first also fails the expectation.
  std::optional<Response> checkNow() {
    std::optional<std::optional<Response>> result;
    updater_->check([&](const std::optional<Response>& reply) { result = reply; });
    EXPECT_TRUE(main_.runUntil([&] { return result.has_value(); }));
    return result.value_or(std::nullopt);
  }
  std::size_t requestCount() { return service_.requests().size(); }

  test::ManualMain main_;
  LocalWebService service_;
  HttpClient client_;
  MemoryDefaults defaults_;
  Date now_ = Date{std::chrono::seconds(1'800'000'000)};
  std::string version_ = "1.4.2";
  std::function<void(bool)> pathHandler_;
  std::vector<Response> announced_;
  // Declared last so that it is released first, while the queue, client and defaults that its
  // environment refers to still exist.
  std::shared_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, OverlappingChecksShareOneRequestAndItsReply) {
  service_.enqueue({200, R"({"latest":"1.5","notes":"New","url":"https://example.invalid/d"})"});
  std::vector<std::string> order;
  std::optional<Response> first, second;
  updater_->check([&](const std::optional<Response>& r) { order.push_back("first"); first = r; });
  // Made before the main queue has run, so the first check is still open and this one joins it.
  updater_->check([&](const std::optional<Response>& r) { order.push_back("second"); second = r; });
  EXPECT_TRUE(order.empty()) << "completions never run inside the call";
  ASSERT_TRUE(main_.runUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(requestCount(), 1u);
  Response expected{"1.5", "New", "https://example.invalid/d"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_EQ(updater_->available, expected);
  EXPECT_EQ(announced_, std::vector<Response>{expected});

  auto request = service_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/update");
  EXPECT_EQ(request.headers["content-type"], "application/json");
  EXPECT_EQ(request.headers.count("authorization"), 0u);
  EXPECT_EQ(request.body, R"({"name":"Studio","v":"1.4.2"})");
  EXPECT_EQ(updater_->lastSuccess(), now_);
}

TEST_F(UpdaterTest, RepliesDecideAvailabilityAndFailuresChangeNothing) {
  service_.enqueue({200, R"({"latest":"1.5"})"});
  service_.enqueue({200, R"({"latest":"1.6"})"});
  EXPECT_TRUE(checkNow());
  EXPECT_TRUE(checkNow());
  EXPECT_EQ(announced_.size(), 2u) << "every newer reply is announced";
  EXPECT_EQ(updater_->available->latest, "1.6");

  // Moving the clock 10 s on makes a wrongly recorded success visible, as it would carry a later
  // time than firstSuccess.
  Date firstSuccess = now_;
  now_ += 10s;
  // The 500 reply carries a version that would be newer, which shows that the status is judged
  // before the body.
  for (LocalWebService::Reply failure : {LocalWebService::Reply{204}, LocalWebService::Reply{304},
                                         LocalWebService::Reply{500, R"({"latest":"9"})"},
                                         LocalWebService::Reply{200, "not json"}}) {
    service_.enqueue(failure);
    EXPECT_EQ(checkNow(), std::nullopt) << failure.status;
  }
  EXPECT_EQ(updater_->available->latest, "1.6");
  EXPECT_EQ(updater_->lastSuccess(), firstSuccess);

  // The running version is a valid reply but not an update: it clears the stored 1.6 and announces
  // nothing, yet counts as a success and moves lastSuccess on by the 10 s.
  service_.enqueue({200, R"({"latest":"1.4.2"})"});
  auto same = checkNow();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->latest, "1.4.2");
  EXPECT_EQ(updater_->available, std::nullopt);
  EXPECT_EQ(announced_.size(), 2u);
  EXPECT_EQ(updater_->lastSuccess(), now_);
}

TEST_F(UpdaterTest, TheNameIsLeftOutWhenTheSettingIsOff) {
  service_.setDefaultReply({200, R"({"latest":"1.0"})"});
  updater_->setSendDeviceName(false);
  EXPECT_EQ(defaults_.boolValue("sendDeviceName"), false);
  checkNow();
  EXPECT_EQ(service_.requests().back().body, R"({"v":"1.4.2"})");
}

TEST_F(UpdaterTest, AutomaticTriggersFollowTheirSchedule) {
  service_.setDefaultReply({200, R"({"latest":"1.0"})"});
  updater_->start();
  ASSERT_TRUE(pathHandler_);

  // First launch, online: the network trigger checks at once.
  pathHandler_(true);
  ASSERT_TRUE(main_.runUntil([&] { return updater_->lastSuccess().has_value(); }));
  EXPECT_EQ(requestCount(), 1u);

  // An unsatisfied path does nothing; a satisfied one does nothing while the last success is recent.
  pathHandler_(false);
  pathHandler_(true);
  // Runs whatever the handler may have queued, so that an unwanted check would have started before
  // the count is read.
  main_.queue().runPending();
  EXPECT_EQ(requestCount(), 1u);

  // The launch check 5 s later ignores the recent success.
  now_ += 5s;
  main_.queue().advance(Updater::launchDelay);
  // The clock moved 5 s since the first success, so this equality holds only once the second one
  // is recorded.
  ASSERT_TRUE(main_.runUntil([&] { return updater_->lastSuccess() == now_; }));
  EXPECT_EQ(requestCount(), 2u);

  // Hourly ticks check only once 20 hours have passed.
  main_.queue().advance(Updater::timerInterval);
  main_.queue().runPending();
  EXPECT_EQ(requestCount(), 2u);
  // The last success is now exactly 20 h old, which already counts as due.
  now_ += 20h;
  main_.queue().advance(Updater::timerInterval);
  ASSERT_TRUE(service_.waitForRequests(3));
  // The reply must be recorded before the next step, or its late completion would overwrite the
  // time planted there.
  ASSERT_TRUE(main_.runUntil([&] { return updater_->lastSuccess() == now_; }));

  // A stored success in the future (the clock was set back) holds the triggers off.
  defaults_.set("lastUpdateCheck", iso8601(now_ + 1h));
  now_ += 1h;
  pathHandler_(true);
  main_.queue().advance(Updater::timerInterval);
  main_.queue().runPending();
  EXPECT_EQ(requestCount(), 3u);
  // Counted from the planted time, the last success is now 20 h and 1 s old, so the path trigger
  // checks again.
  now_ += 20h + 1s;
  pathHandler_(true);
  main_.queue().runPending();
  ASSERT_TRUE(service_.waitForRequests(4));
}

TEST_F(UpdaterTest, WithAutomaticChecksOffOnlyTheCommandChecks) {
  service_.setDefaultReply({200, R"({"latest":"1.0"})"});
  updater_->setAutoCheck(false);
  EXPECT_FALSE(updater_->autoCheck());
  updater_->start();
  pathHandler_(true);
  // One advance covers both the launch check and an hourly tick.
  main_.queue().advance(Updater::launchDelay + Updater::timerInterval);
  main_.queue().runPending();
  EXPECT_EQ(requestCount(), 0u);
  // The reply's 1.0 is older than the running 1.4.2; the expectation asks only that a reply came.
  EXPECT_TRUE(checkNow());
  EXPECT_EQ(requestCount(), 1u);
}

TEST_F(UpdaterTest, SettingsDefaultToOnAndIgnoreOtherTypes) {
  EXPECT_TRUE(updater_->autoCheck());
  EXPECT_TRUE(updater_->sendDeviceName());
  // A string is not read as a boolean, so the default of true stands; likewise the number below
  // reads as no success at all.
  defaults_.set("autoCheckUpdates", "no");
  EXPECT_TRUE(updater_->autoCheck());
  defaults_.set("lastUpdateCheck", 12);
  EXPECT_FALSE(updater_->lastSuccess());
}

}  // namespace
}  // namespace mirava
