// Another copy of the program on sway, as far as virtual displays go: makes
// one 800 x 600 virtual display on the sway of SWAYSOCK and holds it until
// it is killed. Exits 1 when the display cannot be made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/SwayDisplaySystem.h"

int main() {
  using namespace mirava;
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  const char* socket = std::getenv("SWAYSOCK");
  auto system = makeSwayDisplaySystem(socket ? socket : "");
  auto step = [&] {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!system->virtualDisplayAvailable() && std::chrono::steady_clock::now() < deadline) step();
  std::optional<DisplayResult<VDHandle>> made;
  system->createExtended("holder", 1, 800, 600, {1440, 0}, [&](DisplayResult<VDHandle> r) { made = std::move(r); });
  while (!made && std::chrono::steady_clock::now() < deadline) step();
  if (!made || !std::holds_alternative<VDHandle>(*made)) return 1;
  std::printf("made\n");
  std::fflush(stdout);
  for (;;) step();
}
