/*
 * Tells the user through the desktop's notification service that a connection request is waiting
 * while the window is out of sight, and takes the notification back when it is no longer needed. A
 * request passes through post(), withCapabilities(), send() and posted(); D-Bus replies come in
 * between, so things may change on the way. posting_ holds the requests under way, withdrawn_
 * those removed meanwhile, and posted_ and issued_ map request to notification id and back. Where
 * nothing can be shown, the requestAttention hook takes over.
 */
#include "app/RequestNotifier.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QIcon>
#include <QImage>

#include "app/DBusTrace.h"
#include "browser/ResourcePath.h"
#include "model/AppLanguage.h"

namespace mirava {

namespace {

constexpr const char* interfaceName = "org.freedesktop.Notifications";

QString text(const std::string& value) { return QString::fromStdString(value); }

// The "image-data" hint's form, (iiibiiay): RGBA rows of 8-bit samples.
struct ImageData {
  QImage image;
};

// The fields go out as width, height, bytes per row, alpha, bits per sample, channels and pixels.
// Converting first makes the fixed 8 and 4 true for any source: a 48 × 48 picture has rows of 192
// bytes and 9216 bytes in all. QByteArray copies the pixels, so the local image may go.
QDBusArgument& operator<<(QDBusArgument& argument, const ImageData& data) {
  const QImage rgba = data.image.convertToFormat(QImage::Format_RGBA8888);
  argument.beginStructure();
  argument << rgba.width() << rgba.height() << static_cast<int>(rgba.bytesPerLine()) << true << 8 << 4
           << QByteArray(reinterpret_cast<const char*>(rgba.constBits()), static_cast<int>(rgba.sizeInBytes()));
  argument.endStructure();
  return argument;
}

// Registering the type with QtDBus needs both directions; this one reads nothing and leaves the
// picture as it was.
const QDBusArgument& operator>>(const QDBusArgument& argument, ImageData&) { return argument; }

}  // namespace
}  // namespace mirava

// The macro has to stand at global scope and before the first QVariant::fromValue() of the type,
// which is why the namespaces close here and open again.
Q_DECLARE_METATYPE(mirava::ImageData)

namespace mirava {
namespace {

// The program's icon drawn once: servers show it whether or not the icon
// theme holds our name (a build tree is in none).
const QImage& iconPicture() {
  // Drawn on first use, which needs the running application because it goes through a pixmap.
  // Without the file the image is null, and senderHints() leaves the hint out.
  static const QImage picture = [] {
    auto path = resourcePath("mirava.svg");
    return path ? QIcon(QString::fromStdString(*path)).pixmap(RequestNotifier::iconSize).toImage() : QImage();
  }();
  return picture;
}

// What every notification carries besides its text: who sent it and its icon.
QVariantMap senderHints() {
  // The static registers the type once, before the first ImageData is put into a message.
  static const QMetaType registered = qDBusRegisterMetaType<ImageData>();
  (void)registered;
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(RequestNotifier::desktopEntry));
  if (!iconPicture().isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData{iconPicture()}));
  return hints;
}

QDBusMessage call(const char* method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(RequestNotifier::service),
                                        QString::fromLatin1(RequestNotifier::path), QString::fromLatin1(interfaceName),
                                        QString::fromLatin1(method));
}

}  // namespace

RequestNotifier::RequestNotifier(Hooks hooks, std::optional<QDBusConnection> bus) : hooks_(std::move(hooks)) {
  if (bus) useBus(*bus);
}

void RequestNotifier::useBus(const QDBusConnection& bus) {
  // A call while already connected, or with a bus that is not, changes nothing, so the signals are
  // not subscribed twice.
  if (connected() || !bus.isConnected()) return;
  bus_ = bus;
  // QtDBus delivers these only from the current owner of the service name;
  // actionInvoked() checks it once more.
  if (!bus_->connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interfaceName),
                    QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString, QDBusMessage))))
    traceDBusFailure("listening to the notifications' actions", bus_->lastError());
  if (!bus_->connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interfaceName),
                    QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint))))
    traceDBusFailure("listening to closed notifications", bus_->lastError());
  // Another daemon may read the body differently: ask the next owner again.
  auto* owners = new QDBusServiceWatcher(QString::fromLatin1(service), *bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            bodyMarkup_.reset();
            // The new owner is empty when the service leaves the bus; fromServiceOwner() then
            // refuses every action until another one appears.
            owner_ = newOwner;
          });
  // The owner at start, asked without waiting; the watcher tells of later ones.
  QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
  ask << QString::fromLatin1(service);
  auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<QString> reply = *done;
    done->deleteLater();
    // With no service running this is an error too, and owner_ stays empty until the watcher
    // reports one.
    if (reply.isError()) return traceDBusFailure("asking for the notification service's owner", reply.error());
    // An owner the watcher has already reported is kept over this reply.
    if (owner_.isEmpty()) owner_ = reply.value();
  });
}

