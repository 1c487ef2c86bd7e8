/*
 * Drives an FDChannel on one end of a Unix socket pair while the test plays the peer on the other.
 * The channel's callbacks record into Events under its mutex, and the test thread waits there for
 * the expected state. The channel closes its own descriptor; the peer end belongs to the fixture.
 * Handlers are set before start(), and teardown waits for the channel to die because they point
 * back into the fixture.
 */
#include "native/FDChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/dispatch/SerialQueue.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// Collects what a channel reports on its owner's queue.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  Bytes received;
  std::vector<std::size_t> chunkSizes;
  int closedCount = 0;
  // Starts true and can only be cleared, so one close report off the owner's queue is enough to
  // fail.
  bool closedOnOwner = true;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held, so it must not lock it again. It is tested at once,
    // after each wake-up and a last time when the limit runs out.
    return changed.wait_for(lock, limit, [&] { return pred(); });
  }
};

class FDChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    local = fds[0];
    peer = fds[1];
    channel = FDChannel::make(local, owner);
    channel->onData = [this](Bytes chunk) {
      std::lock_guard lock(events.mutex);
      events.chunkSizes.push_back(chunk.size());
      events.received.insert(events.received.end(), chunk.begin(), chunk.end());
      events.changed.notify_all();
    };
    channel->onClosed = [this] {
      std::lock_guard lock(events.mutex);
      events.closedCount++;
      if (!owner->isCurrent()) events.closedOnOwner = false;
      events.changed.notify_all();
    };
  }
  void TearDown() override {
    // Closing this end first also ends a write still stalled on a full socket. Tests that close it
    // themselves set it to -1, so the number is not closed twice.
    if (peer >= 0) ::close(peer);
    // The channel keeps the owner's queue; its callbacks reach this fixture
    // until the last work that holds it (a write, the close) has run.
    std::weak_ptr<FDChannel> weak = channel;
    channel.reset();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    // Passing an empty job through the serial queue lets a callback queued earlier finish before
    // the fixture's members are destroyed.
    owner->sync([] {});
  }

  // EBADF means the number is not open. This holds only while nothing else in the process has
  // opened a descriptor that reuses it.
  bool localClosed() const { return ::fcntl(local, F_GETFD) == -1 && errno == EBADF; }

  // Blocks until count bytes have come, and returns fewer at end of stream or on an error. The
  // last read may bring more than asked for, which then fails the caller's comparison.
  Bytes readPeer(std::size_t count) {
    Bytes out;
    while (out.size() < count) {
      std::uint8_t buffer[65536];
      ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  std::shared_ptr<SerialQueue> owner = std::make_shared<SerialQueue>("test.owner");
  Events events;
  std::shared_ptr<FDChannel> channel;
  int local = -1;
  int peer = -1;
};

TEST_F(FDChannelTest, DeliversLargeInputInOrderedChunksAndClosesOnceAtEndOfStream) {
  channel->start();
  Bytes sent(40000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(::write(peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_TRUE(events.waitFor([&] { return events.received.size() == sent.size(); }));
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(events.waitFor([&] { return events.closedCount == 1; }));
  // Leaves time for a wrong second close report to arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.received, sent);
  for (auto size : events.chunkSizes) EXPECT_LE(size, FDChannel::readChunk);
  // Three chunks are certain only while readChunk is below 20000, since 40000 bytes would fit in
  // two of that size.
  EXPECT_GE(events.chunkSizes.size(), 3u);
  EXPECT_EQ(events.closedCount, 1);
  EXPECT_TRUE(events.closedOnOwner);
  EXPECT_TRUE(localClosed());
}

TEST_F(FDChannelTest, SendsWholeBuffersInOrderAndCallsEachCompletionOnce) {
  channel->start();
  std::atomic<int> done{0};
  Bytes expected;
  for (int i = 0; i < 5; ++i) {
    // Length and letter both differ, from 30000 of 'a' to 30004 of 'e', so swapped or cut buffers
    // show up in the 150010 bytes read back.
    auto bytes = std::make_shared<Bytes>(30000 + i, static_cast<std::uint8_t>('a' + i));
    expected.insert(expected.end(), bytes->begin(), bytes->end());
    channel->send(bytes, [&] { done++; });
  }
  channel->send(std::make_shared<Bytes>(), [&] { done++; });  // empty: nothing written
  EXPECT_EQ(readPeer(expected.size()), expected);
  ASSERT_TRUE(events.waitFor([&] { return done.load() == 6; }));
  EXPECT_EQ(done.load(), 6);
}

TEST_F(FDChannelTest, CloseIsIdempotentFromManyThreadsAndBeforeStart) {
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([this] { channel->close(); });
  for (auto& t : closers) t.join();
  channel->start();  // after close: nothing read
  std::uint8_t byte = 1;
  (void)::send(peer, &byte, 1, MSG_NOSIGNAL);
  ASSERT_TRUE(events.waitFor([&] { return events.closedCount == 1; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.closedCount, 1);
  EXPECT_TRUE(events.received.empty());
  EXPECT_TRUE(localClosed());
}

TEST_F(FDChannelTest, WritesQueuedBeforeCloseFinishBeforeTheDescriptorCloses) {
  channel->start();
  std::atomic<int> done{0};
  std::atomic<bool> closedBeforeDone{false};
  for (int i = 0; i < 3; ++i) {
    // Nothing reads the peer end here, so the test is about order, not delivery: each completion
    // must find the descriptor still open.
    channel->send(std::make_shared<Bytes>(1 << 20, std::uint8_t{9}), [&] {
      if (localClosed()) closedBeforeDone = true;
      done++;
    });
  }
  channel->close();
  // A send after close still gets its completion, which makes the fourth. It leaves out the
  // descriptor check because the close may already have happened.
  channel->send(std::make_shared<Bytes>(10, std::uint8_t{1}), [&] { done++; });
  ASSERT_TRUE(events.waitFor([&] { return events.closedCount == 1; }));
  ASSERT_TRUE(events.waitFor([&] { return done.load() == 4; }));
  EXPECT_FALSE(closedBeforeDone.load());
  EXPECT_TRUE(localClosed());
}

TEST_F(FDChannelTest, PeerThatStopsReadingDoesNotHoldCloseForever) {
  channel->start();
  std::atomic<int> done{0};
  // Far more than the socket buffers hold; the peer never reads.
  channel->send(std::make_shared<Bytes>(8 << 20, std::uint8_t{3}), [&] { done++; });
  // Gives the write time to fill the socket and stall, so that close() meets a write in progress.
  std::this_thread::sleep_for(100ms);
  channel->close();
  ASSERT_TRUE(events.waitFor([&] { return events.closedCount == 1 && done.load() == 1; }));
}

TEST_F(FDChannelTest, PeerGoneDuringWriteClosesWithoutSignal) {
  channel->start();
  ::close(peer);
  peer = -1;
  std::atomic<int> done{0};
  // Writing to a closed peer raises SIGPIPE by default, which would end the whole test process.
  // The completion must run even though the bytes cannot be delivered.
  channel->send(std::make_shared<Bytes>(100000, std::uint8_t{1}), [&] { done++; });
  ASSERT_TRUE(events.waitFor([&] { return events.closedCount == 1 && done.load() == 1; }));
}

}  // namespace
}  // namespace mirava
