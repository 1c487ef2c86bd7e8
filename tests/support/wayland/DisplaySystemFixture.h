#pragma once
// A fixture for a compositor's display system: a headless session of
// `Session` (MutterSession, KWinSession) with its environment in force, the
// system made on it as the one in use, the main queue a manual one that the
// test steps, and a screen backend over a stand-in frame sink. Torn down in
// the order the system needs: backend, the system's casts, the system, the
// session. Test thread only.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/SystemScreenBackend.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"

namespace mirava::test {

template <class Session>
class DisplaySystemFixture : public ::testing::Test {
 protected:
  void TearDown() override { end(); }

  // Starts the session and the system `make` makes on it (fatal failures on error).
  void open(const typename Session::Options& options, std::shared_ptr<DisplaySystem> (*make)()) {
    std::string why;
    session_ = Session::start(options, &why);
    ASSERT_TRUE(session_) << why;
    scope_ = std::make_unique<typename Session::Scope>(*session_);
    setMainQueue(main_);
    system_ = make();
    setDisplaySystem(system_);
  }

  void end() {
    backend_.reset();
    if (system_) system_->removeStale();
    main_->runPending();
    setDisplaySystem(nullptr);
    system_.reset();
    main_->runPending();
    setMainQueue(nullptr);
    scope_.reset();
    session_.reset();
  }

  template <class Done>
  bool pump(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pumpUntil(*main_, done, limit);
  }

  // Moves display `id` and waits for the answer; empty when none came.
  std::optional<bool> move(std::uint32_t id, DisplayOrigin origin) {
    std::optional<bool> moved;
    system_->move(id, origin, [&](bool ok) { moved = ok; });
    pump([&] { return moved.has_value(); });
    return moved;
  }

  std::unique_ptr<Session> session_;
  std::unique_ptr<typename Session::Scope> scope_;
  std::shared_ptr<ManualQueue> main_ = std::make_shared<ManualQueue>();
  std::shared_ptr<DisplaySystem> system_;
  std::shared_ptr<StreamStandIn> sink_ = std::make_shared<StreamStandIn>();
  std::shared_ptr<SystemScreenBackend> backend_;
};

}  // namespace mirava::test
