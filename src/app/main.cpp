// The program's entry: one running instance per user, then the Qt
// application and the shell that owns every component until the event loop
// ends. A later launch only brings the running one's window to the front (on
// its display; on Wayland without the desktop's launch token, the window asks
// for attention instead) or says which display it runs on, and touches
// nothing else; it says which of these happened.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/BusLink.h"
#include "app/CommandLine.h"
#include "app/DisplaySystemChoice.h"
#include "app/SystemShell.h"
#include "model/AppLanguage.h"
#include "platform/SingleInstance.h"
#include "platform/defaults/UserDefaults.h"

namespace {

// The exit status when this launch must not run: another copy runs (it was
// asked to show itself), or no lock could tell whether one does. One line says why.
std::optional<int> endUnlessFirst(const mirava::SingleInstance& instance) {
  using mirava::L;
  using Claim = mirava::SingleInstance::Claim;
  if (instance.claim() == Claim::first) return std::nullopt;
  if (instance.claim() == Claim::unavailable) {
    std::string folders;
    for (const auto& folder : instance.folders()) folders += (folders.empty() ? "" : L(" or ", " 或 ")) + folder;
    std::string line = L("Mirava cannot start: no instance lock could be made in " + folders +
                             ", so it cannot tell whether another copy is running.",
                         "Mirava 无法启动：无法在 " + folders + " 中创建实例锁，无法确定是否已有另一份在运行。");
    std::fputs((line + "\n").c_str(), stderr);
    return 1;
  }
  // A Wayland compositor focuses the running copy's window only with the
  // token it gave this launch.
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  auto answer = instance.askToShow(token ? token : "");
  using Kind = mirava::SingleInstance::Answer::Kind;
  std::string line =
      answer.kind == Kind::shown
          ? L("Mirava is already running on this display; its window was brought to the front.",
              "Mirava 已在此显示器上运行，已将其窗口置于最前。")
      : answer.kind == Kind::attention
          ? L("Mirava is already running on this display. The desktop brings a window to the front only for a launch "
              "it started itself, so Mirava's window stays where it is and asks for your attention instead.",
              "Mirava 已在此显示器上运行。桌面只会为它自己启动的程序把窗口置于最前，因此 Mirava 的窗口保持原位，改为提醒你注意。")
      : answer.kind == Kind::otherDisplay
          ? L("Mirava is already running for this user on display " + answer.display + "; only one copy runs at a time.",
              "Mirava 已在显示器 " + answer.display + " 上为此用户运行；同一时间只能运行一份。")
          : L("Mirava is already running for this user.", "Mirava 已在为此用户运行。");
  std::puts(line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and unknown options end here, before any lock, setting, port or display.
  std::optional<std::string> display;
  if (auto code = mirava::CommandLine::handle(argc, argv, &display)) return *code;
  // The desktop this launch belongs to: the display Qt will open (its -display
  // option, else DISPLAY), else its Wayland display.
  if (!display || display->empty()) display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display->empty() && std::getenv("WAYLAND_DISPLAY")) display = std::getenv("WAYLAND_DISPLAY");
  // Taken before anything touches a display, a port or the settings.
  mirava::SingleInstance instance(*display);
  if (auto code = endUnlessFirst(instance)) return *code;
  auto settings = std::make_shared<mirava::FileDefaults>(mirava::FileDefaults::defaultPath());
  settings->removeLeftovers(true);
  mirava::UserDefaults::setStandard(settings);

  mirava::preferWaylandPlatform();
  mirava::BusLink::keepSilentSessionBusFromToolkit();
  QApplication application(argc, argv);
  return mirava::SystemShell::run(application, &instance);
}
