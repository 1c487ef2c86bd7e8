#pragma once
// What the tray tests share: how light a picture's glyph is, and a
// StatusNotifierWatcher of the test's own that reports a host and records
// the items that register with it, answering on a thread of its own (the
// program asks it while blocking its main thread), and how a host reads an
// item's properties.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QStringList>
#include <mutex>
#include <string>

#include "app/SessionBusFixture.h"

namespace mirava::test {

// A QCoreApplication for QtDBus in a test program that has none; it lives until the end.
inline void ensureCoreApplication(const char* programName) {
  static int argc = 1;
  static std::string name = programName;
  static char* argv[] = {name.data(), nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// How light (0-255) the glyph of a picture is, -1 without any opaque pixel.
// A glyph may sit on a tile of the opposite tone, which covers more pixels:
// of the light and the dark opaque pixels, the glyph is the rarer kind.
inline int glyphLightness(const QImage& picture) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  long sum[2] = {0, 0}, count[2] = {0, 0};
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.alpha() <= 128) continue;
      const int light = colour.lightness() >= 128;
      sum[light] += colour.lightness();
      ++count[light];
    }
  if (count[0] + count[1] == 0) return -1;
  const int glyph = count[0] == 0 ? 1 : count[1] == 0 ? 0 : count[0] < count[1] ? 0 : 1;
  return static_cast<int>(sum[glyph] / count[glyph]);
}

class StatusNotifierWatcherStub final : public QDBusVirtualObject {
 public:
  static constexpr const char* name = "org.kde.StatusNotifierWatcher";
  static constexpr const char* path = "/StatusNotifierWatcher";

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    // QtDBus answers introspection itself, with introspect() below.
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable")) return false;
    if (member == QLatin1String("Get") || member == QLatin1String("GetAll")) {
      const QString property = message.arguments().value(1).toString();
      QVariant value = true;
      if (property == QLatin1String("ProtocolVersion")) value = 0;
      if (property == QLatin1String("RegisteredStatusNotifierItems")) value = QStringList();
      if (member == QLatin1String("GetAll")) {
        QVariantMap all{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                        {QStringLiteral("ProtocolVersion"), 0},
                        {QStringLiteral("RegisteredStatusNotifierItems"), QStringList()}};
        connection.send(message.createReply(QVariant(all)));
      } else {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      }
      return true;
    }
    if (member == QLatin1String("RegisterStatusNotifierItem")) {
      std::lock_guard lock(mutex_);
      // The item's own bus name: the argument when it is one, else the sender.
      QString service = message.arguments().value(0).toString();
      if (service.startsWith(QLatin1Char('/'))) service = message.service();
      items_ << service;
    }
    connection.send(message.createReply());
    return true;
  }

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }

  QStringList items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  QStringList items_;
};

// The item's properties as the StatusNotifierItem host reads them.
inline QVariant itemProperty(QDBusConnection bus, const QString& service, const char* property) {
  QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(property);
  QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().front().value<QDBusVariant>().variant();
}

// The largest picture of an IconPixmap value (a(iiay), ARGB32 in network order).
inline QImage largestPixmap(const QVariant& value) {
  QImage largest;
  const QDBusArgument list = value.value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    int width = 0, height = 0;
    QByteArray bytes;
    list.beginStructure();
    list >> width >> height >> bytes;
    list.endStructure();
    if (width <= largest.width() || bytes.size() != width * height * 4) continue;
    QImage image(width, height, QImage::Format_ARGB32);
    for (int i = 0; i < width * height; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 4 * i;
      image.setPixel(i % width, i / width, qRgba(p[1], p[2], p[3], p[0]));
    }
    largest = image;
  }
  list.endArray();
  return largest;
}

// The watcher on a connection and thread of its own, from construction on.
class WatcherOnBus : public StubOnBus<StatusNotifierWatcherStub> {
 public:
  WatcherOnBus(QDBusConnection bus, QString connectionName)
      : StubOnBus(std::move(bus), std::move(connectionName), QString::fromLatin1(StatusNotifierWatcherStub::name),
                  QString::fromLatin1(StatusNotifierWatcherStub::path), true) {}
};

}  // namespace mirava::test
