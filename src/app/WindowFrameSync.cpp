#include "app/WindowFrameSync.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <xcb/sync.h>
#include <xcb/xcb.h>

namespace mirava {

namespace {

xcb_sync_int64_t syncValue(std::int64_t value) {
  return {static_cast<std::int32_t>(value >> 32), static_cast<std::uint32_t>(value & 0xffffffffu)};
}

std::int64_t joined(std::uint32_t low, std::uint32_t high) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

}  // namespace

std::unique_ptr<WindowFrameSync> WindowFrameSync::attach(QWidget& window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return nullptr;
  // Qt asked for the extension's presence when it connected: no wait here.
  const xcb_query_extension_reply_t* sync = xcb_get_extension_data(connection, &xcb_sync_id);
  if (!sync || !sync->present) return nullptr;
  const char* names[] = {"_NET_WM_SYNC_REQUEST_COUNTER", "WM_PROTOCOLS", "_NET_WM_SYNC_REQUEST", "_NET_WM_FRAME_DRAWN"};
  std::array<xcb_intern_atom_cookie_t, 4> cookies{};
  for (std::size_t i = 0; i < cookies.size(); ++i)
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  std::array<std::uint32_t, 4> atoms{};
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookies[i], nullptr);
    atoms[i] = reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
    std::free(reply);
  }
  for (std::uint32_t atom : atoms)
    if (atom == XCB_ATOM_NONE) return nullptr;
  return std::unique_ptr<WindowFrameSync>(
      new WindowFrameSync(window, connection, {atoms[0], atoms[1], atoms[2], atoms[3]}));
}

WindowFrameSync::WindowFrameSync(QWidget& window, xcb_connection_t* connection, const Atoms& atoms)
    : window_(&window), connection_(connection), atoms_(atoms) {
  windowID_ = static_cast<std::uint32_t>(window.winId());
  basic_ = xcb_generate_id(connection_);
  extended_ = xcb_generate_id(connection_);
  xcb_sync_create_counter(connection_, basic_, syncValue(0));
  xcb_sync_create_counter(connection_, extended_, syncValue(value_));
  // In place of the single counter Qt named: the basic one first, as the
  // hints order them.
  const std::uint32_t counters[] = {basic_, extended_};
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, windowID_, atoms_.counterProperty, XCB_ATOM_CARDINAL, 32,
                      2, counters);
  xcb_flush(connection_);
  window.installEventFilter(this);
  if (QWindow* handle = window.windowHandle()) handle->installEventFilter(this);
  qApp->installNativeEventFilter(this);
}

WindowFrameSync::~WindowFrameSync() {
  if (qApp) qApp->removeNativeEventFilter(this);
  xcb_sync_destroy_counter(connection_, basic_);
  xcb_sync_destroy_counter(connection_, extended_);
  xcb_flush(connection_);
}

bool WindowFrameSync::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
      // The change is painted next; the compositor holds the window until then.
      if (watched == window_ && window_->isVisible()) frameBegins();
      break;
    case QEvent::Hide:
      // Shown again, the window is a new one to the window manager, held
      // until its first paint as at the start.
      if (watched == window_) frameBegins();
      break;
    case QEvent::Expose:
    case QEvent::UpdateRequest:
      // Qt paints and sends the picture while it handles these; what is
      // queued now runs after that.
      queueAfterPaint();
      break;
    default:
      break;
  }
  return false;
}

void WindowFrameSync::frameBegins() {
  if (value_ % 2 == 0) setCounter(extended_, ++value_);
  repaintWanted_ = true;
}

void WindowFrameSync::queueAfterPaint() {
  if (afterPaintQueued_) return;
  afterPaintQueued_ = true;
  QMetaObject::invokeMethod(this, [this] { afterPaint(); }, Qt::QueuedConnection);
}

void WindowFrameSync::afterPaint() {
  afterPaintQueued_ = false;
  std::int64_t next = value_;
  if (requested_ != 0) {
    // The window manager waits for its own value: on the basic counter, or
    // on the extended one where it reads that.
    setCounter(basic_, requested_);
    next = std::max(next, requested_);
    requested_ = 0;
  }
  // Qt paints nothing while the window is not exposed (not yet mapped).
  QWindow* handle = window_ ? window_->windowHandle() : nullptr;
  const bool painted = handle && handle->isExposed();
  if (painted && next % 2 == 1) {
    ++next;  // the frame in progress is done
  } else if (painted && repaintWanted_ && next == value_) {
    next += 2;  // a frame-drawn notice for this paint
  }
  if (next != value_) {
    value_ = next;
    setCounter(extended_, value_);
  }
  if (painted && repaintWanted_) {
    awaitedDrawn_ = value_;
    repaintWanted_ = false;
  }
}

void WindowFrameSync::repaintAll() {
  if (!window_) return;
  // A parent's update leaves out the children that paint all of their own
  // area: each is asked for.
  window_->update();
  for (QWidget* child : window_->findChildren<QWidget*>()) child->update();
}

void WindowFrameSync::setCounter(std::uint32_t counter, std::int64_t value) {
  xcb_sync_set_counter(connection_, counter, syncValue(value));
  xcb_flush(connection_);
}

bool WindowFrameSync::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
  if (client->window != windowID_ || client->format != 32) return false;
  const std::uint32_t* data = client->data.data32;
  if (client->type == atoms_.frameDrawn) {
    // The compositor drew a frame holding the paint: once more, and it sees it.
    if (awaitedDrawn_ != 0 && joined(data[0], data[1]) >= awaitedDrawn_) {
      awaitedDrawn_ = 0;
      repaintAll();
    }
  } else if (client->type == atoms_.protocols && data[0] == atoms_.syncRequest) {
    // Answered once the events that came with it (its configuration) are
    // handled and painted; Qt sees the request too, for a counter of its own
    // that no window manager reads now.
    requested_ = joined(data[2], data[3]);
    queueAfterPaint();
  }
  return false;
}

}  // namespace mirava
