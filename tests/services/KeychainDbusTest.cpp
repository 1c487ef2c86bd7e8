// The report token in a real Secret Service: a private D-Bus session bus and a
// gnome-keyring daemon of this test process's own, with an unlocked login
// keyring in a temporary data directory. Both are stopped at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/keychain/Keychain.h"
#include "platform/Trace.h"
#include "services/MacReporter.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

// A gnome-keyring daemon of the test's own on the bus at `address`, with its
// data in `dir`; `unlocked`: it unlocks (and so makes) the login keyring, which
// becomes the default collection, as a login with the user's password does.
// Its pid, once it owns its name on the bus (-1: it did not come up).
pid_t startKeyring(const test::TempDir& dir, const std::string& address, bool unlocked) {
  std::filesystem::create_directories(dir.file("data"));
  std::filesystem::create_directories(dir.file("run"));
  std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
  std::vector<std::string> command{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlocked) command.insert(command.begin() + 2, "--unlock");
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) return -1;  // the daemon must see the end of the password
  pid_t keyring = test::spawn(command,
                              {"XDG_DATA_HOME=" + dir.file("data"), "XDG_RUNTIME_DIR=" + dir.file("run"),
                               "DBUS_SESSION_BUS_ADDRESS=" + address},
                              password[0]);
  ::close(password[0]);
  ssize_t ignored = ::write(password[1], "test", 4);
  (void)ignored;
  ::close(password[1]);
  if (keyring < 0) return -1;
  for (int i = 0; i < 500 && !keychain::secretServiceReachable(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (keychain::secretServiceReachable()) return keyring;
  test::stop(keyring);
  return -1;
}

class Keyring : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = test::startSessionBus(dir_, "<allow eavesdrop=\"true\"/>", address_);
    if (bus_ < 0 || address_.empty()) return skip("no dbus-daemon");
    busEnv_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
    keyring_ = startKeyring(dir_, address_, true);
    if (keyring_ < 0) return skip("the keyring daemon did not come up");
  }
  void TearDown() override {
    test::stop(keyring_);
    test::stop(bus_);
    busEnv_.reset();
  }
  static std::string skipReason;

 private:
  void skip(const char* reason) { skipReason = reason; }
  test::TempDir dir_;
  std::string address_;
  std::unique_ptr<test::ScopedEnv> busEnv_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};
std::string Keyring::skipReason;

::testing::Environment* const keyring = ::testing::AddGlobalTestEnvironment(new Keyring);

const keychain::Item item{"mirava.host.report", "report-token"};

// Locks or unlocks the default collection the way a user's session would.
bool setLocked(bool locked) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const char* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      locked ? "Lock" : "Unlock", g_variant_new("(^ao)", paths), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// A session without a bus: no Secret Service can be found, so items go to the file.
struct WithoutBus {
  test::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", nullptr};
};

const std::string label = "mirava.test";

// An unlocked keyring and a file store of the test's own.
class KeychainStores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Keyring::skipReason.empty()) GTEST_SKIP() << Keyring::skipReason;
    ASSERT_TRUE(setLocked(false));
  }
  test::TempDir data;
  test::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().c_str()};
};

TEST_F(KeychainStores, AnItemMadeWithoutABusMovesIntoTheSecretServiceOnce) {
  const keychain::Item fileFirst{"mirava.test", "file-first"};
  const std::string token(64, 'a');
  {
    WithoutBus session;
    EXPECT_EQ(keychain::add(fileFirst, label, token), keychain::success);
    EXPECT_TRUE(keychain::load(fileFirst, label).data == token);
  }
  EXPECT_EQ(keychain::secretServiceLoad(fileFirst).status, keychain::itemNotFound);
  keychain::Loaded loaded = keychain::load(fileFirst, label);
  EXPECT_EQ(loaded.status, keychain::success);
  EXPECT_TRUE(loaded.data == token) << "the token made without a bus is the one used";
  EXPECT_TRUE(keychain::secretServiceLoad(fileFirst).data == token);
  EXPECT_EQ(keychain::fileLoad(*keychain::fileDirectory(), fileFirst).status, keychain::itemNotFound)
      << "the file copy is deleted once the service holds it";
  EXPECT_TRUE(keychain::load(fileFirst, label).data == token);
}

TEST_F(KeychainStores, TheSecretServiceWinsOverALaterFileItem) {
  const keychain::Item serviceFirst{"mirava.test", "service-first"};
  const std::string inService(64, 'b'), inFile(64, 'c');
  EXPECT_EQ(keychain::add(serviceFirst, label, inService), keychain::success);
  {
    WithoutBus session;
    EXPECT_EQ(keychain::add(serviceFirst, label, inFile), keychain::success);
  }
  EXPECT_TRUE(keychain::load(serviceFirst, label).data == inService);
  EXPECT_TRUE(keychain::secretServiceLoad(serviceFirst).data == inService) << "the service's item is never replaced";
  EXPECT_TRUE(keychain::fileLoad(*keychain::fileDirectory(), serviceFirst).data == inFile);
}

