/*
 * Ties the native server, the capture permission and the screen manager into one session that can
 * be started and stopped. The make() overloads fill in defaults and end in a single constructor,
 * which hands the screen manager a callback listing the devices online at that moment. That list
 * is empty unless the server streams and capture is allowed, so start() turns streaming on before
 * it reconciles the screens, and stop() turns it off before it stops them.
 */
#include "screens/DisplaySession.h"

#include <utility>

#include "model/AppLanguage.h"
#include "platform/Trace.h"

namespace mirava {

DisplaySession::ServerLink DisplaySession::ServerLink::to(const std::shared_ptr<NativeServer>& server) {
  // The link holds the server weakly, so a copy of these two callbacks does not keep it alive;
  // once it is gone, streaming reads as false and switching does nothing.
  std::weak_ptr<NativeServer> weak = server;
  return {[weak] {
            auto s = weak.lock();
            return s ? s->streaming() : false;
          },
          [weak](bool on) {
            if (auto s = weak.lock()) s->setStreaming(on);
          },
          NativeFrameLink::to(server)};
}

std::shared_ptr<DisplaySession> DisplaySession::make() { return make(NativeServer::make(NativeServer::standardRegistry())); }

std::shared_ptr<DisplaySession> DisplaySession::make(std::shared_ptr<NativeServer> native) {
  return make(std::move(native), Options{});
}

std::shared_ptr<DisplaySession> DisplaySession::make(std::shared_ptr<NativeServer> native, Options options) {
  // The link is built in a statement of its own because the next one moves native away.
  ServerLink link = ServerLink::to(native);
  return make(std::move(native), std::move(link), std::move(options));
}

std::shared_ptr<DisplaySession> DisplaySession::make(std::shared_ptr<NativeServer> native, ServerLink link) {
  return make(std::move(native), std::move(link), Options{});
}

std::shared_ptr<DisplaySession> DisplaySession::make(std::shared_ptr<NativeServer> native, ServerLink link,
                                                     Options options) {
  return std::make_shared<DisplaySession>(Token{}, std::move(native), std::move(link), std::move(options));
}

// Members are built in the order of their declaration, so native_, link_ and screenCaptureAllowed_
// have to be declared before backend_ and screens_, which read them. The registry pointer shares
// ownership of the whole server, so the registry stays valid while the pointer is held. The device
// callback captures copies instead of this and so does not depend on the session's lifetime.
DisplaySession::DisplaySession(Token, std::shared_ptr<NativeServer> native, ServerLink link, Options options)
    : native_(std::move(native)),
      link_(std::move(link)),
      screenCaptureAllowed_(options.screenCaptureAllowed ? options.screenCaptureAllowed
                                                         : [] { return displaySystem().captureAccess(); }),
      backend_(SystemScreenBackend::make(native_, link_.frames, options.backend)),
      screens_(ScreenManager::make(
          std::shared_ptr<DeviceRegistry>(native_, &native_->registry()), backend_,
          [native = native_, link = link_, allowed = screenCaptureAllowed_] {
            return collect(*native, link, allowed);
          },
          options.grace, options.now, options.schedule)) {}

std::vector<OnlineScreenDevice> DisplaySession::onlineDevices() const {
  return collect(*native_, link_, screenCaptureAllowed_);
}

std::vector<OnlineScreenDevice> DisplaySession::collect(const NativeServer& native, const ServerLink& link,
                                                        const std::function<bool()>& captureAllowed) {
  // The device list is only read while it can matter.
  if (!link.streaming || !link.streaming() || !captureAllowed()) return {};
  return onlineDevices(true, true, native.devices(), native.registry());
}

std::vector<OnlineScreenDevice> DisplaySession::onlineDevices(
    bool streaming, bool captureAllowed, const std::vector<NativeServer::ConnectedDevice>& devices,
    const DeviceRegistry& registry) {
  if (!streaming || !captureAllowed) return {};
  std::vector<OnlineScreenDevice> online;
  for (const NativeServer::ConnectedDevice& device : devices) {
    // A device without an id is listed too, but never as remembered.
    const bool remembered = !device.id.empty() && registry.record(device.id).has_value();
    online.push_back({device.screen, device.name, device.display, remembered});
  }
  return online;
}

std::optional<DisplayFailure> DisplaySession::start() {
  // A refusal returns before anything is switched, so streaming and mode_ stay as they were.
  if (!screenCaptureAllowed_()) {
    return DisplayFailure{"Mirava", 1,
                          L("Enable screen recording for Mirava on this desktop, then reopen the app.",
                            "请在此桌面上允许「米拉瓦」录制屏幕，再退出并重新打开应用。")};
  }
  if (link_.setStreaming) link_.setStreaming(true);
  mode_ = DisplayFallbackPolicy::decide(DisplayCapability::available());
  if (mode_ == DisplayMode::mirrorFallback) trace(mirrorFallbackTrace);
  screens_->reconcile();
  return std::nullopt;
}

void DisplaySession::stop(std::function<void()> done) {
  if (link_.setStreaming) link_.setStreaming(false);
  // mode_ turns idle only when stopAll() calls back. The weak pointer lets the session go away
  // before that, and done still runs then.
  screens_->stopAll([weak = weak_from_this(), done = std::move(done)] {
    if (auto self = weak.lock()) self->mode_ = DisplayMode::idle;
    if (done) done();
  });
}

}  // namespace mirava
