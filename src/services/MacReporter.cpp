/*
 * Posts this computer's description and usage to a service, one post at a time. Triggers from any
 * thread are moved to the main queue, where the reporter's state is touched, so it needs no locks.
 * update() filters the new state and marks it dirty; sendNext() picks what to send, a queued USB
 * verification before the current snapshot, and fetches the token first if needed; handleReply()
 * then sends on or lets failed() set a waiting time. A heartbeat and a retry timer call sendNext()
 * again. The stage and the queued verifications are stored, so they outlast the process.
 */
#include "services/MacReporter.h"

#include <algorithm>

#include "platform/BoundedJson.h"
#include "platform/Random.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/keychain/Keychain.h"
#include "services/MacDescription.h"
#include "services/ServiceOrigin.h"

namespace mirava {

namespace {

using namespace MacReportProtocol;

const keychain::Item tokenItem{"mirava.host.report", "report-token"};
constexpr const char* tokenLabel = "mirava.host.report";

std::int64_t stageCandidate(Permission permission, Connection connection, Display display) {
  if (display == Display::streaming) return 4;
  if (connection != Connection::none) return 3;
  if (permission == Permission::granted) return 2;
  return 1;
}

bool holdsIdentity(const MacReporter::Snapshot& snapshot, const std::string& identity) {
  return std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                     [&](const Device& device) { return device.identity() == identity; });
}

}  // namespace

// ---- construction and the shared instance ---------------------------------------

MacReporter::Environment MacReporter::Environment::live() {
  // sender() holds a bare pointer to the client. As a static finished before the shared instance,
  // the client is also destroyed after it.
  static HttpClient client("Mirava.report.http");
  static SerialQueue keyring("Mirava.report.token");
  Environment env;
  env.defaults = []() -> UserDefaults& { return UserDefaults::standard(); };
  env.now = uptimeClock;
  // The built-in origin names no real service yet: with it there is nothing to report to.
  if (serviceOrigin() != defaultServiceOrigin) env.url = reportURL();
  env.token = Keychain::token;
  env.background = [](std::function<void()> work) { keyring.async(std::move(work)); };
  env.mac = captureMac;
  env.send = client.sender();
  env.schedule = [](double delay, std::function<void()> work) { mainQueue().after(delay, std::move(work)); };
  return env;
}

MacReporter& MacReporter::shared() {
  static std::shared_ptr<MacReporter> instance = make(Environment::live());
  return *instance;
}

std::shared_ptr<MacReporter> MacReporter::make(Environment environment) {
  // Ownership by shared_ptr is required: weak_from_this would give an empty pointer otherwise, and
  // no timer or reply would find the reporter.
  return std::make_shared<MacReporter>(std::move(environment));
}

MacReporter::MacReporter(Environment environment) : env_(std::move(environment)) {
  // A missing stage reads as 0 and becomes 1, and a stored 9 would become 4.
  std::int64_t stage = std::clamp<std::int64_t>(env_.defaults().integer(stageKey).value_or(0), 1, 4);
  current_ = {Usage{stage, Permission::notDetermined, Connection::none, Display::idle}, {}};
  auto stored = env_.defaults().string(pendingKey);
  auto queue = stored ? decodeSnapshots(*stored) : std::nullopt;
  for (Snapshot& snapshot : queue.value_or(std::vector<Snapshot>{})) {
    // Keeps only entries with a single valid USB verification; sendNext relies on this when it
    // takes the front device's identity.
    if (snapshot.devices.size() == 1 && snapshot.devices[0].isValid() && snapshot.devices[0].isUSBVerification())
      pendingUSB_.push_back(std::move(snapshot));
  }
}

std::string MacReporter::reportURL() { return serviceURL("/api/mac/report"); }

std::optional<Mac> MacReporter::captureMac() { return describeMac(SystemSources::live()); }

