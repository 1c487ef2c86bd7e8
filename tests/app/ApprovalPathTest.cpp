// A connection request reaches the real window through the delegate's state,
// the window turns to the approval page by itself, and a click on its buttons
// comes back through the delegate to the native server as the answer.

#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/MainWindow.h"
#include "app/ShellFakes.h"
#include "services/ManualMain.h"
#include "window/ConnectionViewHarness.h"

namespace mirava {
namespace {

TEST(ApprovalPathTest, ApprovalPageButtonsAnswerTheRequest) {
  struct Case {
    const char* button;
    bool allow;
  };
  for (const auto& c : {Case{"Allow connection", true}, Case{"Decline", false}}) {
    SCOPED_TRACE(c.button);
    test::ManualMain main;
    test::ConnectionViewHarness h;
    auto log = std::make_shared<test::CallLog>();
    auto session = std::make_shared<test::FakeSession>(log);
    AppDelegate::Parts parts;
    parts.session = session;
    parts.desktop = std::make_shared<test::FakeDesktop>();
    parts.window = std::make_shared<ConnectionViewPort>(h.view());
    parts.services.makeQRCode = [](const std::string&) { return Image(); };
    parts.now = main.queue().clock();
    auto delegate = AppDelegate::make(std::move(parts));
    std::weak_ptr<AppDelegate> weak = delegate;
    h.view().onAction = [weak](const ConnectionViewValues::Action& action) {
      if (auto self = weak.lock()) self->handle(action);
    };
    delegate->launch({});
    h.settle();

    session->requests = {{"7F3C0E9A-1B2D-4C5E-8F60-718293A4B5C6", "Kitchen iPad", ConnectionMode::lan, "iPad13,4",
                          "iPadOS 17.4", true}};
    session->events.nativeChanged();
    main.queue().runPending();
    h.settle();
    EXPECT_EQ(h.view().page(), ConnectionViewValues::Page::verification);
    ConnectionButton* button = h.button(c.button);
    ASSERT_NE(button, nullptr);
    h.click(button);
    h.settle();
    ASSERT_EQ(session->answers.size(), 1u);
    EXPECT_EQ(session->answers[0].first, "7F3C0E9A-1B2D-4C5E-8F60-718293A4B5C6");
    EXPECT_EQ(session->answers[0].second, c.allow);
    delegate->terminate({});
    session->stopDone = {};
  }
}

}  // namespace
}  // namespace mirava
