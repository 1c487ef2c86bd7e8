#include "app/CommandLine.h"

#include <cstdio>

#include "app/AppDelegate.h"

namespace mirava {

const std::vector<CommandLine::Option>& CommandLine::options() {
  static const std::vector<Option> list{
      {"-h, --help", "print this help and exit"},
      {AppDelegate::noVirtualDisplaySwitch, "never add a virtual display; every iPad mirrors the main display"},
  };
  return list;
}

CommandLine::Reading CommandLine::read(const std::vector<std::string>& arguments) {
  Reading reading;
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      reading.outcome = Outcome::help;
      return reading;
    }
    if (argument == AppDelegate::noVirtualDisplaySwitch) continue;
    // The first one not taken decides, even before a later --help.
    reading.outcome = Outcome::unknown;
    reading.unknown = argument;
    return reading;
  }
  return reading;
}

std::string CommandLine::usage(const std::string& program) {
  std::string text = "Usage: " + program + " [option]...\n";
  for (const Option& option : options()) {
    std::string name = option.name;
    name.resize(std::max<std::size_t>(name.size() + 2, 24), ' ');
    text += "  " + name + option.what + "\n";
  }
  return text;
}

std::optional<int> CommandLine::handle(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const std::string program = argc > 0 && argv[0] ? argv[0] : "mirava";
  Reading reading = read(arguments);
  switch (reading.outcome) {
    case Outcome::run:
      return std::nullopt;
    case Outcome::help:
      std::fputs(usage(program).c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case Outcome::unknown:
      std::fprintf(stderr, "%s: unknown option '%s'\n%s", program.c_str(), reading.unknown.c_str(),
                   usage(program).c_str());
      return 2;
  }
  return std::nullopt;
}

}  // namespace mirava
