#include "native/FDChannel.h"

#include <asio.hpp>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dispatch/SerialQueue.h"

namespace mirava {

struct FDChannel::Impl {
  Impl(int descriptor, std::shared_ptr<SerialQueue> owner)
      : fd(descriptor),
        queueOwner(std::move(owner)),
        queue(*queueOwner),
        writeQueue(std::make_unique<SerialQueue>("Mirava.fd.write")),
        source(queue.context()) {}

  int fd;
  // Declared before the source, which is bound to the queue's context and
  // must go first.
  std::shared_ptr<SerialQueue> queueOwner;
  SerialQueue& queue;
  std::unique_ptr<SerialQueue> writeQueue;
  asio::posix::stream_descriptor source;
  Bytes readBuffer = Bytes(readChunk);
  mutable std::mutex lock;
  bool closed = false;
  bool started = false;
  // Sends are numbered as they are queued; those up to dropThrough are skipped.
  std::uint64_t queued = 0;
  std::uint64_t dropThrough = 0;
};

namespace {
// Keeps the channel alive until `work` has run, and lets the last reference go
// on the owner's queue: the write queue must never be destroyed from its own thread.
void releaseOn(SerialQueue& queue, std::shared_ptr<FDChannel>& self) {
  queue.async([keep = std::move(self)] {});
}
}  // namespace

std::shared_ptr<FDChannel> FDChannel::make(int fd, std::shared_ptr<SerialQueue> queue) {
  return std::shared_ptr<FDChannel>(new FDChannel(fd, std::move(queue)));
}

FDChannel::FDChannel(int fd, std::shared_ptr<SerialQueue> queue) : impl_(std::make_unique<Impl>(fd, std::move(queue))) {
  // Reads happen only when the source says the socket is readable; a spurious
  // wake-up must not block the owner's queue.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  asio::error_code ignored;
  impl_->source.assign(fd, ignored);
}

FDChannel::~FDChannel() {
  // A channel abandoned without close() still must not leak its descriptor;
  // the source closes it. After close() the source no longer holds it.
  impl_->writeQueue.reset();
}

bool FDChannel::isClosed() const {
  std::lock_guard guard(impl_->lock);
  return impl_->closed;
}

void FDChannel::start() {
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->started) return;
    impl_->started = true;
    if (impl_->closed) return;
  }
  impl_->queue.async([self = shared_from_this()] {
    if (!self->isClosed()) self->armRead();
  });
}

void FDChannel::armRead() {
  std::weak_ptr<FDChannel> weak = weak_from_this();
  impl_->source.async_wait(asio::posix::descriptor_base::wait_read, [weak](const asio::error_code& error) {
    auto self = weak.lock();
    if (!self || self->isClosed()) return;
    if (error) {
      self->close();
      return;
    }
    self->readReady();
  });
}

void FDChannel::readReady() {
  auto& buffer = impl_->readBuffer;
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  ssize_t count = ::read(impl_->fd, buffer.data(), buffer.size());
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    armRead();
    return;
  }
  if (count < 1) {
    close();
    return;
  }
  if (onData) onData(Bytes(buffer.begin(), buffer.begin() + count));
  if (!isClosed()) armRead();
}

void FDChannel::send(SharedBytes bytes, std::function<void()> done) {
  std::uint64_t number = 0;
  {
    std::lock_guard guard(impl_->lock);
    number = ++impl_->queued;
  }
  impl_->writeQueue->async([self = shared_from_this(), number, bytes = std::move(bytes), done = std::move(done)]() mutable {
    bool skip = false;
    {
      std::lock_guard guard(self->impl_->lock);
      skip = self->impl_->closed || number <= self->impl_->dropThrough;
    }
    if (!skip && bytes) self->writeAll(*bytes);
    if (done) done();
    auto& queue = self->impl_->queue;
    releaseOn(queue, self);
  });
}

// Writes every byte; a failed write closes the channel. Interrupted writes
// are retried, and a full send buffer waits until the socket takes more.
void FDChannel::writeAll(const Bytes& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t written = ::send(impl_->fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{impl_->fd, POLLOUT, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) {
        close();
        return;
      }
      continue;
    }
    if (written < 1) {
      close();
      return;
    }
    offset += static_cast<std::size_t>(written);
  }
}

void FDChannel::dropUnstarted() {
  std::lock_guard guard(impl_->lock);
  impl_->dropThrough = impl_->queued;
}

void FDChannel::close() {
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->started = true;
  }
  // Wakes a read or write blocked on the socket; the descriptor itself is
  // closed only after every write queued before this call has run.
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->queue.async([self = shared_from_this(), onClosed = onClosed]() mutable {
    asio::error_code ignored;
    self->impl_->source.cancel(ignored);
    int fd = self->impl_->source.release();
    self->impl_->writeQueue->async([self, fd, onClosed]() mutable {
      if (fd >= 0) ::close(fd);
      auto& queue = self->impl_->queue;
      queue.async([onClosed, keep = std::move(self)] {
        if (onClosed) onClosed();
      });
    });
  });
}

}  // namespace mirava
