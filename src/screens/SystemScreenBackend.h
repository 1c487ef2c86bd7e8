#pragma once
// The screen backend of the running program: one capture pipeline per screen
// key, over a virtual display (extended) or a region of the main display
// (mirror), each picture handed straight to the native server from the
// encoder's thread. Every operation is called on the main thread; completions
// and onStreamFailure run there. Closures handed to pipelines hold the server
// and the backend weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "model/WireFrame.h"
#include "screens/H264Encoder.h"
#include "screens/ScreenBackend.h"
#include "screens/ScreenPipeline.h"

namespace mirava {

class NativeServer;

// What the backend needs of the native server; each may be called from any
// thread and does nothing (or answers false) once the server is gone.
struct NativeFrameLink {
  std::function<void(const WireFrame& frame, const std::string& screen)> broadcast;
  std::function<bool(const std::string& screen)> hasSubscribers;
  std::function<bool(const std::string& screen)> isCongested;

  // The native server's fan-out and flow-control reads, holding it weakly.
  static NativeFrameLink to(const std::shared_ptr<NativeServer>& server);

  // The same over any object with those three calls (a test's frame sink).
  template <class Server>
  static NativeFrameLink to(const std::shared_ptr<Server>& server) {
    std::weak_ptr<Server> weak = server;
    return {[weak](const WireFrame& frame, const std::string& screen) {
              if (auto s = weak.lock()) s->broadcast(frame, screen);
            },
            [weak](const std::string& screen) {
              auto s = weak.lock();
              return s ? s->hasSubscribers(screen) : false;
            },
            [weak](const std::string& screen) {
              auto s = weak.lock();
              return s ? s->isCongested(screen) : false;
            }};
  }
};

class SystemScreenBackend final : public ScreenBackend, public std::enable_shared_from_this<SystemScreenBackend> {
 public:
  // What tests change: how pipelines capture and encode.
  struct Options {
    CaptureHooks hooks = systemCaptureHooks();
    H264Encoder::Tuning tuning;
  };

  // `native` is held strongly for the backend's life; `link` reaches it.
  static std::shared_ptr<SystemScreenBackend> make(std::shared_ptr<void> native, NativeFrameLink link);
  static std::shared_ptr<SystemScreenBackend> make(std::shared_ptr<void> native, NativeFrameLink link,
                                                   Options options);
  // Bound to the native server (held strongly).
  static std::shared_ptr<SystemScreenBackend> make(const std::shared_ptr<NativeServer>& native);
  static std::shared_ptr<SystemScreenBackend> make(const std::shared_ptr<NativeServer>& native, Options options);
  template <class Server>
  static std::shared_ptr<SystemScreenBackend> make(const std::shared_ptr<Server>& native) {
    return make(native, NativeFrameLink::to(native));
  }

  struct Token {};
  SystemScreenBackend(Token, std::shared_ptr<void> native, NativeFrameLink link, Options options);
  ~SystemScreenBackend() override;
  SystemScreenBackend(const SystemScreenBackend&) = delete;
  SystemScreenBackend& operator=(const SystemScreenBackend&) = delete;

  // A capture that ended by itself: the screen key and the pipeline's message.
  std::function<void(const std::string& key, const std::string& message)> onStreamFailure;

  bool virtualDisplayAvailable() override;
  std::vector<ScreenRect> displayRects(const std::optional<std::string>& excluding) override;
  void startExtended(const std::string& key, const std::string& name, std::uint32_t serial, int width, int height,
                     ScreenOrigin origin, ScreenQuality quality,
                     std::function<void(DisplayResult<ScreenRect>)> done) override;
  void startMirror(const std::string& key, ScreenQuality quality, ScreenOrientation orientation,
                   std::function<void(std::optional<DisplayFailure>)> done) override;
  void setQuality(const std::string& key, ScreenQuality quality, std::function<void()> done) override;
  void stop(const std::string& key, std::function<void()> done) override;
  void requestKeyframe(const std::string& key) override;
  void move(const std::string& key, ScreenOrigin origin, std::function<void(std::optional<ScreenRect>)> done) override;
  std::optional<ScreenRect> bounds(const std::string& key) override;

  // Display ids of the virtual displays held (mirrors hold none).
  std::set<std::uint32_t> displayIDs() const;
  // Every picture accepted by any pipeline this backend ran; never falls.
  std::int64_t totalFrames() const;
  // Pixel size of the key's last key frame.
  std::optional<H264Encoder::Size> encodedSize(const std::string& key) const;
  // Absent: every screen. Arms the encoder and re-encodes the newest picture.
  void requestKeyframes(const std::optional<std::string>& key);
  void encodeLatestIfPending(const std::string& key);

  // The failure given to a start that a later start or stop of its key replaced.
  static DisplayFailure supersededFailure();

 private:
  std::shared_ptr<ScreenPipeline> makePipeline(const std::string& key);
  // Removes and stops the key's pipeline; a start still on its way is superseded.
  void stopNow(const std::string& key);
  // Starts the pipeline on `target` and stores it; the error text otherwise.
  std::optional<std::string> run(const std::string& key, const std::shared_ptr<ScreenPipeline>& pipeline,
                                 std::optional<VDHandle> display, const CapturableDisplay& target, int backingWidth,
                                 int backingHeight, int streamWidth, int streamHeight, const FloatRect& source);
  std::shared_ptr<ScreenPipeline> find(const std::string& key) const;
  // The second step of an extended start, once the new display has settled:
  // finds it and starts its pipeline.
  void lookUp(const std::string& key, std::uint64_t epoch, VDHandle handle, int width, int height,
              ScreenQuality quality, std::function<void(DisplayResult<ScreenRect>)> done);

  const std::shared_ptr<void> native_;
  const NativeFrameLink link_;
  const Options options_;
  std::map<std::string, std::shared_ptr<ScreenPipeline>> pipelines_;
  std::int64_t retiredFrames_ = 0;
  // Grows with every start and stop of a key: a start that finds it changed
  // when its display is found was superseded.
  std::map<std::string, std::uint64_t> epochs_;
};

}  // namespace mirava
