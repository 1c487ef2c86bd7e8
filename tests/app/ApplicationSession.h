#pragma once
// The real program run as a client of a headless Wayland session (`Session`:
// MutterSession, SwaySession) in a network namespace of its own, with a home
// of its own: launched, its output read, and a remembered iPad (the native
// test peer) admitted. Test thread only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateNetwork.h"
#include "model/DeviceRegistry.h"
#include "model/Wire.h"
#include "platform/defaults/UserDefaults.h"
#include "support/ChildEnvironment.h"
#include "support/TempDir.h"
#include "support/peer/NativePeer.h"

namespace mirava::test {

inline const std::string rememberedID = "5B7A1E2C-0D3F-4A61-9C8B-2E4F6A8D0C1B";

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class Session>
class ApplicationSession : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = std::make_unique<test::PrivateNetwork>();
    std::string why;
    session_ = Session::start(sessionOptions(), &why);
    ASSERT_TRUE(session_) << why;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    session_.reset();
    network_.reset();
  }

  virtual typename Session::Options sessionOptions() const { return {}; }

  std::string rememberBeforeLaunch() {
    std::filesystem::create_directories(home_.file("config/mirava"));
    FileDefaults store(home_.file("config/mirava/defaults.json"));
    auto registry = DeviceRegistry::standard(store, {});
    auto record = registry->remember(rememberedID, "Test iPad", "iPad13,4", std::nullopt, std::nullopt);
    return record ? record->credential : "";
  }

  // Starts the program (with `extra` in its environment, in place of what
  // the session names alike) into `file` of the
  // home; its pid goes to `pid`, else to the one the fixture ends.
  void launch(const std::vector<std::string>& extra = {}, const std::string& file = "output.txt",
              pid_t* pid = nullptr) {
    const std::string binary = std::string(std::getenv("MIRAVA_BINARY_DIR")) + "/src/app/mirava";
    std::vector<std::string> env = {
        "HOME=" + home_.path(),
        "XDG_CONFIG_HOME=" + home_.file("config"),
        "XDG_DATA_HOME=" + home_.file("data"),
        "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home_.file("no-system-bus"),
        "MIRAVA_SERVICE_ORIGIN=http://127.0.0.1:9",
        // The program picks Qt's platform itself.
        "QT_QPA_PLATFORM=",
    };
    for (const auto& entry : session_->environment())
      if (!entry.starts_with("QT_QPA_PLATFORM=")) env.push_back(entry);
    // `extra` takes the place of a same-named entry.
    for (const auto& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> strings = test::childEnvironment(env);
    std::erase_if(strings, [](const std::string& e) { return e == "QT_QPA_PLATFORM=" || e == "DISPLAY="; });
    std::erase_if(strings, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    std::vector<char*> envp, argv;
    for (auto& e : strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = binary;
    argv = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, home_.file(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(pid ? pid : &pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string output() { return readFile(home_.file("output.txt")); }

  // The remembered iPad, of a display of width x height pixels at scale 2,
  // describes itself, says hello with its credential and confirms; returns
  // once its first picture arrived.
  void admit(test::NativePeer& peer, const std::string& credential, int width, int height) {
    ASSERT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(20))) << output();
    const nlohmann::json description = {{"id", rememberedID},
                                        {"displayName", "Test iPad"},
                                        {"model", "iPad13,4"},
                                        {"automaticReconnect", false},
                                        {"display", {{"width", width}, {"height", height}, {"scale", 2}}},
                                        {"os", {{"version", "17.4.1"}}}};
    ASSERT_TRUE(peer.send(WireType::device, description.dump()));
    ASSERT_TRUE(peer.send(WireType::hello, credential));
    ASSERT_TRUE(peer.waitForCount(WireType::ready, 1, std::chrono::seconds(20))) << output();
    ASSERT_TRUE(peer.send(WireType::ready));
    ASSERT_TRUE(peer.waitForPictures(1, std::chrono::seconds(30))) << output();
  }

  std::unique_ptr<test::PrivateNetwork> network_;
  std::unique_ptr<Session> session_;
  test::TempDir home_;
  pid_t pid_ = -1;
};

}  // namespace mirava::test
