// What a Wayland session offers on its bus, asked of a real private
// dbus-daemon: mutter's screen casts and KWin count only while their names
// are owned, so a Plasma session is never taken for GNOME's, nor a session
// that offers neither for either. The compositor here does not answer.

#include "app/DisplaySystemChoice.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <ostream>
#include <vector>

#include "app/SessionBusFixture.h"
#include "support/TempDir.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

struct OwnedNames {
  const char* what;
  std::vector<const char*> names;
  bool mutter;
  bool kwin;
};

std::ostream& operator<<(std::ostream& out, const OwnedNames& c) { return out << c.what; }

class ProbeSessionDbusTest : public ::testing::TestWithParam<OwnedNames> {};

TEST_P(ProbeSessionDbusTest, MutterAndKWinCountOnlyWhileTheirNamesAreOwned) {
  test::qtTestApplication();
  if (test::PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
  test::TempDir runtime;
  test::ScopedEnv display("WAYLAND_DISPLAY", "mirava-no-compositor");
  test::ScopedEnv folder("XDG_RUNTIME_DIR", runtime.path().c_str());
  QDBusConnection owner = test::connect("owner");
  for (const char* name : GetParam().names) ASSERT_TRUE(owner.registerService(QString::fromLatin1(name))) << name;
  {
    QDBusConnection asker = test::connect("asker");
    ASSERT_TRUE(asker.isConnected());
    auto variable = [&](const char* name) -> std::string {
      if (std::string(name) == "WAYLAND_DISPLAY") return "mirava-no-compositor";
      if (std::string(name) == "XDG_RUNTIME_DIR") return runtime.path();
      return "";
    };
    const SessionOffer offer = probeSession(variable, &asker);
    EXPECT_FALSE(offer.answered);
    EXPECT_EQ(offer.mutter, GetParam().mutter);
    EXPECT_EQ(offer.kwin, GetParam().kwin);
    // Without a bus that answered, nothing of either is known.
    const SessionOffer without = probeSession(variable, nullptr);
    EXPECT_FALSE(without.mutter);
    EXPECT_FALSE(without.kwin);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("asker"));
  for (const char* name : GetParam().names) owner.unregisterService(QString::fromLatin1(name));
  QDBusConnection::disconnectFromBus(QStringLiteral("owner"));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ProbeSessionDbusTest,
    ::testing::Values(OwnedNames{"neither", {}, false, false},
                      OwnedNames{"Plasma", {"org.kde.KWin"}, false, true},
                      OwnedNames{"GNOME", {"org.gnome.Mutter.ScreenCast"}, true, false},
                      OwnedNames{"both", {"org.gnome.Mutter.ScreenCast", "org.kde.KWin"}, true, false}));

}  // namespace
}  // namespace mirava
