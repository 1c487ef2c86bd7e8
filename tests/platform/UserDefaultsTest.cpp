/*
 * Exercises the settings store kept in a JSON file, and briefly the one kept in memory. Each
 * change is on disk when set() returns, so the tests open a second FileDefaults on the same path
 * to see what was really saved. Reading leaves the disk alone; the first write is what makes or
 * closes the folder and moves an unreadable file aside. Failures reach the user through trace
 * lines, which TraceCapture collects, and temporary files of dead writers are cleared by
 * removeLeftovers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/Trace.h"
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

// A path that cannot be read leaves the zeroed struct and gives mode 0, which matches none of the
// expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A set, because a directory is listed in no particular order. Links count under their own names.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Trace lines written while the object lives, from any thread.
struct TraceCapture {
  // The sink is global and captures this object, so only one capture can work at a time; the
  // destructor clears the sink and does not restore an earlier one.
  TraceCapture() {
    setTraceSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~TraceCapture() { setTraceSink(nullptr); }
  bool mentions(const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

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
  // Removing a key and setting it to null come to the same: the key is gone from the file as well.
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
  std::string content;
};

std::ostream& operator<<(std::ostream& out, const UnreadableCase& c) { return out << c.name; }

class FileDefaultsUnreadable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(FileDefaultsUnreadable, CountsAsEmptyAndIsMovedAsideNotOverwritten) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  std::ofstream(path) << GetParam().content;
  TraceCapture traces;
  FileDefaults store(path);
  // An unreadable file behaves like an empty one, with no exception and no value.
  EXPECT_FALSE(store.value("deviceRegistry"));
  // Nothing is touched until something is written.
  EXPECT_TRUE(readFile(path) == GetParam().content);
  // The first write moves the old file aside before the new one takes its name, so the user's data
  // survives a bad edit.
  store.set("appLanguage", "en");
  std::string aside;
  // The end of the new name is not fixed, so the file is looked up by its prefix.
  for (auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) aside = entry.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(readFile(aside) == GetParam().content);
  EXPECT_TRUE(traces.mentions(aside)) << "the move is reported with where the file went";
  EXPECT_EQ(FileDefaults(path).string("appLanguage"), "en");
}

// The object around the arrays is a level too: nested(63) is 64 deep and still read, nested(64) is
// 65 deep and refused. appLanguage comes after the deep value, so reading it shows that the parser
// got through to the end.
std::string nested(std::size_t levels) {
  return "{\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"appLanguage\":\"zh-Hans\"}";
}

// The array and the string are valid JSON but have no keys, so they count as unreadable too. The
// million levels must be refused without running out of stack.
INSTANTIATE_TEST_SUITE_P(Cases, FileDefaultsUnreadable,
                         testing::Values(UnreadableCase{"garbage", "{not json"}, UnreadableCase{"array", "[1,2,3]"},
                                         UnreadableCase{"string", "\"text\""}, UnreadableCase{"truncated", "{\"a\": 1"},
                                         UnreadableCase{"nestedAMillionLevels", nested(1'000'000)},
                                         UnreadableCase{"nestedJustTooDeep", nested(64)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileDefaults, DefaultPathFollowsXdgConfigHome) {
  {
    // XDG_CONFIG_HOME is used as it stands; only when it is unset does the path fall back to
    // .config under HOME.
    test::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(FileDefaults::defaultPath(), "/x/config/mirava/defaults.json");
  }
  test::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(FileDefaults::defaultPath(), "/home/u/.config/mirava/defaults.json");
}

TEST(FileDefaults, ReadsValuesNestedUpToTheLimit) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  std::ofstream(path) << nested(63);
  EXPECT_EQ(FileDefaults(path).string("appLanguage"), "zh-Hans");
}

TEST(FileDefaults, FailedWriteKeepsOldFileAndValueInMemory) {
  test::TempDir dir;
  std::string folder = dir.file("mirava");
  std::string path = folder + "/defaults.json";
  FileDefaults store(path);
  // This save makes the folder and leaves a = 1 on disk, the value that has to survive the failed
  // write below.
  store.set("a", 1);
  // A file where the folder must be makes the write fail, even for root.
  fs::rename(folder, folder + "-away");
  std::ofstream(folder) << "not a folder";
  {
    TraceCapture traces;
    store.set("a", 2);
    EXPECT_TRUE(traces.mentions("could not be saved to " + path + " (its folder cannot be made: Not a directory)"))
        << "a failed save says so, with the reason";
  }
  // Memory runs ahead of the disk after a failed save: 2 here, still 1 in the file.
  EXPECT_EQ(store.integer("a"), 2);
  fs::remove(folder);
  fs::rename(folder + "-away", folder);
  EXPECT_EQ(FileDefaults(path).integer("a"), 1);
  // Each save writes the whole store, so changing b also brings the earlier a = 2 to disk.
  store.set("b", 3);
  EXPECT_EQ(FileDefaults(path).integer("a"), 2);
}

TEST(FileDefaults, TextThatIsNotUtf8DoesNotStopLaterSaves) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  FileDefaults store(path);
  TraceCapture traces;
  // 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte that "(" is not. Each of the
  // two becomes U+FFFD and the bracket stays.
  store.set("name", std::string("iPad \xFF\xC3("));
  store.set("paired", true);
  FileDefaults reloaded(path);
  EXPECT_EQ(reloaded.boolValue("paired"), true) << "a change after the bad text is on disk";
  EXPECT_EQ(reloaded.string("name"), "iPad \uFFFD\uFFFD(");
  EXPECT_TRUE(traces.mentions("not valid UTF-8"));
}

// Another copy starting up cleans the folder while this one writes: no write
// of this one is lost to the clean-up.
TEST(FileDefaults, AStartUpCleanUpNeverTakesAFileBeingWritten) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  FileDefaults writer(path);
  std::atomic<bool> writing{true};
  std::thread cleaner([&] {
    // Passing true tells the clean-up that a live pid is no protection, so only the lock on the
    // writer's temporary file keeps it from being deleted in the middle of a save.
    FileDefaults other(path);
    while (writing) other.removeLeftovers(true);
  });
  int lost = 0;
  for (int i = 0; i < 1000; ++i) {
    writer.set("n", i);
    // A fresh read after every write: a temporary file taken away before it became the settings
    // file would leave the previous number there.
    if (FileDefaults(path).integer("n") != i) ++lost;
  }
  writing = false;
  cleaner.join();
  EXPECT_EQ(lost, 0);
}

TEST(FileDefaults, TheTemporaryFileNeverFollowsAPlantedLink) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep me";
  ::chmod(victim.c_str(), 0644);
  // The names earlier runs used, planted as links to a file the user can write.
  std::set<std::string> planted;
  // The list includes this process's own pid, the name it would use itself if temporary names were
  // built from the pid alone.
  for (int pid : {static_cast<int>(::getpid()), 1, 2, 100}) {
    std::string name = "defaults.json.tmp-" + std::to_string(pid);
    fs::create_symlink(victim, dir.file(name));
    planted.insert(name);
  }
  {
    FileDefaults store(path);
    for (int i = 0; i < 5; ++i) store.set("credential", "secret-" + std::to_string(i));
  }
  EXPECT_TRUE(readFile(victim) == "keep me");
  // The mode is checked as well as the content, because a chmod through the link would change the
  // victim without writing to it.
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(FileDefaults(path).string("credential"), "secret-4");
  planted.insert("defaults.json");
  planted.insert("victim");
  EXPECT_EQ(namesIn(dir.path()), planted) << "no temporary file stays behind";
}

class LooseFolder : public testing::TestWithParam<mode_t> {};

TEST_P(LooseFolder, IsClosedToOthersBeforeTheFirstWrite) {
  test::TempDir dir;
  std::string folder = dir.file("mirava");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so chmod sets the exact one.
  ASSERT_EQ(::chmod(folder.c_str(), GetParam()), 0);
  FileDefaults store(folder + "/defaults.json");
  EXPECT_EQ(modeOf(folder), GetParam()) << "reading changes nothing";
  store.set("a", 1);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/defaults.json"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LooseFolder, testing::Values(0755, 0777, 0750, 0711));

// The pid of a process that has ended.
pid_t goneProcess() {
  // The child has to be waited for: until then it remains as a zombie and its pid still counts as
  // existing.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(FileDefaults, LeftoversOfGoneWritersAreRemovedAndLiveOnesKept) {
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  std::string gone = std::to_string(goneProcess());
  std::ofstream(path) << R"({"a":1})";
  // Only the first two are clear leftovers: a dead pid, without and with a random ending. The
  // others each have a reason to stay: pid 1 is alive, one file is held, one belongs to another
  // settings file, and "x" is no pid.
  for (const std::string& name :
       {"defaults.json.tmp-" + gone, "defaults.json.tmp-" + gone + "-Ab12Cd", std::string("defaults.json.tmp-1-Zz99Yy"),
        "defaults.json.tmp-" + gone + "-held", std::string("other.json.tmp-12"), std::string("defaults.json.tmp-x")})
    std::ofstream(dir.file(name)) << R"({"credential":"secret"})";
  // The link points at the settings themselves, so following it during the clean-up would put them
  // at risk.
  fs::create_symlink(path, dir.file("defaults.json.tmp-" + gone + "-link"));
  // A writer that is still at work holds its file locked.
  int held = ::open(dir.file("defaults.json.tmp-" + gone + "-held").c_str(), O_RDONLY | O_CLOEXEC);
  // An flock belongs to the open file, not the process, so it also blocks the store's own attempt
  // within this same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  TraceCapture traces;
  FileDefaults store(path);
  store.removeLeftovers(false);
  EXPECT_EQ(namesIn(dir.path()),
            (std::set<std::string>{"defaults.json", "defaults.json.tmp-1-Zz99Yy", "defaults.json.tmp-" + gone + "-held",
                                   "defaults.json.tmp-" + gone + "-link", "other.json.tmp-12", "defaults.json.tmp-x"}));
  EXPECT_TRUE(traces.mentions("removed 2 temporary file(s)"));

  // With the instance lock held, a live pid is no writer of ours; a held file still is.
  store.removeLeftovers(true);
  EXPECT_EQ(namesIn(dir.path()),
            (std::set<std::string>{"defaults.json", "defaults.json.tmp-" + gone + "-held",
                                   "defaults.json.tmp-" + gone + "-link", "other.json.tmp-12", "defaults.json.tmp-x"}));
  ::close(held);
  // Closing the descriptor released the lock, so nothing protects the last file any more.
  store.removeLeftovers(true);
  EXPECT_FALSE(fs::exists(dir.file("defaults.json.tmp-" + gone + "-held")));
  EXPECT_TRUE(readFile(path) == R"({"a":1})") << "the settings themselves are untouched";
}

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link -> where it points, made in order
  // Whether the file at the end of the links is there before the store opens it.
  bool targetExists;
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) { return out << c.name; }

class LinkedFile : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkedFile, IsWrittenAtItsTargetAndStaysALink) {
  test::TempDir dir;
  fs::create_directories(dir.file("config/mirava"));
  fs::create_directories(dir.file("dotfiles"));
  std::string target = dir.file("dotfiles/mirava.json");
  if (GetParam().targetExists) std::ofstream(target) << R"({"kept":true})";
  for (const auto& [link, to] : GetParam().links)
    fs::create_symlink(to, dir.file(link));
  std::string path = dir.file("config/mirava/defaults.json");

  FileDefaults store(path);
  // Reading goes through the links as well, so the value already in the target is seen.
  EXPECT_EQ(store.boolValue("kept"), GetParam().targetExists ? std::optional<bool>(true) : std::nullopt);
  store.set("appLanguage", "en");
  EXPECT_TRUE(fs::is_symlink(path)) << "the link is kept";
  for (const auto& [link, to] : GetParam().links) EXPECT_TRUE(fs::is_symlink(dir.file(link))) << link;
  // Read directly from the target: a save that renamed its new file over the link would leave the
  // target as it was.
  EXPECT_EQ(FileDefaults(target).string("appLanguage"), "en");
  EXPECT_EQ(modeOf(target), 0600u);
  // Expected beside the target: the file itself and, in the chain case, the link in the middle.
  // substr(9) cuts off "dotfiles/". A temporary file left there would break the comparison.
  std::set<std::string> dotfiles{"mirava.json"};
  for (const auto& [link, to] : GetParam().links)
    if (link.starts_with("dotfiles/")) dotfiles.insert(link.substr(9));
  EXPECT_EQ(namesIn(dir.file("dotfiles")), dotfiles);
  EXPECT_EQ(namesIn(dir.file("config/mirava")), std::set<std::string>{"defaults.json"});
}

// A relative link is resolved from the folder it lies in, so ../../dotfiles leads out of
// config/mirava. In the chain, defaults.json leads to current.json and that to mirava.json. In the
// dangling case the first save has to create the target.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedFile,
    testing::Values(LinkCase{"relative", {{"config/mirava/defaults.json", "../../dotfiles/mirava.json"}}, true},
                    LinkCase{"chain",
                             {{"dotfiles/current.json", "mirava.json"},
                              {"config/mirava/defaults.json", "../../dotfiles/current.json"}},
                             true},
                    LinkCase{"dangling", {{"config/mirava/defaults.json", "../../dotfiles/mirava.json"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryDefaults, StoresAndRemoves) {
  MemoryDefaults store(nlohmann::json{{"x", 1.5}});
  EXPECT_EQ(store.number("x"), 1.5);
  // 1.5 is not cut down to 1: a number that is not whole reads as absent when an integer is asked
  // for.
  EXPECT_EQ(store.integer("x"), std::nullopt);
  store.set("x", nullptr);
  EXPECT_FALSE(store.value("x"));
}

}  // namespace
}  // namespace mirava