TEST(KeychainDbus, TheTokenIsMadeOnceInTheSecretServiceAndNeverReplaced) {
  if (!Keyring::skipReason.empty()) GTEST_SKIP() << Keyring::skipReason;
  test::TempDir data;
  test::ScopedEnv dataHome("XDG_DATA_HOME", data.path().c_str());
  EXPECT_EQ(keychain::load(item, "mirava.host.report").status, keychain::itemNotFound);

  auto first = MacReporter::Keychain::token();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  const std::string& token = std::get<std::string>(first);
  EXPECT_TRUE(token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos)
      << "the token is not 64 lower-case hexadecimal digits";
  auto second = MacReporter::Keychain::token();
  EXPECT_TRUE(second == first) << "a second call reads the same token";

  keychain::Loaded stored = keychain::secretServiceLoad(item);
  EXPECT_EQ(stored.status, keychain::success);
  EXPECT_TRUE(stored.data == token);
  EXPECT_EQ(keychain::secretServiceAdd(item, "mirava.host.report", std::string(64, 'b')), keychain::duplicateItem);
  EXPECT_TRUE(keychain::secretServiceLoad(item).data == token) << "an existing item is never replaced";
  EXPECT_FALSE(std::filesystem::exists(data.file("mirava"))) << "no file fallback while the service runs";

  // A locked keyring fails at once with its status; nothing asks the user.
  ASSERT_TRUE(setLocked(true));
  EXPECT_EQ(keychain::secretServiceLoad(item).status, keychain::interactionNotAllowed);
  auto locked = MacReporter::Keychain::token();
  auto* error = std::get_if<MacReporter::TokenError>(&locked);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, MacReporter::TokenError::Kind::keychain);
  EXPECT_EQ(error->status, keychain::interactionNotAllowed);
}

// A session whose Secret Service runs but has no default collection (no login
// keyring was unlocked): a bus and keyring daemon of its own, in place of the
// shared ones while it lives. The process's connection to the service is
// dropped on the way in and out, so the next call meets the bus now named.
class SessionWithoutDefaultCollection {
 public:
  SessionWithoutDefaultCollection() {
    bus_ = test::startSessionBus(dir_, "<allow receive_sender=\"*\"/>", address_);
    if (bus_ < 0 || address_.empty()) return;
    secret_service_disconnect();
    busEnv_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
    keyring_ = startKeyring(dir_, address_, false);
  }
  ~SessionWithoutDefaultCollection() {
    secret_service_disconnect();
    test::stop(keyring_);
    test::stop(bus_);
  }
  bool ready() const { return keyring_ > 0; }

 private:
  test::TempDir dir_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  std::unique_ptr<test::ScopedEnv> busEnv_;
};

// Set in the process that runs the test below for its parent.
constexpr const char* ownProcessVariable = "MIRAVA_KEYCHAIN_TEST_OWN_PROCESS";

TEST(KeychainDbus, WithoutADefaultCollectionTheTokenIsKeptInTheFileAndTheTraceSaysWhy) {
  if (!Keyring::skipReason.empty()) GTEST_SKIP() << Keyring::skipReason;
  if (!std::getenv(ownProcessVariable)) {
    // GLib and libsecret keep one connection to the session bus per process,
    // which earlier tests hold: the test runs again in a process of its own.
    const std::string command = std::string(ownProcessVariable) +
                                "=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=KeychainDbus.WithoutADefaultCollection* 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_TRUE(child);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
    EXPECT_EQ(::pclose(child), 0) << output;
    return;
  }
  test::TempDir data;
  test::ScopedEnv dataHome("XDG_DATA_HOME", data.path().c_str());
  std::vector<std::string> traced;
  setTraceSink([&](std::string_view line) { traced.emplace_back(line); });
  struct Restore {
    ~Restore() { setTraceSink(nullptr); }
  } restore;
  {
    SessionWithoutDefaultCollection session;
    ASSERT_TRUE(session.ready()) << "gnome-keyring-daemon did not come up on a bus of its own";
    auto first = MacReporter::Keychain::token();
    auto* token = std::get_if<std::string>(&first);
    ASSERT_TRUE(token) << "no token without a default collection";
    EXPECT_EQ(keychain::secretServiceLoad(item).status, keychain::itemNotFound);
    EXPECT_TRUE(keychain::fileLoad(*keychain::fileDirectory(), item).data == *token) << "the file keeps the token";
    EXPECT_TRUE(MacReporter::Keychain::token() == first) << "a second call reads the same token";
    ASSERT_FALSE(traced.empty());
    EXPECT_NE(traced.front().find("no default collection"), std::string::npos) << traced.front();
  }
}

}  // namespace
}  // namespace mirava
