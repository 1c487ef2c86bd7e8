#include "app/StatusItem.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>
#include <string>

#include "app/DBusTrace.h"
#include "app/ConnectionsMenu.h"
#include "browser/ResourcePath.h"
#include "model/AppLanguage.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/X11Connection.h"
#include "window/WindowColor.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace mirava {

namespace {

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
const QColor lightGlyph(0xf2, 0xf2, 0xf2);
const QColor darkGlyph(0x24, 0x24, 0x24);

QString text(const std::string& value) { return QString::fromStdString(value); }

QDBusMessage hostQuestion() {
  QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(watcherName),
                                                    QStringLiteral("/StatusNotifierWatcher"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QString::fromLatin1(watcherName) << QStringLiteral("IsStatusNotifierHostRegistered");
  return get;
}

bool watcherHasHost() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  if (!bus.interface()->isServiceRegistered(QString::fromLatin1(watcherName)).value()) return false;
  QDBusReply<QDBusVariant> reply = bus.call(hostQuestion(), QDBus::Block, StatusItem::hostAnswerMilliseconds);
  return reply.isValid() && reply.value().variant().toBool();
}

// An XEmbed tray owns the _NET_SYSTEM_TRAY_S<screen> selection. Asked of the
// server itself: Qt decides once per process, at its first tray question,
// whether it speaks StatusNotifierItem, so it is asked only once a host runs.
bool xembedTrayRuns(x11::Connection& connection) {
  std::lock_guard<std::recursive_mutex> guard(connection.lock());
  if (!connection.probe()) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(connection.screen());
  Atom atom = XInternAtom(connection.display(), selection.c_str(), True);
  return atom != None && XGetSelectionOwner(connection.display(), atom) != None;
}

bool xembedTrayRuns() {
  auto connection = x11::Connection::shared();
  return connection && xembedTrayRuns(*connection);
}

// The same question on a queue and a connection of its own, its answer on the
// event loop unless `context` is gone by then: the X server may be slow to
// answer, and nothing else waits for the connection meanwhile.
void askXembedTray(QObject* context, std::function<void(bool)> answer) {
  static std::shared_ptr<x11::Connection> own;  // the queue's alone; outlives it
  static SerialQueue queue("Mirava.tray");
  queue.async([context = QPointer<QObject>(context), answer = std::move(answer)]() mutable {
    if (!own || !own->probe()) own = x11::Connection::open();
    const bool runs = own && xembedTrayRuns(*own);
    // Delivered on the event loop, where `context` lives and goes.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [context, answer = std::move(answer), runs] {
          if (context) answer(runs);
        },
        Qt::QueuedConnection);
  });
}

// The glyph's shape: the resource's alpha, or nothing when it is missing.
const QImage& templateImage() {
  static const QImage image = [] {
    auto path = resourcePath("MenuBarIcon.png");
    return path ? QImage(QString::fromStdString(*path)).convertToFormat(QImage::Format_ARGB32_Premultiplied) : QImage();
  }();
  return image;
}

// Whether an icon theme the desktop searches holds our symbolic icon. A host
// given a name it cannot find draws a generic icon (some ignore the picture
// then), so the name is given only when it can be found; otherwise every host
// draws our picture.
bool symbolicIconInstalled() {
  static const bool installed = [] {
    std::vector<std::string> roots;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && home[0] == '/') {
      roots.emplace_back(home);
    } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
      roots.push_back(std::string(user) + "/.local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && dirs[0] ? dirs : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start && list[start] == '/') roots.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    std::error_code ignored;
    for (const auto& root : roots)
      if (std::filesystem::exists(root + "/icons/hicolor/scalable/apps/" + StatusItem::iconName + ".svg", ignored))
        return true;
    return false;
  }();
  return installed;
}

