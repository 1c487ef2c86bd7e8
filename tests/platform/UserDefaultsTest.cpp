#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/defaults/UserDefaults.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FileDefaults, WritesEveryChangeWithPrivatePermissions) {
  test::TempDir dir;
  std::string path = dir.path() + "/config/mirava/defaults.json";
  {
    FileDefaults store(path);
    store.set("appLanguage", "zh-Hans");
    store.set("autoCheckUpdates", false);
    store.set("count", 3);
  }
  EXPECT_EQ(modeOf(dir.path() + "/config/mirava"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto stored = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(stored["appLanguage"], "zh-Hans");

  FileDefaults reread(path);
  EXPECT_EQ(reread.string("appLanguage"), "zh-Hans");
  EXPECT_EQ(reread.boolValue("autoCheckUpdates"), false);
  EXPECT_EQ(reread.integer("count"), 3);
  EXPECT_EQ(reread.string("count"), std::nullopt);  // wrong type reads as absent
  reread.remove("count");
  reread.set("appLanguage", nullptr);
  EXPECT_FALSE(FileDefaults(path).value("count"));
  EXPECT_FALSE(FileDefaults(path).value("appLanguage"));
}

TEST(FileDefaults, LeavesNoTemporaryFilesBehind) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  FileDefaults store(path);
  for (int i = 0; i < 20; ++i) store.set("k" + std::to_string(i), i);
  int files = 0;
  for (auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "defaults.json");
  }
  EXPECT_EQ(files, 1);
}

struct UnreadableCase {
  const char* name;
  const char* content;
};

std::ostream& operator<<(std::ostream& out, const UnreadableCase& c) { return out << c.name; }

class FileDefaultsUnreadable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(FileDefaultsUnreadable, CountsAsEmptyAndIsMovedAsideNotOverwritten) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  std::ofstream(path) << GetParam().content;
  FileDefaults store(path);
  EXPECT_FALSE(store.value("deviceRegistry"));
  // Nothing is touched until something is written.
  EXPECT_EQ(readFile(path), GetParam().content);
  store.set("appLanguage", "en");
  std::string aside;
  for (auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) aside = entry.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(readFile(aside), GetParam().content);
  EXPECT_EQ(FileDefaults(path).string("appLanguage"), "en");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileDefaultsUnreadable,
                         testing::Values(UnreadableCase{"garbage", "{not json"}, UnreadableCase{"array", "[1,2,3]"},
                                         UnreadableCase{"string", "\"text\""}, UnreadableCase{"truncated", "{\"a\": 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileDefaults, DefaultPathFollowsXdgConfigHome) {
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(FileDefaults::defaultPath(), "/x/config/mirava/defaults.json");
  }
  test::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(FileDefaults::defaultPath(), "/home/u/.config/mirava/defaults.json");
}

TEST(FileDefaults, FailedWriteKeepsOldFileAndValueInMemory) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  FileDefaults store(path);
  store.set("a", 1);
  // A directory where the temporary file must go makes the write fail, even for root.
  std::string blocker = path + ".tmp-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  store.set("a", 2);
  EXPECT_EQ(store.integer("a"), 2);
  EXPECT_EQ(FileDefaults(path).integer("a"), 1);
  ::rmdir(blocker.c_str());
  store.set("b", 3);
  EXPECT_EQ(FileDefaults(path).integer("a"), 2);
}

TEST(MemoryDefaults, StoresAndRemoves) {
  MemoryDefaults store(nlohmann::json{{"x", 1.5}});
  EXPECT_EQ(store.number("x"), 1.5);
  EXPECT_EQ(store.integer("x"), std::nullopt);
  store.set("x", nullptr);
  EXPECT_FALSE(store.value("x"));
}

}  // namespace
}  // namespace mirava
