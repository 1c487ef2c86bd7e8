// The program's entry: one running instance per user and X display, then the
// Qt application and the shell that owns every component until the event loop
// ends. A later launch on the same display only brings the running one's
// window to the front.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/CommandLine.h"
#include "app/SystemShell.h"
#include "model/AppLanguage.h"
#include "platform/SingleInstance.h"
#include "platform/defaults/UserDefaults.h"

int main(int argc, char** argv) {
  // Help and unknown options end here, before any lock, setting, port or display.
  if (auto code = mirava::CommandLine::handle(argc, argv)) return *code;
  const char* display = std::getenv("DISPLAY");
  // Taken before anything touches a display, a port or the settings.
  mirava::SingleInstance instance(display ? display : "");
  if (instance.claim() == mirava::SingleInstance::Claim::alreadyRunning) {
    bool shown = instance.askToShow();
    std::string line = shown ? mirava::L("Mirava is already running on this display; its window was brought to the front.",
                                         "Mirava 已在此显示器上运行，已将其窗口置于最前。")
                             : mirava::L("Mirava is already running on this display.", "Mirava 已在此显示器上运行。");
    std::puts(line.c_str());
    std::fflush(stdout);
    return 0;
  }
  auto settings = std::make_shared<mirava::FileDefaults>(mirava::FileDefaults::defaultPath());
  settings->removeLeftovers(instance.claim() == mirava::SingleInstance::Claim::first);
  mirava::UserDefaults::setStandard(settings);

  QApplication application(argc, argv);
  return mirava::SystemShell::run(application, &instance);
}
