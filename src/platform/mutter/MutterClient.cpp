/*
 * Hands each call to a worker thread and lets the answers come back on the client's queue. The
 * worker is held by shared pointer, and its event callbacks look up the on<Event> members at the
 * moment a notice is delivered, so they may be set after construction.
 */
#include "platform/mutter/MutterClient.h"

namespace mirava::mutter {

MutterClient::MutterClient(Queue& deliverOn, double timeoutSeconds)
    : worker_(std::make_shared<MutterWorker>(
          deliverOn, timeoutSeconds,
          MutterWorker::Events{[this] {
                                 // Copied before the call, so a handler may replace the member, or
                                 // destroy the client, while it runs.
                                 if (auto notify = onMonitorsChanged) notify();
                               },
                               [this](Availability now) {
                                 if (auto notify = onAvailabilityChanged) notify(now);
                               }})) {}

// An explicit shutdown, because record's callback shares the worker, which could outlive the
// client while its event callbacks still point here.
MutterClient::~MutterClient() { worker_->shutdown(); }

void MutterClient::availability(std::function<void(Result<Availability>)> done) { worker_->availability(std::move(done)); }

void MutterClient::getCurrentState(std::function<void(Result<DisplayConfigState>)> done) {
  worker_->currentState(std::move(done));
}

void MutterClient::applyMonitorsConfig(uint32_t serial, std::vector<LogicalMonitorConfig> logicalMonitors,
                                       std::function<void(std::optional<Failure>)> done) {
  worker_->applyMonitorsConfig(serial, std::move(logicalMonitors), std::move(done));
}

void MutterClient::recordVirtual(CursorMode cursorMode, std::function<void(Result<std::unique_ptr<ScreenCast>>)> done) {
  record("", cursorMode, std::move(done));
}

void MutterClient::recordMonitor(const std::string& connector, CursorMode cursorMode,
                                 std::function<void(Result<std::unique_ptr<ScreenCast>>)> done) {
  record(connector, cursorMode, std::move(done));
}

// An empty connector selects a virtual monitor, so recordMonitor needs a non-empty one.
void MutterClient::record(std::string connector, CursorMode cursorMode,
                          std::function<void(Result<std::unique_ptr<ScreenCast>>)> done) {
  worker_->record(std::move(connector), cursorMode,
                  [worker = worker_, done = std::move(done)](Result<std::shared_ptr<CastState>> made) {
                    if (!made) return done(made.failure());
                    done(std::make_unique<ScreenCast>(worker, made.value()));
                  });
}

}  // namespace mirava::mutter
