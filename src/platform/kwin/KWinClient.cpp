/*
 * Passes stream and placement requests on to a KWinWorker and turns the worker's two events into
 * the client's callbacks. Each Cast shares ownership of the worker and closes its own stream by id
 * when stopped or destroyed.
 */
#include "platform/kwin/KWinClient.h"

#include "platform/kwin/KWinWorker.h"

namespace mirava::kwin {

Cast::Cast(std::shared_ptr<KWinWorker> worker, std::uint64_t id, std::uint32_t node)
    : worker_(std::move(worker)), id_(id), node_(node) {
  worker_->adopt(id_, this);
}

Cast::~Cast() { stop(); }

void Cast::stop() {
  // The destructor calls stop() too, so the flag keeps close() from being sent twice for one id.
  if (stopped_) return;
  stopped_ = true;
  worker_->close(id_);
}

KWinClient::KWinClient(Queue& deliverOn, double timeoutSeconds)
    : worker_(KWinWorker::start(deliverOn, timeoutSeconds,
                                KWinWorker::Events{[this](const OutputState& state) {
                                                     // Calls a copy, so the handler may replace or clear
                                                     // onOutputs while it runs.
                                                     if (auto notify = onOutputs) notify(state);
                                                   },
                                                   [this](Availability now) {
                                                     if (auto notify = onAvailability) notify(now);
                                                   }})) {}

// Casts may keep the worker alive beyond this point, and its event lambdas hold this client's
// address, so shutdown is called explicitly.
KWinClient::~KWinClient() { worker_->shutdown(); }

void KWinClient::streamVirtualOutput(const std::string& name, int width, int height, double scale, Pointer pointer,
                                     std::function<void(Result<std::unique_ptr<Cast>>)> done) {
  worker_->stream(KWinWorker::CastRequest{name, "", width, height, scale, pointer}, std::move(done));
}

void KWinClient::streamOutput(const std::string& output, Pointer pointer,
                              std::function<void(Result<std::unique_ptr<Cast>>)> done) {
  worker_->stream(KWinWorker::CastRequest{"", output, 0, 0, 1, pointer}, std::move(done));
}

void KWinClient::applyPlacement(std::vector<Placement> placements, std::function<void(std::optional<Failure>)> done) {
  worker_->apply(std::move(placements), std::move(done));
}

}  // namespace mirava::kwin
