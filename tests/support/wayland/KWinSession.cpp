#include "support/wayland/KWinSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ChildProcess.h"

namespace mirava::test {

namespace {

std::string thisExecutable() {
  std::array<char, PATH_MAX> path{};
  const ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return got > 0 ? std::string(path.data(), static_cast<std::size_t>(got)) : std::string{};
}

}  // namespace

std::vector<std::string> KWinSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + services_.busAddress(),
          "XDG_RUNTIME_DIR=" + runtime_->path(),
          "WAYLAND_DISPLAY=" + wayland_,
          "XDG_SESSION_TYPE=wayland",
          "XDG_CURRENT_DESKTOP=KDE",
          // As a Plasma session has it: KF6's KService finds desktop entries
          // only through the applications menu this prefix names.
          "XDG_MENU_PREFIX=plasma-",
          "XDG_DATA_HOME=" + data_,
          "XDG_DATA_DIRS=" + dataDirs_,
          "XDG_CONFIG_HOME=" + dir_->path() + "/config",
          "XDG_CACHE_HOME=" + dir_->path() + "/cache",
          "QT_QPA_PLATFORM=wayland",
          "DISPLAY="};
}

void KWinSession::grantThisExecutable() const {
  // The program's own entry, whose Exec names this executable: KWin
  // compares the Exec program with the client's executable.
  std::ifstream original(MIRAVA_DESKTOP_ENTRY);
  const std::string path = data_ + "/applications/mirava-test.desktop";
  {
    std::ofstream entry(path + ".part");
    for (std::string line; std::getline(original, line);)
      entry << (line.rfind("Exec=", 0) == 0 ? "Exec=" + thisExecutable() : line) << "\n";
  }
  std::filesystem::rename(path + ".part", path);
}

std::unique_ptr<KWinSession> KWinSession::start(const Options& options, std::string* why) {
  std::unique_ptr<KWinSession> s(new KWinSession());
  s->data_ = s->dir_->path() + "/data";
  for (auto it = options.dataDirs.rbegin(); it != options.dataDirs.rend(); ++it) s->dataDirs_ = *it + ":" + s->dataDirs_;
  std::filesystem::create_directories(s->data_ + "/applications");
  // Plasma's menu, every entry of the session's data folders in it (KF6 reads
  // no entry outside a menu; KF5 reads them all anyway).
  std::filesystem::create_directories(s->dir_->path() + "/config/menus");
  std::ofstream(s->dir_->path() + "/config/menus/plasma-applications.menu")
      << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
         "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
         "<Include><All/></Include></Menu>\n";
  if (options.grantThisExecutable) s->grantThisExecutable();
  // The packaged binary carries a file capability the sandbox refuses; a
  // copy keeps the name its Qt platform plugin insists on.
  const std::string kwin = s->dir_->path() + "/bin/kwin_wayland";
  std::error_code failed;
  std::filesystem::create_directories(s->dir_->path() + "/bin");
  std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin, failed);
  if (failed) {
    if (why) *why = "kwin_wayland is not installed";
    return nullptr;
  }
  // Up once its socket answers and, where KWin reads desktop entries through
  // KF6's database (built as it starts), that database is written: an entry
  // installed while it is being built counts only after a later change.
  const std::string cache = s->dir_->path() + "/cache";
  const std::string ready = "test -S " + s->runtime_->path() + "/" + s->wayland_ + " && { ! ldd " + kwin +
                            " | grep -q libKF6Service || ls " + cache + " | grep '^ksycoca6' | grep -qv lock; } && echo up";
  if (!s->launch({kwin, "--virtual", "--output-count", std::to_string(options.outputs), "--width",
                  std::to_string(options.width), "--height", std::to_string(options.height), "--socket", s->wayland_},
                 {"KWIN_COMPOSE=Q", "QT_QUICK_BACKEND=software", "WAYLAND_DISPLAY="}, ready, "kwin_wayland", why))
    return nullptr;
  return s;
}

}  // namespace mirava::test
