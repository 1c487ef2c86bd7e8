#pragma once
// One screen cast of mutter: a ScreenCast session with one stream, ready (its
// PipeWire node named) when MutterClient hands it over. Owned by whoever asked
// for it, on that caller's thread; stop() or destruction ends the session
// (Session.Stop, not waited for). onClosed runs on the client's delivery queue
// when the session ends by itself: mutter closed it or left the bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mirava::mutter {

class MutterWorker;
struct CastState;

class ScreenCast {
 public:
  ScreenCast(std::shared_ptr<MutterWorker> worker, std::shared_ptr<CastState> state);
  ~ScreenCast();
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;

  // The PipeWire node to connect a consumer to.
  uint32_t nodeId() const;
  const std::string& sessionPath() const;
  // Ends the session; idempotent, and onClosed does not follow.
  void stop();

  std::function<void()> onClosed;

 private:
  std::shared_ptr<MutterWorker> worker_;
  std::shared_ptr<CastState> state_;
  bool stopped_ = false;
};

}  // namespace mirava::mutter