// The item's icon: the themed symbolic name for hosts that look it up, and our
// own picture in the colour the desktop's palette asks for, drawn afresh.
class MenuBarIconEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    const int side = std::min(rect.width(), rect.height());
    painter->drawPixmap(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                        menuBarPixmap(side, isDarkPanel(QGuiApplication::palette())));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    return menuBarPixmap(std::min(size.width(), size.height()), isDarkPanel(QGuiApplication::palette()));
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return {side, side};
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
  }
  QString iconName() override { return symbolicIconInstalled() ? QString::fromLatin1(StatusItem::iconName) : QString(); }
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("MenuBarIconEngine"); }
  QIconEngine* clone() const override { return new MenuBarIconEngine; }
};

// Notices tray hosts and palette changes for the item.
class HostWatch final : public QObject {
 public:
  HostWatch(StatusItem& item, std::function<void()> paletteChanged)
      : item_(item), paletteChanged_(std::move(paletteChanged)) {
    auto* timer = new QTimer(this);
    timer->setInterval(StatusItem::hostCheckMilliseconds);
    connect(timer, &QTimer::timeout, this, [this] { item_.lookForHost(); });
    timer->start();
    // One change of look may come as more than one palette: the item is
    // drawn once, from the last.
    repaint_ = new QTimer(this);
    repaint_->setSingleShot(true);
    repaint_->setInterval(0);
    connect(repaint_, &QTimer::timeout, this, [this] {
      if (paletteChanged_) paletteChanged_();
    });
    if (qApp) qApp->installEventFilter(this);
  }

  // Hears of watchers and hosts on the session bus from now on.
  void listen(QDBusConnection bus) {
    auto* names = new QDBusServiceWatcher(QString::fromLatin1(watcherName), bus,
                                          QDBusServiceWatcher::WatchForRegistration, this);
    connect(names, &QDBusServiceWatcher::serviceRegistered, this, [this] { item_.lookForHost(); });
    // A host registering with a watcher that was already there.
    auto* nudge = new QTimer(this);
    nudge->setSingleShot(true);
    nudge->setInterval(0);
    connect(nudge, &QTimer::timeout, this, [this] { item_.lookForHost(); });
    if (!bus.connect(QString::fromLatin1(watcherName), QStringLiteral("/StatusNotifierWatcher"),
                     QString::fromLatin1(watcherName), QStringLiteral("StatusNotifierHostRegistered"), nudge,
                     SLOT(start())))
      traceDBusFailure("listening for tray hosts", bus.lastError());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) repaint_->start();
    return false;
  }

 private:
  StatusItem& item_;
  std::function<void()> paletteChanged_;
  QTimer* repaint_ = nullptr;
};

}  // namespace

bool trayHostAvailable() { return watcherHasHost() || xembedTrayRuns(); }

void askTrayHost(const QDBusConnection* session, QObject* context, std::function<void(bool)> answer) {
  if (!session || !session->isConnected()) return askXembedTray(context, std::move(answer));
  QDBusConnection bus = *session;
  // No watcher: the bus says so at once (ServiceUnknown); one that does not
  // answer counts as none once the time is up.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(hostQuestion(), StatusItem::hostAnswerMilliseconds), context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [context, answer = std::move(answer)](QDBusPendingCallWatcher* done) {
                     QDBusPendingReply<QDBusVariant> reply = *done;
                     done->deleteLater();
                     // Asked again every few seconds: a failure is traced when it changes.
                     static std::string lastFailure;
                     const QDBusError error = reply.error();
                     traceDBusChange("asking the tray watcher for a host", reply.isError() ? &error : nullptr,
                                     lastFailure);
                     if (!reply.isError() && reply.value().variant().toBool()) return answer(true);
                     askXembedTray(context, answer);
                   });
}

bool isDarkPanel(const QPalette& palette) { return isDarkPalette(palette); }

QPixmap menuBarPixmap(int size, bool darkPanel) { return menuBarPixmap(size, darkPanel, templateImage()); }