void MacReporter::onMain(std::function<void(MacReporter&)> work) {
  // On the main queue the work runs at once, before the caller goes on; from elsewhere it is
  // queued, and dropped if the reporter is gone by then.
  if (mainQueue().isCurrent()) {
    work(*this);
    return;
  }
  std::weak_ptr<MacReporter> weak = weak_from_this();
  mainQueue().async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// ---- triggers -------------------------------------------------------------------

void MacReporter::start() {
  onMain([](MacReporter& self) { self.startNow(); });
}

void MacReporter::startNow() {
  // A second start would run a second chain of heartbeats.
  if (started_) return;
  started_ = true;
  env_.defaults().set(stageKey, current_.usage.stage);
  dirty_ = true;
  sendNext();
  std::weak_ptr<MacReporter> weak = weak_from_this();
  env_.schedule(heartbeatInterval, [weak] {
    if (auto self = weak.lock()) self->heartbeat();
  });
}

void MacReporter::heartbeat() {
  if (rejected_) return;  // the heartbeat ends for the run
  dirty_ = true;
  sendNext();
  std::weak_ptr<MacReporter> weak = weak_from_this();
  env_.schedule(heartbeatInterval, [weak] {
    if (auto self = weak.lock()) self->heartbeat();
  });
}

void MacReporter::update(Permission permission, Connection connection, Display display, std::vector<Device> devices) {
  onMain([=, devices = std::move(devices)](MacReporter& self) { self.updateNow(permission, connection, display, devices); });
}

void MacReporter::updateNow(Permission permission, Connection connection, Display display,
                            const std::vector<Device>& devices) {
  // Streaming without permission or a connection contradicts itself and becomes idle. This comes
  // before the stage is worked out: with permission granted and no connection the candidate is 2,
  // not 4.
  if (display == Display::streaming && (permission != Permission::granted || connection == Connection::none))
    display = Display::idle;
  // The stage never goes down: after 3, a candidate of 1 leaves it at 3.
  std::int64_t stage = std::max(current_.usage.stage, stageCandidate(permission, connection, display));
  std::vector<Device> taken;
  for (const Device& device : devices) {
    if (taken.size() == maxDevices) break;
    if (!device.isValid()) continue;
    if (connection == Connection::none && device.connection != DeviceConnection::disconnected) continue;
    std::string identity = device.identity();
    if (std::any_of(taken.begin(), taken.end(), [&](const Device& d) { return d.identity() == identity; })) continue;
    taken.push_back(device);
  }
  Snapshot next{Usage{stage, permission, connection, display}, taken};
  if (next == current_) return;
  // Each USB verification gets a queue entry of its own, so a later snapshot without it cannot
  // replace it before it is sent. One already waiting is refreshed in its place.
  for (const Device& device : taken) {
    if (!device.isUSBVerification()) continue;
    std::string identity = device.identity();
    auto queued = std::find_if(pendingUSB_.begin(), pendingUSB_.end(),
                               [&](const Snapshot& s) { return holdsIdentity(s, identity); });
    if (queued != pendingUSB_.end()) {
      *queued = Snapshot{next.usage, {device}};
      continue;
    }
    // current_ must still be the previous snapshot here. A device verified in it was queued when
    // it appeared, so it is not queued again once its entry was accepted.
    bool known = std::any_of(current_.devices.begin(), current_.devices.end(), [&](const Device& d) {
      return d.identity() == identity && d.isUSBVerification();
    });
    if (!known) pendingUSB_.push_back(Snapshot{next.usage, {device}});
  }
  savePending();
  current_ = std::move(next);
  env_.defaults().set(stageKey, current_.usage.stage);
  dirty_ = true;
  sendNext();
}

// ---- sending --------------------------------------------------------------------

void MacReporter::sendNext() {
  // Callers need not check anything: the call does nothing before start(), after a 401, during
  // another post or token read, or with nothing to say.
  if (!started_ || rejected_ || inFlight_ || !(dirty_ || !pendingUSB_.empty())) return;
  if (env_.url.empty()) return;
  if (env_.now() < retryAfter_) return;
  bool queued = !pendingUSB_.empty();
  Snapshot snapshot = queued ? pendingUSB_.front() : current_;
  // An entry restored from an earlier run may carry an older stage: queued with 2 while the
  // current one is 4, it is sent with 4.
  snapshot.usage.stage = std::max(snapshot.usage.stage, current_.usage.stage);
  auto mac = env_.mac();
  // A description that cannot be made waits as long as status 400 does, 300 seconds.
  if (!mac) return failed(400);
  auto body = requestBody(Report{*mac, snapshot.usage, snapshot.devices});
  if (!body) return failed(400);
  if (!token_ && !env_.background) {
    TokenResult token = env_.token();
    if (std::holds_alternative<TokenError>(token)) return failed(std::nullopt);
    token_ = std::get<std::string>(std::move(token));
  }
  // Marking the reporter busy keeps updates from starting a second read; they only leave dirty_
  // set.
  if (!token_) {
    // The post is built afresh once the token is there.
    inFlight_ = true;
    std::weak_ptr<MacReporter> weak = weak_from_this();
    env_.background([weak, read = env_.token] {
      TokenResult token = read();
      mainQueue().async([weak, token = std::move(token)]() mutable {
        if (auto self = weak.lock()) {
          // Cleared first, as sendNext in tokenArrived would otherwise return at once.
          self->inFlight_ = false;
          self->tokenArrived(std::move(token));
        }
      });
    });
    return;
  }
  std::optional<std::string> identity;
  if (queued) {
    identity = snapshot.devices.front().identity();
  } else {
    // Cleared before the reply, so a change during the transfer sets it again and gets a post of
    // its own; a failure sets it back.
    dirty_ = false;  // the current snapshot is on its way
  }
  HttpRequest request;
  request.method = "POST";
  request.url = env_.url;
  request.timeout = requestTimeout;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token_}};
  request.body = std::move(body);
  // Set before send, because a reply may come within that call on the main queue; set afterwards,
  // it would stay true and block every later post.
  inFlight_ = true;
  std::weak_ptr<MacReporter> weak = weak_from_this();
  env_.send(std::move(request), [weak, mac = *mac, identity, snapshot](HttpReply reply) {
    auto handle = [weak, mac, identity, snapshot, reply = std::move(reply)] {
      if (auto self = weak.lock()) self->handleReply(reply, mac, identity, snapshot);
    };
    if (mainQueue().isCurrent()) {
      handle();
    } else {
      mainQueue().async(std::move(handle));
    }
  });
}

