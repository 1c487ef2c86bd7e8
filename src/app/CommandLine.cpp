/*
 * Sorts the program's arguments into run, help or unknown before the program goes on. The entry
 * point hands argc and argv to handle, which has read walk them left to right; read takes the
 * program's own switches itself and asks qtOption how many arguments a Qt option uses up. An empty
 * result from handle means go on, and a number is the exit status after the usage or error text
 * has been printed. No state is kept between calls.
 */
#include "app/CommandLine.h"

#include <cstdio>
#include <string_view>

#include "app/AppDelegate.h"

namespace mirava {

// These rows only feed the usage text: read and qtOption do their own matching, so a switch added
// here is still refused until one of them takes it.
const std::vector<CommandLine::Option>& CommandLine::options() {
  static const std::vector<Option> list{
      {"-h, --help", "print this help and exit"},
      {AppDelegate::noVirtualDisplaySwitch, "never add a virtual display; every iPad mirrors the main display"},
      {"-display, -platform, ...", "Qt's standard options (-session, -style, -reverse and the rest)"},
  };
  return list;
}

namespace {

// Qt's own options, as QCoreApplication, QGuiApplication, QApplication and
// the X11 platform read them (without their first dash); Qt also takes each
// with two dashes.
constexpr std::string_view qtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
    "qwindowtitle", "title", "qwindowicon", "icon", "session", "display", "name", "visual",
    "style", "stylesheet", "qmljsdebugger"};
constexpr std::string_view qtFlags[] = {"reverse", "testability", "widgetcount", "nograb", "dograb", "qdevel", "qdebug"};
// Taken as "-name=value" in one argument.
constexpr std::string_view qtJoined[] = {"style=", "stylesheet=", "qmljsdebugger="};

template <std::size_t N>
bool among(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view each : names)
    if (each == name) return true;
  return false;
}

// The option's name without its dashes; empty when it is not an option.
std::string_view optionName(std::string_view argument) {
  // A lone "-" is too short and "--" is empty once its dashes are gone, so read reports both as
  // unknown.
  if (argument.size() < 2 || argument[0] != '-') return {};
  argument.remove_prefix(argument[1] == '-' ? 2 : 1);
  return argument;
}

}  // namespace

// Returns how many arguments the option at `at` uses up, itself included: 1 for "-reverse" or
// "-style=x", 2 for "-title x", 0 when it is not taken.
std::size_t CommandLine::qtOption(const std::vector<std::string>& arguments, std::size_t at) {
  const std::string_view name = optionName(arguments[at]);
  if (name.empty()) return 0;
  if (among(qtFlags, name)) return 1;
  // The name must be longer than the prefix, so "-style=" with nothing after it is not taken.
  for (std::string_view joined : qtJoined)
    if (name.size() > joined.size() && name.starts_with(joined)) return 1;
  // The value is not looked at, so in "-title --help" the second word is a title; with no value
  // left the option counts as unknown.
  if (among(qtOptionsWithValue, name)) return at + 1 < arguments.size() ? 2 : 0;
  return 0;
}

CommandLine::Reading CommandLine::read(const std::vector<std::string>& arguments) {
  Reading reading;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "--help" || argument == "-h") {
      reading.outcome = Outcome::help;
      return reading;
    }
    if (argument == AppDelegate::noVirtualDisplaySwitch) continue;
    if (const std::size_t taken = qtOption(arguments, at)) {
      // A count of 2 guarantees that the next argument exists. The last display given wins.
      if (taken == 2 && optionName(argument) == "display") reading.display = arguments[at + 1];
      // The loop's own ++at adds the remaining step.
      at += taken - 1;
      continue;
    }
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
    // Pads to 24 columns but leaves at least two spaces: a 10-character name grows to 24, a
    // 24-character one to 26.
    name.resize(std::max<std::size_t>(name.size() + 2, 24), ' ');
    text += "  " + name + option.what + "\n";
  }
  return text;
}

std::optional<int> CommandLine::handle(int argc, char** argv, std::optional<std::string>* display) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const std::string program = argc > 0 && argv[0] ? argv[0] : "mirava";
  Reading reading = read(arguments);
  switch (reading.outcome) {
    case Outcome::run:
      // Written only when the program is to run, and emptied when no display was named; a null
      // pointer skips it.
      if (display) *display = reading.display;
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
