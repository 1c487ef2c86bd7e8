/*
 * Tests how the report token is read or created, first through in-memory callbacks and then with
 * files in temporary directories. The fake store hands reportToken a reader, a writer and a source
 * of random bytes. An existing value is returned unchanged or refused, and only a missing one
 * leads to 32 random bytes being written as 64 hexadecimal digits. The file tests call the
 * keychain's file functions directly, and the last one fetches the token through the whole chain
 * with the environment pointed away from any session bus.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/keychain/Keychain.h"
#include "services/MacReporter.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

using Error = MacReporter::TokenError;
using Kind = MacReporter::TokenError::Kind;

// A stored item, and what the rules did to it.
struct FakeStore {
  std::optional<std::string> stored;
  std::optional<Error> readError;
  std::optional<Error> writeError;
  int writes = 0;
  // Thirty-two bytes give the 64 digits of a token. Holding an Error instead makes the random
  // source fail.
  std::variant<std::vector<std::uint8_t>, Error> randomBytes = std::vector<std::uint8_t>(32, 0xAB);

  MacReporter::TokenResult run() {
    return MacReporter::reportToken(
        [this]() -> std::variant<std::optional<std::string>, Error> {
          // An error wins over a stored value. An empty optional is no error: it says that no item
          // exists yet, which is what leads to a new token.
          if (readError) return *readError;
          return stored;
        },
        [this](const std::string& token) -> std::optional<Error> {
          // Counts attempts, including those that fail; the stored value changes only on success.
          ++writes;
          if (writeError) return writeError;
          stored = token;
          return std::nullopt;
        },
        [this] { return randomBytes; });
  }
};

bool isError(const MacReporter::TokenResult& result, Error expected) {
  auto* error = std::get_if<Error>(&result);
  return error && *error == expected;
}

TEST(ReportToken, MadeOnceThenReadBack) {
  FakeStore store;
  // The values below 0x10 would reveal a lost leading zero, and those from 0x80 up a sign
  // extension, such as 0xff printed as more than two digits.
  store.randomBytes = std::vector<std::uint8_t>{0x00, 0x01, 0xfe, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                                                0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x0f, 0x1f, 0x2f,
                                                0x3f, 0x4f, 0x5f, 0x6f, 0x7f, 0x8f, 0x9f, 0xaf, 0xbf, 0xcf};
  auto first = store.run();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  // Comparing inside EXPECT_TRUE keeps the returned token out of the failure output, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(std::get<std::string>(first) ==
              "0001feff102030405060708090a0b0c0d0e0f00f1f2f3f4f5f6f7f8f9fafbfcf")
      << "bytes in order, two lower-case digits each";
  EXPECT_EQ(store.writes, 1);
  auto second = store.run();
  EXPECT_TRUE(second == first);
  EXPECT_EQ(store.writes, 1) << "the stored token is read, not written again";
}

TEST(ReportToken, StoredValuesAreNeverRepaired) {
  // The two rows with a foreign character are 63 + 1 = 64 bytes long, so they are refused for
  // their content and not their length.
  struct {
    const char* name;
    std::string stored;
    bool accepted;
  } cases[] = {
      {"upper case", std::string(64, 'F'), true},
      {"63 digits", std::string(63, 'a'), false},
      {"65 digits", std::string(65, 'a'), false},
      {"not hexadecimal", std::string(63, 'a') + "g", false},
      {"not UTF-8", std::string(63, 'a') + "\xFF", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.stored = c.stored;
    auto result = store.run();
    if (c.accepted) {
      // Upper-case digits come back as stored; folding them to lower case would fail this
      // comparison.
      EXPECT_TRUE(std::holds_alternative<std::string>(result) && std::get<std::string>(result) == c.stored) << c.name;
    } else {
      EXPECT_TRUE(isError(result, Error{Kind::invalid, 0})) << c.name;
    }
    // Refusing a value must not lead to a fresh token: nothing is written and the item stays as it
    // was.
    EXPECT_EQ(store.writes, 0) << c.name;
    EXPECT_TRUE(store.stored == c.stored) << c.name;
  }
}

TEST(ReportToken, FailuresPassThrough) {
  FakeStore shortRandom;
  // One byte short would give 62 digits, so the bytes are refused before the writer is called.
  shortRandom.randomBytes = std::vector<std::uint8_t>(31, 1);
  EXPECT_TRUE(isError(shortRandom.run(), Error{Kind::invalid, 0}));
  EXPECT_EQ(shortRandom.writes, 0);

  FakeStore locked;
  // A locked keyring must not pass for a missing item, or a second token would be made while the
  // first still exists.
  locked.readError = Error{Kind::keychain, keychain::interactionNotAllowed};
  EXPECT_TRUE(isError(locked.run(), *locked.readError));

  FakeStore noRandom;
  noRandom.randomBytes = Error{Kind::keychain, keychain::ioError};
  EXPECT_TRUE(isError(noRandom.run(), Error{Kind::keychain, keychain::ioError}));

  FakeStore readOnly;
  // A token that could not be stored is not returned, since the next run would not find it again.
  readOnly.writeError = Error{Kind::keychain, keychain::duplicateItem};
  EXPECT_TRUE(isError(readOnly.run(), *readOnly.writeError));
}

// ---- the file store used when no Secret Service runs ------------------------------

const keychain::Item item{"mirava.host.report", "report-token"};

TEST(KeychainFile, WritesOncePrivatelyAndNeverFollowsLinks) {
  test::TempDir home;
  // None of these directories exists yet: loading reports a missing item, and adding has to create
  // the whole chain.
  std::string dir = home.file("data/mirava/secrets");
  EXPECT_EQ(keychain::fileLoad(dir, item).status, keychain::itemNotFound);
  ASSERT_EQ(keychain::fileAdd(dir, item, "secret-one"), keychain::success);
  keychain::Loaded loaded = keychain::fileLoad(dir, item);
  EXPECT_EQ(loaded.status, keychain::success);
  EXPECT_TRUE(loaded.data == "secret-one");
  EXPECT_EQ(keychain::fileAdd(dir, item, "secret-two"), keychain::duplicateItem);
  EXPECT_TRUE(keychain::fileLoad(dir, item).data == "secret-one") << "an item is never replaced";

  struct stat info {};
  ASSERT_EQ(::stat((dir + "/mirava.host.report.report-token").c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The parent was created by the same call and must be as private as the directory inside it.
  ASSERT_EQ(::stat(home.file("data/mirava").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The one entry is the item itself, so neither the successful add nor the refused duplicate left
  // anything behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file is left";

  // A link planted in place of the item or of the directory is not followed.
  test::TempDir other;
  std::ofstream(other.file("elsewhere")) << std::string(64, 'a');
  std::string planted = home.file("planted/mirava/secrets");
  std::filesystem::create_directories(planted);
  std::filesystem::create_symlink(other.file("elsewhere"), planted + "/mirava.host.report.report-token");
  // The result is ioError and not itemNotFound, because a refused item that looked absent would
  // invite the caller to create a new one.
  EXPECT_EQ(keychain::fileLoad(planted, item).status, keychain::ioError);
  std::filesystem::create_directories(home.file("linked/mirava"));
  std::filesystem::create_directory_symlink(other.path(), home.file("linked/mirava/secrets"));
  // The exact error is left open here; what counts is that the add fails and, as checked next,
  // nothing is written through the link.
  EXPECT_NE(keychain::fileAdd(home.file("linked/mirava/secrets"), item, "x"), keychain::success);
  EXPECT_FALSE(std::filesystem::exists(other.file("mirava.host.report.report-token")));

  // A readable-by-others item is refused rather than trusted.
  std::string open = home.file("open/mirava/secrets");
  ASSERT_EQ(keychain::fileAdd(open, item, "s"), keychain::success);
  ::chmod((open + "/mirava.host.report.report-token").c_str(), 0644);
  EXPECT_EQ(keychain::fileLoad(open, item).status, keychain::ioError);

  // The service name becomes part of the file name, so this one would resolve to escape.x in the
  // parent of dir.
  EXPECT_EQ(keychain::fileAdd(dir, {"../escape", "x"}, "s"), keychain::paramError);
}

TEST(KeychainFile, TheTokenComesFromTheFileWhenNoSecretServiceRuns) {
  test::TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", home.file("data").c_str());
  // D-Bus clients commonly try a socket in the runtime directory when no address is set, so both
  // variables have to be overridden.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", home.file("run").c_str());  // holds no bus socket
  // Fatal on purpose: going on with a reachable service could read or create a token in the user's
  // real keyring.
  ASSERT_FALSE(keychain::secretServiceReachable());
  auto first = MacReporter::Keychain::token();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_TRUE(MacReporter::acceptableToken(std::get<std::string>(first)));
  auto second = MacReporter::Keychain::token();
  // Newly drawn random bytes would differ, so equality shows that the second call read the stored
  // file.
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(std::filesystem::exists(home.file("data/mirava/secrets/mirava.host.report.report-token")));
}

}  // namespace
}  // namespace mirava
