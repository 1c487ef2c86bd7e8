#include "app/DesktopAppearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/DBusTrace.h"
#include "platform/IniFile.h"
#include "platform/Trace.h"
#include "platform/XSettings.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/X11Connection.h"
#include "window/WindowColor.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirava {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceGroup = "org.freedesktop.appearance";
constexpr const char* schemeKey = "color-scheme";

QVariant unwrapped(QVariant value) {
  // Read() answers a variant holding the variant.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

// Our own connection to the X server, to hear of the settings manager's changes.
struct DesktopAppearance::X {
  Display* display = nullptr;
  Atom selection = None;
  Atom property = None;
  Atom manager = None;
  Window owner = None;
  std::unique_ptr<QSocketNotifier> notifier;
  ~X() {
    notifier.reset();
    if (display) XCloseDisplay(display);
  }
};

DesktopAppearance::DesktopAppearance() = default;
DesktopAppearance::~DesktopAppearance() {
  if (qApp) qApp->removeEventFilter(this);
}

DesktopAppearance::Scheme DesktopAppearance::fromPortal(const QVariant& value) {
  bool number = false;
  const uint scheme = unwrapped(value).toUInt(&number);
  if (!number) return Scheme::unknown;
  if (scheme == 1) return Scheme::dark;
  if (scheme == 2) return Scheme::light;
  return Scheme::unknown;
}

DesktopAppearance::Scheme DesktopAppearance::fromThemeName(const std::optional<std::string>& name) {
  if (!name || name->empty()) return Scheme::unknown;
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("dark") != std::string::npos ? Scheme::dark : Scheme::light;
}

namespace {

// The colours that make one look; every role of a palette is one of them.
struct Tones {
  QColor window, text, base, alternate, button, tooltip, placeholder, link, light, midlight, mid, dark, shadow, disabled;
};

QPalette paletteOf(const Tones& t) {
  QPalette p;
  const std::pair<QPalette::ColorRole, QColor> roles[] = {
      {QPalette::Window, t.window},         {QPalette::WindowText, t.text},     {QPalette::Base, t.base},
      {QPalette::AlternateBase, t.alternate}, {QPalette::Text, t.text},         {QPalette::Button, t.button},
      {QPalette::ButtonText, t.text},        {QPalette::BrightText, Qt::white}, {QPalette::ToolTipBase, t.tooltip},
      {QPalette::ToolTipText, t.text},       {QPalette::PlaceholderText, t.placeholder},
      {QPalette::Highlight, QColor(0x35, 0x84, 0xe4)}, {QPalette::HighlightedText, Qt::white},
      {QPalette::Link, t.link},              {QPalette::Light, t.light},        {QPalette::Midlight, t.midlight},
      {QPalette::Mid, t.mid},                {QPalette::Dark, t.dark},          {QPalette::Shadow, t.shadow},
  };
  for (const auto& [role, colour] : roles) p.setColor(role, colour);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) p.setColor(QPalette::Disabled, role, t.disabled);
  return p;
}

}  // namespace

QPalette DesktopAppearance::darkPalette() {
  return paletteOf({QColor(0x2d, 0x2d, 0x2d), QColor(0xf2, 0xf2, 0xf2), QColor(0x1e, 0x1e, 0x1e), QColor(0x3a, 0x3a, 0x3a),
                    QColor(0x3a, 0x3a, 0x3a), QColor(0x1e, 0x1e, 0x1e), QColor(0x9a, 0x9a, 0x9a), QColor(0x78, 0xae, 0xed),
                    QColor(0x50, 0x50, 0x50), QColor(0x44, 0x44, 0x44), QColor(0x30, 0x30, 0x30), QColor(0x18, 0x18, 0x18),
                    QColor(Qt::black), QColor(0x7f, 0x7f, 0x7f)});
}

QPalette DesktopAppearance::lightPalette() {
  return paletteOf({QColor(0xf6, 0xf5, 0xf4), QColor(0x24, 0x24, 0x24), QColor(Qt::white), QColor(0xee, 0xee, 0xee),
                    QColor(0xed, 0xed, 0xed), QColor(Qt::white), QColor(0x80, 0x80, 0x80), QColor(0x1a, 0x5f, 0xb4),
                    QColor(Qt::white), QColor(0xe0, 0xe0, 0xe0), QColor(0xb0, 0xb0, 0xb0), QColor(0x90, 0x90, 0x90),
                    QColor(0x40, 0x40, 0x40), QColor(0x90, 0x90, 0x90)});
}

void DesktopAppearance::start() {
  if (qApp) qApp->installEventFilter(this);
  watchDesktopFile();
  watchXSettings();
  apply();
}

void DesktopAppearance::useBus(const QDBusConnection& bus) {
  if (bus_ || !bus.isConnected()) return;
  bus_ = std::make_unique<QDBusConnection>(bus);
  listenToPortal();
}

