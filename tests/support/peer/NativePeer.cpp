/*
 * Plays the iPad's side of the stream over a loopback TCP socket. connect() opens the socket and
 * starts a reader thread, which feeds the bytes to a parser and passes each whole message to
 * received(); that decodes frames, records the outcome, wakes waiting tests and sends the replies.
 * sendLock_ keeps outgoing messages whole and guards the descriptor's shutdown and release, while
 * lock_ guards the message log and the counters. The two are not held together: sendRaw() takes
 * and drops lock_ through closed() before it takes sendLock_.
 */
#include "support/peer/NativePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace mirava::test {

// Bit 0 of the first byte marks a key frame and the other bits must be zero. A key frame then
// carries SPS and PPS, each behind a 16-bit big-endian length, and the rest is AVCC data. For 01
// 00 02 67 42 00 01 68 the SPS is 67 42, the PPS is 68 and the AVCC part, from offset 8, is empty.
std::optional<WireFrame> parseFramePayload(const Bytes& payload) {
  if (payload.empty() || (payload[0] & 0xFE) != 0) return std::nullopt;
  WireFrame frame;
  frame.keyframe = (payload[0] & 1) != 0;
  std::size_t at = 1;
  auto readSet = [&](Bytes& set) {
    // `at` never passes the payload's size, so this unsigned subtraction cannot wrap; both length
    // checks must come before `at` advances.
    if (payload.size() - at < 2) return false;
    const std::size_t length = readU16BE(payload.data() + at);
    at += 2;
    if (payload.size() - at < length) return false;
    set.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return true;
  };
  if (frame.keyframe && !(readSet(frame.sps) && readSet(frame.pps))) return std::nullopt;
  frame.avcc.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  return frame;
}

NativePeer::NativePeer() : NativePeer(Options{}) {}
NativePeer::NativePeer(Options options) : options_(options) {}

// Joins the reader before the members it uses go away; destroying a thread that is still joinable
// would end the process.
NativePeer::~NativePeer() { close(); }

bool NativePeer::connect(std::uint16_t port, const std::string& host) {
  if (fd_ >= 0) return false;
  sockaddr_storage address{};
  socklen_t length = 0;
  // Tests never leave this machine.
  if (host == "127.0.0.1") {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &v4->sin_addr);
    length = sizeof(sockaddr_in);
  } else if (host == "::1") {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, "::1", &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  const int one = 1;
  // Sends small messages such as acks and pongs at once instead of letting TCP gather them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Must be set before the thread starts, because readLoop() reads fd_ without a lock.
  fd_ = fd;
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

bool NativePeer::sendRaw(const Bytes& bytes) {
  if (closed()) return false;
  // Held for the whole loop, since one message may take several send() calls and the test's thread
  // and the reader both write.
  std::lock_guard<std::mutex> guard(sendLock_);
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool NativePeer::send(WireType type, const Bytes& payload) { return sendRaw(wireMessage(type, payload)); }

bool NativePeer::send(WireType type, std::string_view text) { return sendRaw(wireMessage(type, text)); }

void NativePeer::setAckFrames(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.ackFrames = on;
}

bool NativePeer::acknowledgeHeld() {
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Takes the count and clears it in one step, so no frame is acknowledged twice. The lock has
    // to be dropped before sending because sendRaw() locks it again. Three held frames give three
    // empty acks.
    held = std::exchange(unacknowledged_, 0);
  }
  for (std::size_t i = 0; i < held; ++i) {
    if (!sendRaw(wireMessage(WireType::ack, Bytes{}))) return false;
  }
  return true;
}

// The order matters: shutdown ends the reader's blocking recv(), the join waits for it, and only
// then is the descriptor released. Closing it earlier could leave the reader on a number the
// system has already reused. Not for use inside onPicture, where the reader would have to join
// itself.
void NativePeer::close() {
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the reader
  }
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  changed_.notify_all();
}

void NativePeer::readLoop() {
  // Lives outside the loop because a message can be split over several reads.
  WireParser parser;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto messages = parser.feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    if (!messages) break;  // the Mac broke the framing
    for (const auto& message : *messages) received(message);
    timespec cpu{};
    // Counts this thread's CPU time only, so time blocked in recv() adds next to nothing. 2 s and
    // 500000000 ns are stored as 2.5.
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
      readerCpu_.store(static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9);
    }
  }
  // Wakes the waiters but leaves fd_ open; close() releases it.
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  changed_.notify_all();
}

// Decoding and onPicture run without lock_, so the callback may call the getters. The counters
// change afterwards, which means that when waitForPictures() sees a picture, its callback has
// already returned.
void NativePeer::received(const WireMessage& message) {
  bool ack = false;
  if (message.type == WireType::frame) {
    auto frame = parseFramePayload(message.payload);
    std::optional<DecodedPicture> picture;
    if (frame) picture = decoder_.decode(*frame);
    if (picture && onPicture) onPicture(*picture);
    std::lock_guard<std::mutex> guard(lock_);
    // Unparsable frames count too, so frames_ equals decoded_ plus failures_ whenever lock_ is
    // free.
    ++frames_;
    if (frame && frame->keyframe) ++keyframes_;
    if (picture) {
      ++decoded_;
      latest_ = std::move(picture);
    } else {
      ++failures_;
    }
    // Frames are kept without their payload: a test counts them, the pictures tell the rest.
    messages_.push_back(WireMessage{WireType::frame, {}});
    // Read under the lock setAckFrames() writes with, so each frame is either acknowledged here or
    // counted as held, even when it failed to decode.
    ack = options_.ackFrames;
    if (!ack) ++unacknowledged_;
    changed_.notify_all();
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // Sent after lock_ is released, as sendRaw() takes it through closed().
  if (ack) sendRaw(wireMessage(WireType::ack, Bytes{}));
  if (message.type == WireType::ping && options_.answerPings) sendRaw(wireMessage(WireType::pong, Bytes{}));
}

std::vector<WireMessage> NativePeer::messages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

std::size_t NativePeer::count(WireType type) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t n = 0;
  for (const auto& message : messages_) n += message.type == type ? 1 : 0;
  return n;
}

// The predicate runs with lock_ held, so it must look only at the list it is given: calling
// messages() or count() from it would deadlock. It is tested before the first wait and once more
// at the timeout, whose result is returned.
bool NativePeer::waitUntil(const std::function<bool(const std::vector<WireMessage>&)>& predicate,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return predicate(messages_); });
}

bool NativePeer::waitForCount(WireType type, std::size_t count, std::chrono::milliseconds timeout) {
  return waitUntil(
      [type, count](const std::vector<WireMessage>& messages) {
        std::size_t n = 0;
        for (const auto& message : messages) n += message.type == type ? 1 : 0;
        return n >= count;
      },
      timeout);
}

bool NativePeer::waitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return closed_; });
}

bool NativePeer::closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

std::size_t NativePeer::framesReceived() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

std::size_t NativePeer::keyframesReceived() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keyframes_;
}

std::size_t NativePeer::decodeFailures() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failures_;
}

std::optional<DecodedPicture> NativePeer::latestPicture() const {
  std::lock_guard<std::mutex> guard(lock_);
  return latest_;
}

// Counts decoded pictures, not frames: after three frames with one failure, a wait for 2 succeeds
// and a wait for 3 goes on.
bool NativePeer::waitForPictures(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return decoded_ >= count; });
}

}  // namespace mirava::test
