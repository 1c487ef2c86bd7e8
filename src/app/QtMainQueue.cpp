/*
 * Runs work on the thread that created the queue by posting it to a context object living there.
 * after() and every() post first and make their timers from that posted step; cancelling only sets
 * a flag on the shared handle, which is looked at before the work runs.
 */
#include "app/QtMainQueue.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <cmath>

namespace mirava {

namespace {

// Rounds up so that work is not early: 0.0001 s becomes 1 ms. The negated test also sends NaN to
// 0, and the cap keeps the value within int.
int milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 2.0e9));
}

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> work) {
  QMetaObject::invokeMethod(context_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

std::shared_ptr<Cancellable> QtMainQueue::after(double seconds, std::function<void()> work) {
  auto handle = std::make_shared<Cancellable>();
  QObject* context = context_.get();
  // The timer is made on the main thread, whichever thread asks.
  async([context, handle, ms = milliseconds(seconds), work = std::move(work)] {
    if (handle->isCancelled()) return;
    QTimer::singleShot(ms, Qt::PreciseTimer, context, [handle, work] {
      if (!handle->isCancelled()) work();
    });
  });
  return handle;
}

std::shared_ptr<Cancellable> QtMainQueue::every(double interval, std::function<void()> work) {
  auto handle = std::make_shared<Cancellable>();
  QObject* context = context_.get();
  // A zero interval would fire on every pass of the event loop, hence at least 1 ms.
  async([context, handle, ms = std::max(1, milliseconds(interval)), work = std::move(work)] {
    if (handle->isCancelled()) return;
    auto* timer = new QTimer(context);
    timer->setInterval(ms);
    QObject::connect(timer, &QTimer::timeout, context, [timer, handle, work] {
      // A cancelled timer lives until its next timeout. It is emitting right now, so it is deleted
      // later.
      if (handle->isCancelled()) {
        timer->stop();
        timer->deleteLater();
        return;
      }
      work();
    });
    timer->start();
  });
  return handle;
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace mirava
