#include "app/StatusItem.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/ConnectionsMenu.h"
#include "browser/ResourcePath.h"
#include "model/AppLanguage.h"

namespace mirava {

namespace {

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

QString text(const std::string& value) { return QString::fromStdString(value); }

bool watcherHasHost() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  if (!bus.interface()->isServiceRegistered(QString::fromLatin1(watcherName)).value()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(watcherName),
                                                    QStringLiteral("/StatusNotifierWatcher"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QString::fromLatin1(watcherName) << QStringLiteral("IsStatusNotifierHostRegistered");
  QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
  return reply.isValid() && reply.value().variant().toBool();
}

// The "MenuBarIcon" picture, or the program's name drawn as one when it is missing.
QIcon menuBarIcon(bool& fromResource) {
  if (auto path = resourcePath("MenuBarIcon.png")) {
    QPixmap picture(QString::fromStdString(*path));
    if (!picture.isNull()) {
      fromResource = true;
      QIcon icon(picture.scaled(52, 52, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      icon.setIsMask(true);  // the desktop tints it for light and dark panels
      return icon;
    }
  }
  fromResource = false;
  QPixmap picture(64, 26);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  QFont font = painter.font();
  font.setPixelSize(14);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Mirava"));
  return QIcon(picture);
}

}  // namespace

bool trayHostAvailable() { return watcherHasHost() || QSystemTrayIcon::isSystemTrayAvailable(); }

StatusItem::StatusItem(ConnectionsMenu& connections, Hooks hooks)
    : connections_(connections), hooks_(std::move(hooks)) {}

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
  makeTray();
  setVisible(visible);
}

void StatusItem::makeTray() {
  const bool host = hooks_.hostAvailable ? hooks_.hostAvailable() : trayHostAvailable();
  if (!host) {
    tray_.reset();
    return;
  }
  if (!tray_) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    auto showMainWindow = hooks_.showMainWindow;
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                     [showMainWindow](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger && showMainWindow) showMainWindow();
                     });
  }
  bool fromResource = false;
  tray_->setIcon(menuBarIcon(fromResource));
  tray_->setToolTip(text(L("Mirava · Connections", "Mirava · 连接信息")));
  tray_->setContextMenu(menu_.get());
}

void StatusItem::setVisible(bool visible) {
  visible_ = visible;
  if (tray_) tray_->setVisible(visible);
}

}  // namespace mirava
