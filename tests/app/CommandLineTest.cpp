// The built program asked for help, or given an option it does not take:
// it answers on the right stream with the right exit code and goes no
// further, so no lock, setting or display is touched (it is run with no
// display and empty folders of its own, which must stay empty). Qt's own
// options are taken as Qt takes them: the program goes on to start (it takes
// its instance lock, naming the display Qt's -display gives).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

struct Case {
  std::vector<std::string> arguments;
  int code;  // when it answers without starting
  bool usageOnStandardError = false;
  bool starts = false;
  std::string display;  // the display its lock names, when it starts
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  for (const auto& argument : c.arguments) out << argument << ' ';
  return c.starts ? out << "-> starts on '" << c.display << "'" : out << "-> " << c.code;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, AnswersWithoutStarting) {
  const Case& c = GetParam();
  test::TempDir home;
  for (const char* folder : {"config", "data", "run"}) std::filesystem::create_directories(home.file(folder));
  const std::string binary = std::string(std::getenv("MIRAVA_BINARY_DIR")) + "/src/app/mirava";
  std::vector<std::string> args{binary};
  args.insert(args.end(), c.arguments.begin(), c.arguments.end());
  // No DISPLAY: a program that went on to start would fail or hang, not exit cleanly.
  std::vector<std::string> env{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                               "XDG_DATA_HOME=" + home.file("data"), "XDG_RUNTIME_DIR=" + home.file("run"),
                               "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "QT_QPA_PLATFORM=offscreen",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, home.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, home.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The offscreen platform would let a program that starts run on: end it
  // once it has clearly gone past the command line (its lock names its display).
  const std::string lock = home.file("run/mirava/instance.lock");
  int status = 0;
  bool started = false;
  std::string holder;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    holder = readFile(lock);
    if (std::count(holder.begin(), holder.end(), '\n') >= 2) {
      started = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  if (c.starts) {
    ASSERT_TRUE(started) << "it ended with " << status << ": " << readFile(home.file("err"));
    EXPECT_EQ(holder.substr(holder.find('\n') + 1), c.display + "\n");
    return;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the program started: " << readFile(home.file("err"));
  EXPECT_EQ(WEXITSTATUS(status), c.code);

  const std::string usage = CommandLine::usage(binary);
  const std::string out = readFile(home.file("out")), err = readFile(home.file("err"));
  const std::string& withUsage = c.usageOnStandardError ? err : out;
  EXPECT_NE(withUsage.find(usage), std::string::npos) << withUsage;
  EXPECT_EQ(c.usageOnStandardError ? out : err, "");
  for (const char* folder : {"config", "data", "run"})
    EXPECT_TRUE(std::filesystem::is_empty(home.file(folder))) << folder << " was touched";
}

Case answering(std::vector<std::string> arguments, int code, bool usageOnStandardError = false) {
  return Case{std::move(arguments), code, usageOnStandardError, false, ""};
}

Case starting(std::vector<std::string> arguments, std::string display = "") {
  return Case{std::move(arguments), 0, false, true, std::move(display)};
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(answering({"--help"}, 0), answering({"-h"}, 0), answering({"--no-virtual-display", "--help"}, 0),
                      answering({"--bogus"}, 2, true), answering({"--bogus", "--help"}, 2, true), answering({"stray"}, 2, true),
                      // Qt's options, with their values, and Qt's two-dash forms.
                      starting({"-platform", "offscreen"}),
                      starting({"-display", ":7", "-platform", "offscreen"}, ":7"),
                      starting({"--platform", "offscreen", "-session", "10d2f3e4a5b6c7_1"}),
                      starting({"-platform", "offscreen", "-reverse", "-style=Fusion", "-stylesheet", "none.qss",
                                "-name", "mirava", "-qwindowtitle", "Mirava", "--no-virtual-display"}),
                      answering({"-display", ":7", "--help"}, 0),
                      answering({"-platform", "offscreen", "stray"}, 2, true), answering({"-display", ":7", "--bogus"}, 2, true),
                      // Without its value Qt leaves the option unread.
                      answering({"-platform"}, 2, true), answering({"-platform", "offscreen", "-display"}, 2, true)));

}  // namespace
}  // namespace mirava
