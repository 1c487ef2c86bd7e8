// A test process that starts a headless sway as the fixture does and then
// waits to be killed: prints sway's pid on a line of its own once sway
// answers. Exits 1 when sway does not come up.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/wayland/SwaySession.h"

int main() {
  std::string why;
  auto session = mirava::test::SwaySession::start({}, &why);
  if (!session) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(session->swayPid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
