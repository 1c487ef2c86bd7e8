// Another copy of the program, as far as virtual displays go: makes one
// virtual display on the X display given, holds it until its standard input
// closes, then releases it. Exits 1 when the display cannot be made.
//   mirava_test_display_holder <display> <name>

#include <unistd.h>

#include "platform/x11/X11Connection.h"
#include "screens/VirtualDisplay.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  mirava::x11::Connection::setDisplayName(std::string(argv[1]));
  mirava::VDHandle handle = mirava::VDCreateVirtualDisplaySized(argv[2], 1, true, 800, 600);
  if (handle.statusCode != 0) return 1;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