namespace {

// The glyph's shape `inset` pixels in from each side of a `size` square, in
// `colour`: the resource's alpha, or the program's name.
QImage tintedShape(int size, int inset, const QImage& shape, const QColor& colour) {
  QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect area = picture.rect().adjusted(inset, inset, -inset, -inset);
  if (!shape.isNull()) {
    painter.drawImage(area, shape);
  } else {
    QFont font = painter.font();
    font.setPixelSize(std::max(6, size / 4));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(area, Qt::AlignCenter, QStringLiteral("Mirava"));
  }
  // Only the alpha counts, filled with the colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(picture.rect(), colour);
  painter.end();
  return picture;
}

}  // namespace

QPixmap menuBarPixmap(int size, bool darkPanel, const QImage& shape) {
  // The glyph in the panel's text tone on a tile of the opposite one: whatever
  // the panel's real colour (the palette may not know it), the glyph stands
  // out from what is right around it.
  const QColor colour = darkPanel ? lightGlyph : darkGlyph;
  const QColor tile = darkPanel ? darkGlyph : lightGlyph;
  const int inset = std::max(1, size / 10);
  QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  const double radius = size / 5.0;
  painter.drawRoundedRect(QRectF(picture.rect()), radius, radius);
  painter.drawImage(0, 0, tintedShape(size, inset, shape, colour));
  painter.end();
  return QPixmap::fromImage(picture);
}

StatusItem::StatusItem(ConnectionsMenu& connections, Hooks hooks)
    : connections_(connections), hooks_(std::move(hooks)) {
  watch_ = std::make_unique<HostWatch>(*this, [this] {
    if (tray_) tray_->setIcon(QIcon(new MenuBarIconEngine));
  });
}

StatusItem::~StatusItem() = default;

void StatusItem::build(bool visible) {
  auto menu = std::make_unique<QMenu>();
  QAction* show = menu->addAction(text(L("Show Mirava", "显示主窗口")));
  auto showMainWindow = hooks_.showMainWindow;
  QObject::connect(show, &QAction::triggered, show, [showMainWindow] {
    if (showMainWindow) showMainWindow();
  });
  menu->addSeparator();
  QAction* connections = menu->addAction(text(ConnectionsMenu::title()));
  if (connections_.menu()) {
    connections_.menu()->setTitle(text(ConnectionsMenu::title()));
    connections->setMenu(connections_.menu());
  }
  if (tray_) tray_->setContextMenu(menu.get());
  menu_ = std::move(menu);
  visible_ = visible;
  if (tray_) tray_->setVisible(visible);
  makeTray();
}

void StatusItem::lookForHost() {
  if (tray_ || !menu_) return;
  makeTray();
}

void StatusItem::makeTray() {
  if (hooks_.hostAvailable) return placeTray(hooks_.hostAvailable());
  if (asking_) return;
  asking_ = true;
  // Replies die with watch_, so none arrives after the item is gone.
  askTrayHost(bus_ ? &*bus_ : nullptr, watch_.get(), [this](bool host) {
    asking_ = false;
    placeTray(host);
  });
}

void StatusItem::placeTray(bool host) {
  if (!host) {
    tray_.reset();
    return;
  }
  if (!menu_) return;
  if (!tray_) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    auto showMainWindow = hooks_.showMainWindow;
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                     [showMainWindow](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger && showMainWindow) showMainWindow();
                     });
  }
  tray_->setIcon(QIcon(new MenuBarIconEngine));
  tray_->setToolTip(text(L("Mirava · Connections", "Mirava · 连接信息")));
  tray_->setContextMenu(menu_.get());
  tray_->setVisible(visible_);
}

void StatusItem::useBus(const QDBusConnection& bus) {
  if (bus_ || !bus.isConnected()) return;
  bus_ = bus;
  static_cast<HostWatch*>(watch_.get())->listen(bus);
  lookForHost();
}

void StatusItem::setVisible(bool visible) {
  visible_ = visible;
  if (!tray_ && visible && menu_) makeTray();
  if (tray_) tray_->setVisible(visible);
}

}  // namespace mirava
