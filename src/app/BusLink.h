#pragma once
// The program's connection to one D-Bus bus (the session's or the system's),
// made off the main thread. QtDBus connects on a thread of its own and waits
// for the bus's login without end, and every QtDBus step of the main thread
// (a connect, a signal subscription, a call) waits for that thread: a bus
// that takes the connection and never answers (stopped, or its queue full)
// would hold the main thread for good. So the bus is first asked on the
// link's own queue, within a bound, whether it answers (askBus), and QtDBus
// connects there only to a bus that did. Until then the program runs without
// the bus, says so once, and asks again every few seconds; each taker gets
// the connection once it is up. Made and used on the main thread; takers are
// called there.

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/BusProbe.h"

namespace mirava {

class SerialQueue;

class BusLink : public QObject {
 public:
  enum class Bus { session, system };
  // Seconds for one question, and between questions while the bus does not answer.
  static constexpr double answerLimit = 1.0;
  static constexpr double askInterval = 2.0;

  // The first question goes out at once, to the address this process's
  // libdbus would use.
  explicit BusLink(Bus bus);
  ~BusLink() override;
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Calls `take` with the connection once it is up (at once when it is);
  // never once `context` is gone.
  void whenConnected(QObject* context, std::function<void(const QDBusConnection&)> take);
  // The connection, waiting up to `limit` seconds for it: at start only,
  // before the window exists (the display-system choice).
  std::optional<QDBusConnection> connectedWithin(double limit);
  // The first question's answer, waiting up to `limit` seconds for it;
  // nothing when it had not come by then.
  std::optional<BusAnswer> firstAnswerWithin(double limit);
  // Qt's own users of the session bus (accessibility at the first window
  // shown, the global menu at the first menu bar, the tray's
  // StatusNotifierItem) connect on the main thread, without a bound. Called
  // before any of them: when the bus has not answered within `limit`, they
  // are given a connection that failed, for this run, and the link connects
  // apart from them once the bus answers. Session bus only.
  void settleToolkit(double limit);
  // Qt's own users were given the failed connection.
  bool toolkitCut();
  // Qt's platform theme asks the session bus as the application is made, and
  // its other users later, all without a bound. Called before the
  // application is made: where the session bus does not answer within
  // answerLimit, this process's libdbus is pointed at an address that fails
  // at once, so that every one of Qt's own users fails at once too, whatever
  // Qt's release; the session link keeps the real address and connects to
  // it by itself once it answers.
  static void keepSilentSessionBusFromToolkit();

 private:
  void ask();
  void answered(BusAnswer answer);
  void up(const QDBusConnection& connection);
  std::string what() const;

  const Bus bus_;
  const std::string address_;
  std::mutex lock_;  // guards the members up to takers_, shared with the queue
  std::condition_variable changed_;
  std::optional<BusAnswer> first_;
  std::optional<QDBusConnection> made_;
  bool asked_ = false;  // the first question and the connect it led to are over
  bool connecting_ = false;
  bool cut_ = false;
  bool ownConnection_ = false;  // Qt's own connection failed: the link makes one of its own
  // Main thread only.
  std::optional<QDBusConnection> connection_;
  std::optional<BusAnswer> traced_;
  std::vector<std::pair<QPointer<QObject>, std::function<void(const QDBusConnection&)>>> takers_;
  std::unique_ptr<SerialQueue> queue_;  // last: its work posts back to this object
};

}  // namespace mirava
