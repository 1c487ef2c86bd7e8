// The process-wide shared X connection on two real servers (the dummy Xorg
// and an Xvfb): a display chosen anew is the one shared from then on, even by
// a caller that was opening the old one meanwhile; callers that open at once
// share one connection; and asking for it never waits for the lock of a
// holder that may be waiting for the server.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/X11Connection.h"
#include "support/xorg/LockHolder.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether thread `tid` of this process is waiting for a lock (in futex).
bool waitsForALock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_futex;
}

// shared() asked on a thread of its own; its answer once it is there.
class Asking {
 public:
  Asking()
      : thread_([this] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          auto answer = x11::Connection::shared();
          std::lock_guard<std::mutex> guard(lock_);
          answer_ = std::move(answer);
          answered_ = true;
        }) {}
  ~Asking() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the thread is held on a lock (while the test holds one).
  bool blocked() {
    return waitFor([this] { return tid_.load() != 0 && waitsForALock(tid_.load()); });
  }
  std::shared_ptr<x11::Connection> answer() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    return answer_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::mutex lock_;
  bool answered_ = false;
  std::shared_ptr<x11::Connection> answer_;
  std::thread thread_;
};

class SharedConnectionX11Test : public test::XServerFixture {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    other_ = test::XServer::start(test::XServer::Kind::xvfb, &why);
    ASSERT_TRUE(other_) << why;
  }
  void TearDown() override {
    x11::Connection::setDisplayName(display());
    other_.reset();
    XServerFixture::TearDown();
  }
  std::unique_ptr<test::XServer> other_;
};

TEST_F(SharedConnectionX11Test, ADisplayChosenAnewIsTheOneShared) {
  auto first = x11::Connection::shared();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), display());
  x11::Connection::setDisplayName(other_->displayName());
  auto second = x11::Connection::shared();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name(), other_->displayName());
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->alive()) << "a holder's connection stays usable";
}

TEST_F(SharedConnectionX11Test, AConnectionToTheOldDisplayOpenedMeanwhileIsNotShared) {
  std::shared_ptr<x11::Connection> answer;
  {
    // Every opening waits while the test holds this.
    std::unique_lock<std::recursive_mutex> opening(x11::Connection::openingLock());
    Asking asking;
    ASSERT_TRUE(asking.blocked());
    x11::Connection::setDisplayName(other_->displayName());
    opening.unlock();
    answer = asking.answer();
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->name(), other_->displayName());
  EXPECT_EQ(x11::Connection::shared(), answer);
}

TEST_F(SharedConnectionX11Test, CallersOpeningAtOnceShareOneConnection) {
  std::vector<std::shared_ptr<x11::Connection>> answers;
  {
    std::unique_lock<std::recursive_mutex> opening(x11::Connection::openingLock());
    Asking one, two, three;
    ASSERT_TRUE(one.blocked());
    ASSERT_TRUE(two.blocked());
    ASSERT_TRUE(three.blocked());
    opening.unlock();
    answers = {one.answer(), two.answer(), three.answer()};
  }
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  EXPECT_EQ(x11::Connection::shared(), answers[0]);
}

// A holder of the shared connection's lock may be waiting for a stalled
// server; asking for the connection does not wait for it.
TEST_F(SharedConnectionX11Test, AskingForTheConnectionWaitsForNoHolderOfItsLock) {
  auto connection = x11::Connection::shared();
  ASSERT_TRUE(connection);
  test::LockHolder<std::recursive_mutex> holder(connection->lock());
  auto asked = x11::Connection::shared();
  EXPECT_TRUE(holder.holding()) << "shared() waited until the holder let go";
  holder.release();
  EXPECT_EQ(asked, connection);
}

}  // namespace
}  // namespace mirava
