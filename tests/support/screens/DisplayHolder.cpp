// Another copy of the program, as far as virtual displays go: makes one
// virtual display on the X display given, holds it until its standard input
// closes, then releases it. Exits 1 when the display cannot be made. With
// "sweep" it first removes the stale displays it finds, as a starting copy
// does, so that its display appearing says the sweep is over. With "race" it
// connects first and makes its display when a byte arrives on its input, so
// that a test can start several at the same moment.
//   mirava_test_display_holder <display> <name> [sweep|race]

#include <unistd.h>

#include <string>

#include "platform/x11/X11Connection.h"
#include "screens/VirtualDisplay.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "";
  if (argc < 3 || argc > 4 || (argc == 4 && mode != "sweep" && mode != "race")) return 64;
  mirava::x11::Connection::setDisplayName(std::string(argv[1]));
  if (mode == "sweep") mirava::VDRemoveStaleDisplays();
  char byte;
  if (mode == "race" && (!mirava::VDVirtualDisplayAvailable() || read(0, &byte, 1) != 1)) return 2;
  mirava::VDHandle handle = mirava::VDCreateVirtualDisplaySized(argv[2], 1, true, 800, 600);
  if (handle.statusCode != 0) return 1;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