RequestNotifier::~RequestNotifier() = default;

// Goes once over the original characters, so the ampersands it writes are not escaped again. Bytes
// of multi-byte UTF-8 characters match no case and pass unchanged.
std::string RequestNotifier::escapeMarkup(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

RequestNotifier::Content RequestNotifier::content(const ConnectionRequest& request, bool bodyMarkup) {
  // Escaping depends on the server: one that parses markup would take a "<" in the device line for
  // a tag, and one that does not would show the escapes literally.
  auto body = [bodyMarkup](const std::string& text) { return bodyMarkup ? escapeMarkup(text) : text; };
  Content content;
  // The summary is plain text by the protocol; the body carries the device
  // line (there is no subtitle) above the instruction.
  content.summary = request.name + L(" wants to connect", " 请求连接这台电脑");
  const std::string information = request.deviceInformation();
  const std::string instruction = L("Open Mirava to allow or decline the connection.", "点按打开 Mirava，允许或拒绝连接。");
  content.body = information.empty() ? body(instruction) : body(information) + "\n" + body(instruction);
  return content;
}

// True only for the oldest waiting request, and only while the window is not visible, so later
// requests bring no reminder of their own. Without a windowVisible hook the window counts as
// hidden; without oldestRequestID nothing is ever due.
bool RequestNotifier::needsBackgroundReminder(const std::string& requestID) const {
  if (!hooks_.oldestRequestID) return false;
  auto oldest = hooks_.oldestRequestID();
  if (!oldest || *oldest != requestID) return false;
  return !(hooks_.windowVisible && hooks_.windowVisible());
}

std::optional<unsigned> RequestNotifier::notificationID(const std::string& requestID) const {
  auto found = posted_.find(requestID);
  if (found == posted_.end()) return std::nullopt;
  return found->second;
}

void RequestNotifier::notifyAboutConnection(const ConnectionRequest& request) {
  // Put off to the next turn of the event loop, so that post() judges the state after the caller
  // has returned. The request is copied, and the timer is dropped if this object goes first.
  QTimer::singleShot(0, this, [this, request] { post(request); });
}

void RequestNotifier::attentionIfNeeded(const std::string& requestID) {
  if (needsBackgroundReminder(requestID) && hooks_.requestAttention) hooks_.requestAttention();
}

void RequestNotifier::post(const ConnectionRequest& request) {
  const std::string requestID = request.id;
  if (!needsBackgroundReminder(requestID)) return;
  // One notification for each request: a second call does nothing while the first is shown or
  // still under way.
  if (posted_.count(requestID) || posting_.count(requestID)) return;
  if (!connected()) {
    attentionIfNeeded(requestID);
    return;
  }
  // Only posted() takes the request out of posting_ again, so every path from here has to end
  // there; otherwise the request could not be posted a second time.
  posting_.insert(requestID);
  withdrawn_.erase(requestID);
  withCapabilities([this, request](std::optional<bool> bodyMarkup) {
    // The service did not tell its capabilities: posted() without an id falls back to asking for
    // attention.
    if (!bodyMarkup) return posted(request.id, std::nullopt);
    // Removed while the capabilities were asked, so nothing is sent; posted() clears the marks and
    // asks for no attention either.
    if (withdrawn_.count(request.id)) return posted(request.id, std::nullopt);
    send(request, *bodyMarkup);
  });
}

void RequestNotifier::withCapabilities(std::function<void(std::optional<bool>)> then) {
  // With a cached answer the callback runs at once, inside this call; otherwise it runs when the
  // reply arrives. An error is not cached, so the next request asks again.
  if (bodyMarkup_) return then(bodyMarkup_);
  auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call("GetCapabilities")), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, then](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<QStringList> reply = *done;
    done->deleteLater();
    if (reply.isError()) {
      traceDBusFailure("asking the notification service's capabilities", reply.error());
      return then(std::nullopt);
    }
    bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    then(bodyMarkup_);
  });
}

