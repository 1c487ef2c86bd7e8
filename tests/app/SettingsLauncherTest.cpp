// The settings launcher runs a tool found on PATH directly, with its fixed
// arguments and no shell, and does nothing when no tool exists. The tool here
// is a script that records its argument vector.

#include "app/SettingsLauncher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TempDir.h"

namespace mirava {
namespace {

// Writes each argument on a line of "argv" beside itself; only shell builtins,
// since PATH holds nothing else.
void writeRecorder(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$0\" \"$@\" END > \"${0%/*}/argv\"\n";
  ::chmod(path.c_str(), 0755);
}

// Polls because the tool runs on its own after the launch returns. Up to 1000 tries 10 ms apart
// give it about ten seconds. A file that is missing or lacks its last line is read again, and a
// timeout gives an empty string.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string end = "END\n";
    // The size is checked first because compare throws when its start position lies past the end,
    // which the unsigned subtraction would cause for a text shorter than four characters.
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
      return text.substr(0, text.size() - end.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(SettingsLauncherTest, StartsTheFirstToolOnPathWithItsFixedArguments) {
  test::TempDir bin;
  writeRecorder(bin.file("gnome-control-center"));
  // PATH holds only this directory, so a real settings tool installed on the machine cannot be
  // started by the test.
  test::ScopedEnv path("PATH", bin.path().c_str());
  ASSERT_TRUE(openSettingsPane(SettingsPane::displays));
  EXPECT_EQ(waitForFile(bin.file("argv")), bin.file("gnome-control-center") + "\ndisplay\n");
}

TEST(SettingsLauncherTest, LaterCandidatesAreTriedWhenEarlierOnesAreMissing) {
  test::TempDir bin;
  writeRecorder(bin.file("xfce4-display-settings"));
  test::ScopedEnv path("PATH", bin.path().c_str());
  ASSERT_TRUE(openSettingsPane(SettingsPane::displays));
  // This tool gets no arguments, so "$@" expands to nothing and only the script's path comes
  // before END.
  EXPECT_EQ(waitForFile(bin.file("argv")), bin.file("xfce4-display-settings") + "\n");
}

TEST(SettingsLauncherTest, ArgumentsReachTheToolUntouchedByAnyShell) {
  test::TempDir bin;
  writeRecorder(bin.file("tool"));
  test::ScopedEnv path("PATH", bin.path().c_str());
  // A shell would split this at the spaces, run touch after the semicolon, substitute both id
  // calls and expand the star.
  const std::string tricky = "a b;touch " + bin.file("pwned") + " $(id) `id` *";
  ASSERT_TRUE(launchFirstTool({{"tool", {tricky, ""}}}));
  // The empty second argument must arrive too: it is the blank line that makes the text end in two
  // newlines.
  EXPECT_EQ(waitForFile(bin.file("argv")), bin.file("tool") + "\n" + tricky + "\n\n");
  EXPECT_FALSE(std::filesystem::exists(bin.file("pwned")));
}

TEST(SettingsLauncherTest, NothingHappensWithoutATool) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_FALSE(openSettingsPane(SettingsPane::displays));
  EXPECT_FALSE(openSettingsPane(SettingsPane::screenCapture));
  test::ScopedEnv none("PATH", nullptr);
  EXPECT_FALSE(openSettingsPane(SettingsPane::displays));
}

TEST(SettingsLauncherTest, OnlyExecutableFilesInAbsoluteDirectoriesAreFound) {
  test::TempDir dir;
  // The directory exists so that "sub/../tool" does lead to the real tool; the refusal is then due
  // to the form of the name and not to a missing file.
  std::filesystem::create_directory(dir.file("sub"));
  std::ofstream(dir.file("plain")) << "#!/bin/sh\n";
  ::chmod(dir.file("plain").c_str(), 0644);
  writeRecorder(dir.file("tool"));
  // A directory normally carries execute bits, so a check of permissions alone would take this one
  // for a tool.
  std::filesystem::create_directory(dir.file("dirtool"));
  EXPECT_EQ(findExecutable("tool", dir.path()), dir.file("tool"));
  EXPECT_EQ(findExecutable("tool", "::relative:" + dir.path()), dir.file("tool"));
  EXPECT_FALSE(findExecutable("plain", dir.path()));
  EXPECT_FALSE(findExecutable("dirtool", dir.path()));
  EXPECT_FALSE(findExecutable("sub/../tool", dir.path()));
  EXPECT_FALSE(findExecutable(dir.file("tool"), dir.path()));
  EXPECT_FALSE(findExecutable("", dir.path()));
  // A relative PATH entry (the working directory) is never searched.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(findExecutable("tool", ".:"));
  // The working directory belongs to the whole process and must be restored before the temporary
  // directory goes away.
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace mirava