void DesktopAppearance::listenToPortal() {
  QDBusConnection& bus = *bus_;
  // QtDBus matches a slot's arguments by their registered meta-types: until
  // QDBusVariant's is registered, the connection is refused without a word.
  qRegisterMetaType<QDBusVariant>();
  if (!bus.connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                   QString::fromLatin1(settingsInterface), QStringLiteral("SettingChanged"), this,
                   SLOT(portalSettingChanged(QString, QString, QDBusVariant))))
    traceDBusFailure("listening to the settings portal", bus.lastError());
  askPortal();
}

DesktopAppearance::Scheme DesktopAppearance::wanted() const {
  for (Scheme scheme : {desktop_, portal_, xsettings_})
    if (scheme != Scheme::unknown) return scheme;
  return Scheme::unknown;
}

std::optional<DesktopAppearance::DesktopFile> DesktopAppearance::desktopFile(const std::string& currentDesktop,
                                                                             const std::string& configHome) {
  if (configHome.empty()) return std::nullopt;
  std::string_view names = currentDesktop;
  while (!names.empty()) {
    const auto colon = names.find(':');
    const std::string_view name = names.substr(0, colon);
    names.remove_prefix(colon == std::string_view::npos ? names.size() : colon + 1);
    // Breeze's window background, and the LXQt palette's.
    if (name == "KDE") return DesktopFile{configHome + "/kdeglobals", "Colors:Window", "BackgroundNormal", "239,240,241"};
    if (name == "LXQt") return DesktopFile{configHome + "/lxqt/lxqt.conf", "Palette", "window_color", "#efefef"};
  }
  return std::nullopt;
}

DesktopAppearance::Scheme DesktopAppearance::fromDesktopFile(const DesktopFile& file, std::string_view text) {
  auto settings = IniFile::parse(text);
  if (!settings) return Scheme::unknown;
  return fromColour(settings->value(file.group, file.key).value_or(file.standard));
}

DesktopAppearance::Scheme DesktopAppearance::fromColour(const std::string& colour) {
  const QColor parsed = [&] {
    if (colour.starts_with('#')) return QColor(QString::fromStdString(colour));
    const QStringList parts = QString::fromStdString(colour).split(u',');
    if (parts.size() < 3 || parts.size() > 4) return QColor();
    int channel[3];
    for (int i = 0; i < 3; ++i) {
      bool number = false;
      channel[i] = parts[i].trimmed().toInt(&number);
      if (!number || channel[i] < 0 || channel[i] > 255) return QColor();
    }
    return QColor(channel[0], channel[1], channel[2]);
  }();
  if (!parsed.isValid()) return Scheme::unknown;
  return parsed.lightness() < 128 ? Scheme::dark : Scheme::light;
}

void DesktopAppearance::watchDesktopFile() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string folder = configHome && configHome[0] ? configHome : home && home[0] ? std::string(home) + "/.config" : "";
  desktopFile_ = desktopFile(desktop ? desktop : "", folder);
  if (!desktopFile_) return;
  reader_ = std::make_unique<SerialQueue>("Mirava.appearance");
  // KConfig and QSettings save by writing a new file in the old one's place:
  // the folder tells of it, and the file is watched again each time it is
  // read. Every writer is seen so, with or without its change notice on the bus.
  fileWatcher_ = new QFileSystemWatcher(this);
  if (!fileWatcher_->addPath(QString::fromStdString(folder)))
    trace("Mirava appearance: " + folder + " cannot be watched; changes to " + desktopFile_->path + " may go unseen");
  connect(fileWatcher_, &QFileSystemWatcher::fileChanged, this, &DesktopAppearance::readDesktopFile);
  connect(fileWatcher_, &QFileSystemWatcher::directoryChanged, this, &DesktopAppearance::readDesktopFile);
  readDesktopFile();
}

void DesktopAppearance::readDesktopFile() {
  if (!desktopFile_ || !reader_) return;
  // The file, and its folder where it was made since, are watched from now on.
  const QString path = QString::fromStdString(desktopFile_->path);
  const QString parent = QFileInfo(path).absolutePath();
  for (const QString& each : {parent, path})
    if (!fileWatcher_->files().contains(each) && !fileWatcher_->directories().contains(each) && QFileInfo::exists(each))
      fileWatcher_->addPath(each);
  // Reads are folded: one at a time, and one more for whatever came meanwhile.
  if (reading_) {
    readAgain_ = true;
    return;
  }
  reading_ = true;
  // The queue is ended (its running work waited for) before this object goes,
  // and a call queued for an object that went is dropped.
  reader_->async([this, file = *desktopFile_] {
    std::ifstream in(file.path, std::ios::binary);
    std::string text;
    text.resize(IniFile::maxBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const Scheme scheme = fromDesktopFile(file, text);
    QMetaObject::invokeMethod(this, [this, scheme] {
      reading_ = false;
      desktop_ = scheme;
      apply();
      if (std::exchange(readAgain_, false)) readDesktopFile();
    }, Qt::QueuedConnection);
  });
}

void DesktopAppearance::askPortal() {
  QDBusMessage read = QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                                     QString::fromLatin1(settingsInterface), QStringLiteral("Read"));
  read << QString::fromLatin1(appearanceGroup) << QString::fromLatin1(schemeKey);
  // Nothing waits for the answer, so a portal slow to start (it may be
  // started on demand) is given D-Bus's whole time.
  auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(read), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<QDBusVariant> reply = *done;
    done->deleteLater();
    if (reply.isError()) {  // no portal, or one without the setting
      traceDBusFailure("reading the settings portal's color-scheme", reply.error());
      return;
    }
    portal_ = fromPortal(reply.argumentAt(0));
    apply();
  });
}