void MacReporter::tokenArrived(TokenResult token) {
  if (std::holds_alternative<TokenError>(token)) return failed(std::nullopt);
  token_ = std::get<std::string>(std::move(token));
  sendNext();
}

void MacReporter::handleReply(const HttpReply& reply, const Mac& mac, const std::optional<std::string>& identity,
                              const Snapshot& sent) {
  inFlight_ = false;
  // Status 200 alone is not enough: the body must be accepted for the UUID that was sent.
  bool success = reply.status == 200 && accepted(reply.body, mac.hardwareUUID);
  if (!success) {
    dirty_ = true;
    return failed(reply.status);
  }
  failures_ = 0;
  retryAfter_ = 0;
  if (identity) {
    std::erase_if(pendingUSB_, [&](const Snapshot& s) { return holdsIdentity(s, *identity); });
    savePending();
    if (sent == current_) dirty_ = false;
  }
  sendNext();
}

void MacReporter::failed(std::optional<int> status) {
  // The token was refused: no posts or heartbeats for the rest of the run. The stored queue stays
  // for the next start.
  if (status == 401) {
    rejected_ = true;
    return;
  }
  failures_ = std::min(failures_ + 1, 7);
  // The wait doubles: 5, 10, 20, 40, 80, 160, then 300 seconds. The seventh step would be 5 * 64 =
  // 320 and is cut; the cap on failures_ also keeps the shift small.
  double delay = status == 400 ? 300.0 : std::min(5.0 * static_cast<double>(1 << (failures_ - 1)), 300.0);
  retryAfter_ = env_.now() + delay;
  if (retryScheduled_) return;  // the scheduled retry comes early and waits out the rest
  retryScheduled_ = true;
  std::weak_ptr<MacReporter> weak = weak_from_this();
  env_.schedule(delay, [weak] {
    if (auto self = weak.lock()) self->retry();
  });
}

void MacReporter::retry() {
  // Cleared first, so that a failure inside sendNext can schedule the next retry.
  retryScheduled_ = false;
  double remaining = retryAfter_ - env_.now();
  if (remaining > 0) {
    // A later failure moved the time on: wait out the rest instead of
    // leaving the retry to the heartbeat.
    retryScheduled_ = true;
    std::weak_ptr<MacReporter> weak = weak_from_this();
    env_.schedule(remaining, [weak] {
      if (auto self = weak.lock()) self->retry();
    });
    return;
  }
  sendNext();
}

// ---- the stored queue -----------------------------------------------------------

std::string MacReporter::encodeSnapshots(const std::vector<Snapshot>& snapshots) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Snapshot& snapshot : snapshots) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["usage"] = toJSON(snapshot.usage);
    item["devices"] = toJSON(snapshot.devices);
    array.push_back(std::move(item));
  }
  return array.dump();
}