void RequestNotifier::send(const ConnectionRequest& request, bool bodyMarkup) {
  const std::string requestID = request.id;
  const Content shown = content(request, bodyMarkup);
  QDBusMessage notify = call("Notify");
  QVariantMap hints = senderHints();
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  hints.insert(QStringLiteral("category"), QStringLiteral("device"));
  // The argument order and types are the protocol's. 0u replaces no earlier notification, the
  // action list holds pairs of key and label, and -1 leaves the display time to the server.
  notify << QStringLiteral("Mirava") << 0u << QString::fromLatin1(iconName) << text(shown.summary) << text(shown.body)
         << QStringList{QString::fromLatin1(defaultAction), text(L("Open", "打开"))} << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(notify), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, requestID](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<uint> reply = *done;
    done->deleteLater();
    if (reply.isError()) traceDBusFailure("posting the notification of " + requestID, reply.error());
    posted(requestID, reply.isError() ? std::nullopt : std::optional<unsigned>(reply.value()));
  });
}

// The common end of every attempt; an empty id means that nothing was shown.
void RequestNotifier::posted(const std::string& requestID, std::optional<unsigned> id) {
  posting_.erase(requestID);
  // erase() returns how many it removed, so the mark is read and cleared in one step.
  const bool withdrawn = withdrawn_.erase(requestID) > 0;
  if (!id) {
    // No service (ServiceUnknown) or it refused: nothing is shown.
    if (!withdrawn) attentionIfNeeded(requestID);
    return;
  }
  // Both maps are filled even if the notification is unwanted by now, because
  // removeConnectionNotification() finds the id to close through posted_.
  issued_[*id] = requestID;
  posted_[requestID] = *id;
  // Answered, or the window came forward, while the service was asked.
  if (withdrawn || !needsBackgroundReminder(requestID)) removeConnectionNotification(requestID);
}

void RequestNotifier::removeConnectionNotification(const std::string& requestID, bool waitForService) {
  // There is no id to close yet while the request is under way; the mark makes the pending step or
  // posted() finish the removal.
  if (posting_.count(requestID)) withdrawn_.insert(requestID);
  auto found = posted_.find(requestID);
  if (found == posted_.end()) return;
  const unsigned id = found->second;
  // The id was copied out before this erase ends the iterator. Both entries go before close(), so
  // the service's NotificationClosed signal for this id finds nothing left to do.
  posted_.erase(found);
  issued_.erase(id);
  close(id, waitForService);
}

void RequestNotifier::close(unsigned id, bool waitForService) {
  if (!connected()) return;
  QDBusMessage message = call("CloseNotification");
  message << id;
  if (waitForService) {
    // Waits for the reply without running the event loop, up to closeTimeoutMilliseconds, so no
    // other slot of this object runs in the meantime.
    QDBusMessage reply = bus_->call(message, QDBus::Block, closeTimeoutMilliseconds);
    if (reply.type() == QDBusMessage::ErrorMessage) traceDBusFailure("closing notification " + std::to_string(id), QDBusError(reply));
  } else {
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [id](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      if (done->isError()) traceDBusFailure("closing notification " + std::to_string(id), done->error());
    });
  }
}

bool RequestNotifier::fromServiceOwner(const QDBusMessage& message) const {
  // Both sides are unique connection names, not the well-known service name. While the owner is
  // unknown no message matches.
  return !owner_.isEmpty() && owner_ == message.service();
}

void RequestNotifier::actionInvoked(unsigned id, const QString& action, const QDBusMessage& message) {
  if (action != QLatin1String(defaultAction)) return;
  auto found = issued_.find(id);
  // The signal goes to every listener on the bus, so ids of other programs' notifications arrive
  // here too.
  if (found == issued_.end()) return;  // not one of ours
  if (!fromServiceOwner(message)) return;
  // A copy, because the removal below erases the entry that found points to.
  const std::string requestID = found->second;
  // Taken: a server that keeps the notification up after its action (LXQt) is told to drop it.
  removeConnectionNotification(requestID);
  // The request may have been answered since, or another may be the oldest now; then the click
  // only removes the notification.
  if (!hooks_.oldestRequestID || hooks_.oldestRequestID() != std::optional<std::string>(requestID)) return;
  if (hooks_.openRequest) hooks_.openRequest(requestID);
}

// Runs when the notification expired or was dismissed. Forgetting it in both maps lets post() show
// the request again if it is still due.
void RequestNotifier::notificationClosed(unsigned id, unsigned) {
  auto found = issued_.find(id);
  if (found == issued_.end()) return;
  // The key is read from the issued_ entry, so that entry is erased last.
  posted_.erase(found->second);
  issued_.erase(found);
}

}  // namespace mirava
