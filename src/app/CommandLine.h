#pragma once
// The program's command line, read before anything else runs: no setting,
// port, display or lock is touched until it is known to be one the program
// takes. Qt's own options (-display, -platform, -session, ...) are taken as
// Qt takes them and left for it to apply. Plain C++; main() calls it first.

#include <optional>
#include <string>
#include <vector>

namespace mirava {

struct CommandLine {
  enum class Outcome { run, help, unknown };

  struct Option {
    const char* name;
    const char* what;
  };
  // Every option the program takes, in the order the usage lists them.
  static const std::vector<Option>& options();

  // What the arguments (without the program's name) ask for; `unknown` names
  // the first one the program does not take; `display`, the X display Qt's
  // -display names (the last one given, as Qt keeps).
  struct Reading {
    Outcome outcome = Outcome::run;
    std::string unknown;
    std::optional<std::string> display;
  };
  static Reading read(const std::vector<std::string>& arguments);
  // How many arguments, from `at`, make one of Qt's options (with its value);
  // 0 when arguments[at] is none of them, or lacks its value (Qt leaves such
  // an option unread, so it is unknown here too).
  static std::size_t qtOption(const std::vector<std::string>& arguments, std::size_t at);

  // "Usage: <program> [option]..." and one line per option.
  static std::string usage(const std::string& program);

  // Prints and answers the exit code when the program must not run: 0 for
  // help (usage on standard output), 2 for an unknown argument (usage on
  // standard error). Nothing when it should run; then `display`, when given,
  // gets the display Qt's -display names.
  static std::optional<int> handle(int argc, char** argv, std::optional<std::string>* display = nullptr);
};

}  // namespace mirava
