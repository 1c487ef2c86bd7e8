// The program on a headless KWin, as a Plasma user starts it: installed by
// `cmake --install`, its installed desktop entry gets it KWin's screen casts;
// from the build tree through scripts/run (what `make run` runs) the entry
// that script installs does; and a copy no entry names is refused and says
// which entry it lacks. Granted, a KWin 6 compositing without OpenGL refuses
// every cast, and the program says so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/wayland/KWinSession.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string binaryDir() { return std::getenv("MIRAVA_BINARY_DIR"); }
std::string sourceDir() { return std::getenv("MIRAVA_SOURCE_DIR"); }

// A program started with its standard output and error in a file, ended at
// destruction.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string output)
      : output_(std::move(output)) {
    test::SpawnVectors vectors(args, env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group, so that scripts/run's program ends with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid_, vectors.argv()[0], &actions, &attributes, vectors.argv(), vectors.envp()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Waits until the output holds `text` (or one of `others`); false when the
  // program ended or the bound passed first.
  bool says(const std::string& text, const std::vector<std::string>& others = {}) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string now = readFile(output_);
      if (now.find(text) != std::string::npos) return true;
      for (const auto& other : others)
        if (now.find(other) != std::string::npos) return true;
      if (pid_ <= 0 || test::hasEnded(pid_)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string output() const { return readFile(output_); }

  // Whether KWin granted the program its casts (at once, or when asked again
  // after KWin re-read its entries): they answer, or KWin 6, compositing
  // without OpenGL, refuses each one for that reason alone.
  bool granted() const { return says("Mirava: KWin's screen casts answer", {"as it composites without a GPU"}); }

 private:
  std::string output_;
  pid_t pid_ = -1;
};

class DesktopEntryWaylandTest : public ::testing::Test {
 protected:
  void start(test::KWinSession::Options options) {
    options.grantThisExecutable = false;
    std::string why;
    session_ = test::KWinSession::start(options, &why);
    ASSERT_TRUE(session_) << why;
  }

  // The session's environment for the program, with a home of its own and no
  // system bus: nothing is advertised.
  std::vector<std::string> environment() {
    auto env = session_->environment();
    env.push_back("HOME=" + home_.path());
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("LANG=C.UTF-8");
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home_.file("no-system-bus"));
    env.push_back("MIRAVA_SERVICE_ORIGIN=http://127.0.0.1:9");
    return env;
  }

  test::TempDir home_;
  std::unique_ptr<test::KWinSession> session_;
};

TEST_F(DesktopEntryWaylandTest, TheInstalledProgramGetsKWinsCastsThroughItsInstalledEntry) {
  test::TempDir prefix;
  const std::string install = "cmake --install '" + binaryDir() + "' --prefix '" + prefix.path() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  const std::string entry = readFile(prefix.path() + "/share/applications/mirava.desktop");
  EXPECT_NE(entry.find("\nExec=" + prefix.path() + "/bin/mirava\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nX-KDE-Wayland-Interfaces=zkde_screencast_unstable_v1,kde_output_management_v2,"
                       "kde_output_device_v2\n"),
            std::string::npos)
      << entry;

  start({.dataDirs = {prefix.path() + "/share"}});
  Program program({prefix.path() + "/bin/mirava"}, environment(), home_.file("output.txt"));
  EXPECT_TRUE(program.says("Mirava: display system kwin")) << program.output();
  EXPECT_TRUE(program.granted()) << program.output();
}

TEST_F(DesktopEntryWaylandTest, MakeRunsProgramGetsKWinsCastsThroughTheEntryScriptsRunInstalls) {
  start({});
  Program program({sourceDir() + "/scripts/run", binaryDir()}, environment(), home_.file("output.txt"));
  EXPECT_TRUE(program.granted()) << program.output();
  const std::string entry = readFile(session_->dataHome() + "/applications/mirava-build-tree.desktop");
  EXPECT_NE(entry.find("\nExec=" + std::filesystem::canonical(binaryDir() + "/src/app/mirava").string() + "\n"),
            std::string::npos)
      << entry;
}

TEST_F(DesktopEntryWaylandTest, ACopyNoEntryNamesIsRefusedAndSaysWhichEntryItLacks) {
  start({});
  Program program({binaryDir() + "/src/app/mirava"}, environment(), home_.file("output.txt"));
  EXPECT_TRUE(program.says("Mirava: KWin's screen casts do not answer")) << program.output();
  EXPECT_NE(program.output().find("the desktop entry mirava.desktop must name this executable"), std::string::npos)
      << program.output();
}

}  // namespace
}  // namespace mirava