std::optional<std::vector<MacReporter::Snapshot>> MacReporter::decodeSnapshots(std::string_view bytes) {
  auto parsed = parseBoundedJson(bytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const nlohmann::json& document = *parsed;
  std::vector<Snapshot> out;
  for (const nlohmann::json& item : document) {
    // The keys are checked first because operator[] on a const JSON object with a missing key is
    // undefined. One bad item discards the whole list, not just itself.
    if (!item.is_object() || !item.contains("usage") || !item.contains("devices") || !item["devices"].is_array())
      return std::nullopt;
    auto usage = decodeUsage(item["usage"]);
    if (!usage) return std::nullopt;
    Snapshot snapshot{*usage, {}};
    for (const nlohmann::json& device : item["devices"]) {
      auto decoded = decodeDevice(device);
      if (!decoded) return std::nullopt;
      snapshot.devices.push_back(std::move(*decoded));
    }
    out.push_back(std::move(snapshot));
  }
  return out;
}

void MacReporter::savePending() {
  // dump() throws on text that is not valid UTF-8. The old stored list is then removed, as it no
  // longer matches the queue in memory, which is kept.
  try {
    env_.defaults().set(pendingKey, encodeSnapshots(pendingUSB_));
  } catch (const std::exception&) {
    env_.defaults().remove(pendingKey);
  }
}

// ---- the token --------------------------------------------------------------------

bool MacReporter::acceptableToken(std::string_view text) {
  // This is 32 bytes as hex; with hex digits only, the value fits unchanged into the Authorization
  // header. Upper case is accepted though new tokens use lower case.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

MacReporter::TokenResult MacReporter::reportToken(const TokenRead& read, const TokenWrite& write,
                                                  const TokenRandom& random) {
  auto stored = read();
  // A failed read ends here. A new token is made only when the store says there is none, so a
  // keyring that cannot be read does not lead to a new one.
  if (auto* error = std::get_if<TokenError>(&stored)) return *error;
  if (const auto& value = std::get<std::optional<std::string>>(stored)) {
    if (acceptableToken(*value)) return *value;
    return TokenError{TokenError::Kind::invalid, 0};  // never replaced or repaired
  }
  auto bytes = random();
  if (auto* error = std::get_if<TokenError>(&bytes)) return *error;
  const auto& data = std::get<std::vector<std::uint8_t>>(bytes);
  if (data.size() != 32) return TokenError{TokenError::Kind::invalid, 0};
  static const char hex[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t byte : data) {
    token.push_back(hex[byte >> 4]);
    token.push_back(hex[byte & 0x0F]);
  }
  // The token is handed out only after it was stored, so the next run uses the same one.
  if (auto error = write(token)) return *error;
  return token;
}

std::variant<std::optional<std::string>, MacReporter::TokenError> MacReporter::Keychain::load() {
  keychain::Loaded loaded = keychain::load(tokenItem, tokenLabel);
  if (loaded.status == keychain::itemNotFound) return std::optional<std::string>();
  if (loaded.status != keychain::success) return TokenError{TokenError::Kind::keychain, loaded.status};
  return std::optional<std::string>(std::move(loaded.data));
}

std::optional<MacReporter::TokenError> MacReporter::Keychain::save(const std::string& token) {
  // token() relies on add refusing to overwrite: the duplicateItem status reveals that another
  // process was quicker.
  int status = keychain::add(tokenItem, tokenLabel, token);
  if (status != keychain::success) return TokenError{TokenError::Kind::keychain, status};
  return std::nullopt;
}

MacReporter::TokenResult MacReporter::Keychain::token() {
  auto random = []() -> std::variant<std::vector<std::uint8_t>, TokenError> {
    auto bytes = secureRandomBytes(32);
    if (!bytes) return TokenError{TokenError::Kind::keychain, keychain::ioError};
    return std::move(*bytes);
  };
  TokenResult result = reportToken(load, save, random);
  auto* error = std::get_if<TokenError>(&result);
  // Every other result, good or bad, is final.
  if (!error || *error != TokenError{TokenError::Kind::keychain, keychain::duplicateItem}) return result;
  // Another process stored a token between our read and our add: use it.
  auto again = load();
  if (auto* loadError = std::get_if<TokenError>(&again)) return *loadError;
  const auto& value = std::get<std::optional<std::string>>(again);
  if (value && acceptableToken(*value)) return *value;
  return TokenError{TokenError::Kind::invalid, 0};
}

}  // namespace mirava
