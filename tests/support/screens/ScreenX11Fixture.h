#pragma once
// The fixture of screen tests on the dummy Xorg: its own X server, a manual
// main queue stepped by pump() while capture and encoder threads work, and the
// trace lines written meanwhile. Everything global comes back afterwards.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "support/screens/ScreenChecks.h"
#include "support/xorg/XServerFixture.h"

namespace mirava::test {

class ScreenX11Fixture : public XServerFixture {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    setMainQueue(main_);
    setTraceSink([this](std::string_view line) {
      std::lock_guard<std::mutex> guard(traceLock_);
      traces_.emplace_back(line);
    });
    painter().warpPointer(5, 5);  // the pointer stays off the screens under test
  }
  void TearDown() override {
    main_->runPending();
    setTraceSink(nullptr);
    setMainQueue(nullptr);
    XServerFixture::TearDown();
  }

  template <class Done>
  bool pump(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pumpUntil(*main_, done, limit);
  }
  std::vector<std::string> traces() {
    std::lock_guard<std::mutex> guard(traceLock_);
    return traces_;
  }

  std::shared_ptr<ManualQueue> main_ = std::make_shared<ManualQueue>();

 private:
  std::mutex traceLock_;
  std::vector<std::string> traces_;
};

}  // namespace mirava::test
