#include "app/BusLink.h"

#include <chrono>
#include <cstdlib>
#include <stdlib.h>

#include "platform/BusAddress.h"
#include "platform/Trace.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The name Qt gives its own session-bus connection: one made first under
// that name is the one QDBusConnection::sessionBus() hands out from then on.
constexpr const char* toolkitConnection = "qt_default_session_bus";
// An address no bus can have.
constexpr const char* nowhere = "unix:path=/dev/null/mirava-no-bus";

// The session bus's address, where it was kept from the toolkit at start.
std::string keptSessionAddress() {
  const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return now && std::string(now) == nowhere ? BusAddress::sessionForClients() : std::string();
}

}  // namespace

void BusLink::keepSilentSessionBusFromToolkit() {
  const std::string address = BusAddress::session(fromEnvironment);
  if (address.empty() || askBus(address, answerLimit) != BusAnswer::silent) return;
  BusAddress::keepSessionAside(address);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere, 1);
}

BusLink::BusLink(Bus bus)
    : bus_(bus),
      address_(bus == Bus::session ? (keptSessionAddress().empty() ? BusAddress::session(fromEnvironment)
                                                                   : keptSessionAddress())
                                   : BusAddress::system(fromEnvironment)),
      queue_(std::make_unique<SerialQueue>(bus == Bus::session ? "Mirava.bus.session" : "Mirava.bus.system")) {
  if (bus == Bus::session && !keptSessionAddress().empty()) cut_ = true;
  queue_->async([this] { ask(); });
}

BusLink::~BusLink() { queue_.reset(); }

std::string BusLink::what() const {
  return std::string(bus_ == Bus::session ? "the session bus" : "the system bus") +
         (address_.empty() ? "" : " at " + address_);
}

// On the queue.
void BusLink::ask() {
  const BusAnswer answer = askBus(address_, answerLimit);
  bool own = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!first_) first_ = answer;
    if (answer != BusAnswer::answers && answer != BusAnswer::unknown) {
      asked_ = true;
      changed_.notify_all();
      QMetaObject::invokeMethod(this, [this, answer] { answered(answer); }, Qt::QueuedConnection);
      queue_->after(askInterval, [this] { ask(); });
      return;
    }
    connecting_ = true;
    own = cut_ || ownConnection_;
  }
  // The session bus is Qt's own connection unless Qt's was given up; the
  // system bus never is (Qt makes its two under one lock).
  QDBusConnection connection =
      bus_ == Bus::system ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("mirava_system"))
      : own ? QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("mirava_session"))
            : QDBusConnection::sessionBus();
  std::lock_guard<std::mutex> guard(lock_);
  connecting_ = false;
  asked_ = true;
  changed_.notify_all();
  if (!connection.isConnected()) {
    // Answered, yet the connect failed: asked again later. Qt keeps its own
    // failed connection for good, so the next try makes one of the link's.
    if (bus_ == Bus::system || own) QDBusConnection::disconnectFromBus(connection.name());
    ownConnection_ = true;
    QMetaObject::invokeMethod(this, [this] { answered(BusAnswer::absent); }, Qt::QueuedConnection);
    queue_->after(askInterval, [this] { ask(); });
    return;
  }
  made_ = connection;
  QMetaObject::invokeMethod(this, [this, connection] { up(connection); }, Qt::QueuedConnection);
}

void BusLink::answered(BusAnswer answer) {
  if (traced_ == answer) return;
  traced_ = answer;
  trace("Mirava D-Bus: " + what() + " " + toString(answer) +
        "; the program goes on without it and takes it up once it answers");
}

void BusLink::up(const QDBusConnection& connection) {
  if (connection_) return;
  connection_ = connection;
  // Clients that read the environment (GLib's, libsecret's) find the bus
  // again; Qt's own users keep the failed connection they made meanwhile.
  if (bus_ == Bus::session && !keptSessionAddress().empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (traced_) trace("Mirava D-Bus: " + what() + " answers now and is taken up");
  auto takers = std::move(takers_);
  for (auto& [context, take] : takers)
    if (context) take(connection);
}

void BusLink::whenConnected(QObject* context, std::function<void(const QDBusConnection&)> take) {
  if (connection_) return take(*connection_);
  takers_.emplace_back(context, std::move(take));
}

std::optional<QDBusConnection> BusLink::connectedWithin(double limit) {
  if (connection_) return connection_;
  std::unique_lock<std::mutex> guard(lock_);
  // Until the first question is answered and, where it said so, the connect is made.
  changed_.wait_for(guard, std::chrono::duration<double>(limit), [&] { return asked_; });
  return made_;
}

std::optional<BusAnswer> BusLink::firstAnswerWithin(double limit) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::chrono::duration<double>(limit), [&] { return first_.has_value(); });
  return first_;
}

bool BusLink::toolkitCut() {
  std::lock_guard<std::mutex> guard(lock_);
  return cut_;
}

void BusLink::settleToolkit(double limit) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::duration<double>(limit), [&] { return first_.has_value(); });
    // A bus that is not there fails Qt's connect at once, and one that
    // answers lets it through: only a silent one is kept from it.
    if (connecting_ || made_ || (first_ && *first_ != BusAnswer::silent)) return;
    const bool already = cut_;
    cut_ = true;
    if (already) {
      trace("Mirava D-Bus: " + what() +
            " did not answer at start; the toolkit's own use of it (accessibility, the global menu, the tray's "
            "StatusNotifierItem) is off for this run");
      return;
    }
  }
  QDBusConnection::connectToBus(QString::fromLatin1(nowhere), QString::fromLatin1(toolkitConnection));
  trace("Mirava D-Bus: " + what() +
        " did not answer at start; the toolkit's own use of it (accessibility, the global menu, the tray's "
        "StatusNotifierItem) is off for this run");
}

}  // namespace mirava