void DesktopAppearance::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group != QLatin1String(appearanceGroup) || key != QLatin1String(schemeKey)) return;
  portal_ = fromPortal(value.variant());
  apply();
}

void DesktopAppearance::watchXSettings() {
  auto x = std::make_unique<X>();
  x->display = x11::Connection::openDisplay(nullptr);
  if (!x->display) return;
  const int screen = DefaultScreen(x->display);
  x->selection = XInternAtom(x->display, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
  x->property = XInternAtom(x->display, "_XSETTINGS_SETTINGS", False);
  x->manager = XInternAtom(x->display, "MANAGER", False);
  // A manager that starts later announces itself on the root window.
  XSelectInput(x->display, RootWindow(x->display, screen), StructureNotifyMask);
  x->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(x->display), QSocketNotifier::Read);
  connect(x->notifier.get(), &QSocketNotifier::activated, this, [this] {
    bool changed = false;
    while (XPending(x_->display)) {
      XEvent event;
      XNextEvent(x_->display, &event);
      if (event.type == PropertyNotify && event.xproperty.atom == x_->property) changed = true;
      if (event.type == ClientMessage && event.xclient.message_type == x_->manager &&
          static_cast<Atom>(event.xclient.data.l[1]) == x_->selection)
        changed = true;
      if (event.type == DestroyNotify && event.xdestroywindow.window == x_->owner) changed = true;
    }
    if (changed) readXSettings();
  });
  x_ = std::move(x);
  readXSettings();
}

void DesktopAppearance::readXSettings() {
  Display* display = x_->display;
  XGrabServer(display);
  x_->owner = XGetSelectionOwner(display, x_->selection);
  if (x_->owner != None) XSelectInput(display, x_->owner, PropertyChangeMask | StructureNotifyMask);
  XUngrabServer(display);
  std::optional<std::string> theme;
  if (x_->owner != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Settings blocks are small; a megabyte is far beyond any real one.
    if (XGetWindowProperty(display, x_->owner, x_->property, 0, 1 << 18, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 8) {
      if (auto settings = XSettings::parse(std::string_view(reinterpret_cast<const char*>(data), count)))
        theme = settings->text("Net/ThemeName");
    }
    if (data) XFree(data);
  }
  XFlush(display);
  xsettings_ = fromThemeName(theme);
  apply();
}

bool DesktopAppearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && !applying_ &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
    // The toolkit's own change: its palette may now be the wanted look, or
    // no longer be it.
    toolkitChanged_ = true;
    QMetaObject::invokeMethod(this, [this] { apply(); }, Qt::QueuedConnection);
  }
  return false;
}

void DesktopAppearance::apply() {
  const Scheme want = wanted();
  const bool toolkitChanged = std::exchange(toolkitChanged_, false);
  applying_ = true;
  if (want == Scheme::unknown) {
    if (replaced_) QApplication::setPalette(toolkitPalette());
    replaced_ = false;
  } else {
    const bool dark = want == Scheme::dark;
    const QPalette own = dark ? darkPalette() : lightPalette();
    // Ours stays while it is the wanted one and the toolkit has not changed
    // its own since: the toolkit's may have come to agree.
    const bool keep = replaced_ ? QGuiApplication::palette() == own && !toolkitChanged
                                : isDarkPalette(QGuiApplication::palette()) == dark;
    if (!keep) {
      // What the toolkit gives is read afresh each time, never remembered:
      // its own may have turned since, or stayed behind (Qt 6.4 with
      // Plasma's portal follows the first switch of the colour scheme only).
      if (replaced_) QApplication::setPalette(toolkitPalette());
      replaced_ = isDarkPalette(QGuiApplication::palette()) != dark;
      if (replaced_) QApplication::setPalette(own);
    }
  }
  applying_ = false;
  // What is shown, and what the desktop asks for: a change of either is told.
  const bool nowDark = isDarkPalette(QGuiApplication::palette());
  const char* asked = want == Scheme::dark ? "dark" : want == Scheme::light ? "light" : "nothing";
  const std::string line = std::string("Mirava appearance: ") + (nowDark ? "dark" : "light") + " (the desktop asks for " +
                           asked + ")";
  if (line != traced_) trace(line);
  traced_ = line;
}

QPalette DesktopAppearance::toolkitPalette() {
  // A palette that sets no role: the application's palette is then the
  // toolkit's own, and follows the toolkit's changes again.
  QPalette none = QGuiApplication::palette();
  none.setResolveMask(0);
  return none;
}

}  // namespace mirava
