#pragma once
// The native display path as one whole: the native server, the screen backend
// bound to it and the screen manager over the server's registry. Decides
// whether the Mac streams at all and whether virtual displays or only mirrors
// are used, and tells the manager which iPads should have a screen. Main
// thread only; the application shell creates one for the program's life.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "native/NativeServer.h"
#include "platform/Clock.h"
#include "screens/DisplayCapability.h"
#include "screens/DisplaySystem.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"

namespace mirava {

class DisplaySession : public std::enable_shared_from_this<DisplaySession> {
 public:
  // What the session needs of the server beyond its registry and its device
  // list: the streaming flag and the way of the encoded pictures.
  struct ServerLink {
    std::function<bool()> streaming;
    std::function<void(bool)> setStreaming;
    NativeFrameLink frames;

    // The native server's own flag and frame path, holding it weakly.
    static ServerLink to(const std::shared_ptr<NativeServer>& server);
  };

  // What tests change; the defaults are the program's.
  struct Options {
    std::function<bool()> screenCaptureAllowed = [] { return displaySystem().captureAccess(); };
    double grace = ScreenManager::defaultGrace;
    Clock now = uptimeClock;
    ScreenManager::Schedule schedule;
    SystemScreenBackend::Options backend;
  };

  // The program's session: a server over the standard registry, the backend
  // bound to it and the manager over the server's registry.
  static std::shared_ptr<DisplaySession> make();
  // Over a given server, bound to its own flag and frame path.
  static std::shared_ptr<DisplaySession> make(std::shared_ptr<NativeServer> native);
  static std::shared_ptr<DisplaySession> make(std::shared_ptr<NativeServer> native, Options options);
  // Over a given server whose flag and frames go through `link`.
  static std::shared_ptr<DisplaySession> make(std::shared_ptr<NativeServer> native, ServerLink link);
  static std::shared_ptr<DisplaySession> make(std::shared_ptr<NativeServer> native, ServerLink link,
                                              Options options);

  struct Token {};
  DisplaySession(Token, std::shared_ptr<NativeServer> native, ServerLink link, Options options);
  DisplaySession(const DisplaySession&) = delete;
  DisplaySession& operator=(const DisplaySession&) = delete;

  const std::shared_ptr<NativeServer>& native() const { return native_; }
  const std::shared_ptr<SystemScreenBackend>& backend() const { return backend_; }
  const std::shared_ptr<ScreenManager>& screens() const { return screens_; }
  DisplayMode mode() const { return mode_; }
  // Every picture captured since launch, stopped screens included.
  std::int64_t frameCount() const { return backend_->totalFrames(); }

  // Turns streaming on, decides the mode and asks the manager for a pass
  // without waiting for it. Without screen-capture permission it fails (domain
  // "Mirava", code 1) and changes nothing.
  std::optional<DisplayFailure> start();
  // Turns streaming off and stops every screen; `done` runs once they are all
  // stopped and the mode is idle again. The server keeps its connections.
  void stop(std::function<void()> done = {});

  // The iPads that should have a screen now: none unless streaming and screen
  // capture is allowed; else the admitted devices in activation order. A
  // device without an id is never remembered.
  std::vector<OnlineScreenDevice> onlineDevices() const;
  static std::vector<OnlineScreenDevice> onlineDevices(bool streaming, bool captureAllowed,
                                                       const std::vector<NativeServer::ConnectedDevice>& devices,
                                                       const DeviceRegistry& registry);

  static inline const std::string mirrorFallbackTrace =
      "Mirava: virtual displays are unavailable here, every iPad mirrors the main display";

 private:
  static std::vector<OnlineScreenDevice> collect(const NativeServer& native, const ServerLink& link,
                                                 const std::function<bool()>& captureAllowed);

  const std::shared_ptr<NativeServer> native_;
  const ServerLink link_;
  const std::function<bool()> screenCaptureAllowed_;
  DisplayMode mode_ = DisplayMode::idle;
  const std::shared_ptr<SystemScreenBackend> backend_;
  const std::shared_ptr<ScreenManager> screens_;
};

}  // namespace mirava
