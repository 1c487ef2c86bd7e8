#pragma once
// The desktop notification of the oldest connection request, posted through
// the freedesktop notification service (org.freedesktop.Notifications) while
// the main window is hidden. At most one is kept; clicking it (the default
// action) opens the request in the window. Without a session bus (until
// useBus() hands one over) or a service nothing is posted and nothing fails. The body is markup-escaped
// only for a service that reads markup in it (its "body-markup" capability,
// asked once per owner of the service name). A notification whose action
// was taken is withdrawn. No call waits for its answer. Main thread only:
// the bus replies and signals arrive on the Qt event loop.

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "window/ConnectionViewValues.h"

class QDBusMessage;

namespace mirava {

class RequestNotifier : public QObject {
  Q_OBJECT

 public:
  using ConnectionRequest = ConnectionViewValues::ConnectionRequest;

  struct Hooks {
    // The id of the oldest pending request of the native server.
    std::function<std::optional<std::string>()> oldestRequestID;
    std::function<bool()> windowVisible;
    // Asks the desktop to mark the window as wanting attention.
    std::function<void()> requestAttention;
    // Shows the main window, refreshes and opens the request's approval page.
    std::function<void(const std::string& requestID)> openRequest;
  };

  // What a notification says.
  struct Content {
    std::string summary;
    std::string body;
    bool operator==(const Content&) const = default;
  };

  static constexpr const char* service = "org.freedesktop.Notifications";
  static constexpr const char* path = "/org/freedesktop/Notifications";
  static constexpr const char* defaultAction = "default";
  // The program's icon by name (found once installed) and its desktop entry;
  // the icon's picture goes along too, as the "image-data" hint.
  static constexpr const char* iconName = "mirava";
  static constexpr const char* desktopEntry = "mirava";
  static constexpr int iconSize = 64;
  static constexpr int closeTimeoutMilliseconds = 1000;

  explicit RequestNotifier(Hooks hooks, std::optional<QDBusConnection> bus = std::nullopt);
  ~RequestNotifier() override;
  // The session bus, once connected; the first one given counts.
  void useBus(const QDBusConnection& bus);

  // The id is the oldest request's and the user cannot see the window.
  bool needsBackgroundReminder(const std::string& requestID) const;
  // Posts the request's notification from the event loop, after the caller
  // returns, when it is still needed then.
  void notifyAboutConnection(const ConnectionRequest& request);
  // Closes the request's notification; one still being posted is closed as
  // soon as the service answers. `waitForService`: the close is sent before
  // this returns (at termination, when no event loop runs afterwards).
  void removeConnectionNotification(const std::string& requestID, bool waitForService = false);

  // `bodyMarkup`: the service reads markup in the body, so it is escaped.
  static Content content(const ConnectionRequest& request, bool bodyMarkup);
  // &, <, >, " and ' as entities.
  static std::string escapeMarkup(const std::string& text);
  // What the current owner of the service said of body markup; nothing until
  // it has been asked.
  std::optional<bool> bodyMarkup() const { return bodyMarkup_; }

  // The service's id of the request's notification, while it is posted.
  std::optional<unsigned> notificationID(const std::string& requestID) const;
  bool posting(const std::string& requestID) const { return posting_.count(requestID) > 0; }

 private slots:
  void actionInvoked(unsigned id, const QString& action, const QDBusMessage& message);
  void notificationClosed(unsigned id, unsigned reason);

 private:
  void post(const ConnectionRequest& request);
  // Asks the service's capabilities once per owner, then `then` with whether
  // it reads body markup, or with nothing when no service answered.
  void withCapabilities(std::function<void(std::optional<bool> bodyMarkup)> then);
  void send(const ConnectionRequest& request, bool bodyMarkup);
  void posted(const std::string& requestID, std::optional<unsigned> id);
  void close(unsigned id, bool waitForService);
  void attentionIfNeeded(const std::string& requestID);
  bool fromServiceOwner(const QDBusMessage& message) const;
  bool connected() const { return bus_ && bus_->isConnected(); }

  Hooks hooks_;
  std::optional<QDBusConnection> bus_;
  std::map<std::string, unsigned> posted_;  // request id to notification id
  std::map<unsigned, std::string> issued_;  // notification id to request id
  std::set<std::string> posting_;           // Notify sent, no answer yet
  std::set<std::string> withdrawn_;         // removed while posting
  std::optional<bool> bodyMarkup_;          // of the current owner of the service
  QString owner_;                           // the service's current owner; empty: none, or not known yet
};

}  // namespace mirava
