// The version KWin's output device registry is bound at: never above the one
// whose events the client handles, whatever KWin offers and whatever version a
// newer protocol file names (its new events would meet no handler, on which
// libwayland aborts), and never above either of those.
#include <gtest/gtest.h>

#include "platform/kwin/KWinWorker.h"

namespace mirava::kwin {
namespace {

// Plasma 6.7's registry: the version the listeners were written for.
constexpr std::uint32_t kHandled = 23;

TEST(KWinWorker, TheDeviceRegistryIsBoundAtNoVersionItsEventsAreNotHandledFor) {
  struct Case {
    std::uint32_t offered, known, bound;
  };
  const Case cases[] = {
      {kHandled, kHandled, kHandled},
      {kHandled + 5, kHandled + 5, kHandled},  // a newer KWin built against a newer protocol file
      {kHandled, kHandled + 1, kHandled},
      {kHandled + 1, kHandled, kHandled},
      {21, kHandled + 5, 21},  // the first registry
      {kHandled, 22, 22},      // an older protocol file
  };
  for (const auto& c : cases)
    EXPECT_EQ(deviceRegistryVersion(c.offered, c.known), c.bound) << "offered " << c.offered << ", known " << c.known;
}

}  // namespace
}  // namespace mirava::kwin
