#pragma once
// The program's command line, read before anything else runs: no setting,
// port, display or lock is touched until it is known to be one the program
// takes. Plain C++; main() calls it first.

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
  // the first one the program does not take.
  struct Reading {
    Outcome outcome = Outcome::run;
    std::string unknown;
  };
  static Reading read(const std::vector<std::string>& arguments);

  // "Usage: <program> [option]..." and one line per option.
  static std::string usage(const std::string& program);

  // Prints and answers the exit code when the program must not run: 0 for
  // help (usage on standard output), 2 for an unknown argument (usage on
  // standard error). Nothing when it should run.
  static std::optional<int> handle(int argc, char** argv);
};

}  // namespace mirava
