/*
 * Posts the running version to the update endpoint and keeps the reply when it names a newer one.
 * The launch delay, the hourly timer, a satisfied network path and an explicit request all end in
 * check(), which queues the completion and has at most one request under way. finish() then
 * settles the queued completions on the main queue. Timers and callbacks hold weak references, so
 * none of them keeps an updater alive, and the settings are read from the user defaults at each
 * use.
 */
#include "services/Updater.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "services/AppVersion.h"
#include "services/MacDescription.h"
#include "services/NetworkPathMonitor.h"
#include "services/ServiceOrigin.h"

namespace mirava {

namespace {

constexpr const char* autoCheckKey = "autoCheckUpdates";
constexpr const char* sendDeviceNameKey = "sendDeviceName";
constexpr const char* lastCheckKey = "lastUpdateCheck";

void nothing(const std::optional<UpdateProtocol::Response>&) {}

double secondsBetween(Date earlier, Date later) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

Updater::Environment Updater::Environment::live() {
  // Static, so the client outlives the Environment copies that carry its sender.
  static HttpClient client("Mirava.updater.http");
  Environment env;
  env.defaults = [] () -> UserDefaults& { return UserDefaults::standard(); };
  env.now = currentDate;
  env.url = serviceURL("api/update");
  env.send = client.sender();
  env.currentVersion = appVersion;
  env.computerName = mirava::computerName;
  env.watchPath = [](std::function<void(bool)> handler) -> std::shared_ptr<void> {
    auto monitor = std::make_shared<NetworkPathMonitor>("Mirava.updater.path");
    monitor->start([handler = std::move(handler)](const NetworkPath& path) { handler(path.satisfied); });
    return monitor;
  };
  return env;
}

Updater& Updater::shared() {
  static std::shared_ptr<Updater> instance = make(Environment::live());
  return *instance;
}

std::shared_ptr<Updater> Updater::make(Environment environment) {
  return std::make_shared<Updater>(std::move(environment));
}

Updater::Updater(Environment environment) : env_(std::move(environment)) {}

bool Updater::autoCheck() const { return env_.defaults().boolValue(autoCheckKey).value_or(true); }
void Updater::setAutoCheck(bool on) { env_.defaults().set(autoCheckKey, on); }
bool Updater::sendDeviceName() const { return env_.defaults().boolValue(sendDeviceNameKey).value_or(true); }
void Updater::setSendDeviceName(bool on) { env_.defaults().set(sendDeviceNameKey, on); }

std::optional<Date> Updater::lastSuccess() const {
  auto stored = env_.defaults().string(lastCheckKey);
  return stored ? parseIso8601(*stored) : std::nullopt;
}

// No stored success counts as old. A success 71999 seconds ago is still fresh, one 72000 seconds
// ago is old.
bool Updater::lastSuccessIsOld() const {
  auto last = lastSuccess();
  return !last || secondsBetween(*last, env_.now()) >= minimumAge;
}

void Updater::start() {
  std::weak_ptr<Updater> weak = weak_from_this();
  if (env_.watchPath) {
    monitor_ = env_.watchPath([weak](bool satisfied) {
      if (!satisfied) return;
      // The handler runs on the watcher's queue, so it hops to the main queue before it touches
      // the updater.
      mainQueue().async([weak] {
        if (auto self = weak.lock()) self->automaticCheck();
      });
    });
  }
  // The launch check skips the age test: a recent success does not hold it back.
  mainQueue().after(launchDelay, [weak] {
    auto self = weak.lock();
    if (self && self->autoCheck()) self->check(nothing);
  });
  // A second start() replaces the timer instead of running two.
  if (timer_) timer_->cancel();
  timer_ = mainQueue().every(timerInterval, [weak] {
    auto self = weak.lock();
    if (self && self->autoCheck() && self->lastSuccessIsOld()) self->check(nothing);
  });
}

void Updater::automaticCheck() {
  if (!autoCheck() || !lastSuccessIsOld()) return;
  check(nothing);
}

void Updater::check(Completion completion) {
  waiters_.push_back(std::move(completion));
  if (inFlight_) return;
  inFlight_ = true;
  std::string version = env_.currentVersion();
  std::optional<std::string> name = sendDeviceName() ? env_.computerName() : std::nullopt;
  HttpRequest request;
  request.method = "POST";
  request.url = env_.url;
  request.timeout = requestTimeout;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = UpdateProtocol::requestBody(version, name);
  std::weak_ptr<Updater> weak = weak_from_this();
  // The version travels with the request, so the reply is compared with the version that was sent.
  env_.send(std::move(request), [weak, version](HttpReply reply) {
    std::optional<UpdateProtocol::Response> parsed;
    // Another status, a missing body or an unreadable one leaves the result empty. The waiters
    // still hear of it.
    if (reply.status == 200 && reply.body) parsed = UpdateProtocol::parse(*reply.body);
    mainQueue().async([weak, parsed = std::move(parsed), version] {
      if (auto self = weak.lock()) self->finish(parsed, version);
    });
  });
}

void Updater::finish(const std::optional<UpdateProtocol::Response>& reply, const std::string& version) {
  // The flag and the list are cleared before any callback runs, so a completion that calls check()
  // starts a new request and does not disturb the loop below.
  inFlight_ = false;
  std::vector<Completion> waiters = std::move(waiters_);
  waiters_.clear();
  if (reply) {
    env_.defaults().set(lastCheckKey, iso8601(env_.now()));
    if (UpdateProtocol::isNewer(reply->latest, version)) {
      available = reply;
      if (onAvailable) onAvailable(*reply);
    } else {
      // A good reply without a newer version withdraws an earlier offer; a failed check leaves the
      // offer and the last success time alone.
      available.reset();
    }
  }
  for (const Completion& waiter : waiters)
    if (waiter) waiter(reply);
}

}  // namespace mirava
