#pragma once
// A screen backend that keeps its screens in tables and logs every call as a
// line of text ("startExtended K 960x720 at 1440,0 sd"). Completions run at
// once, or, while `hold` is set, wait in `held` until the test releases them.
// Main thread only.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "screens/ScreenBackend.h"

namespace mirava::test {

class FakeScreenBackend : public ScreenBackend {
 public:
  bool available = true;
  // Displays that are not this backend's, the main display first.
  std::vector<ScreenRect> displays{{0, 0, 1440, 900}};
  // Extended screens and mirrors currently running.
  std::map<std::string, ScreenRect> extended;
  std::set<std::string> mirrors;
  // The next start of the key fails with this message.
  std::map<std::string, std::string> failStart;
  // The answer to a move; by default the display goes where it was asked.
  std::function<std::optional<ScreenRect>(const std::string& key, ScreenOrigin origin)> moveAnswer;
  // While set, completions wait in `held`.
  bool hold = false;

  std::vector<std::string> calls;
  std::deque<std::function<void()>> held;

  // Runs the oldest held completion; false when none waits.
  bool releaseOne();
  void releaseAll();
  // Calls logged since the last take, then forgets them.
  std::vector<std::string> takeCalls();

  bool virtualDisplayAvailable() override { return available; }
  std::vector<ScreenRect> displayRects(const std::optional<std::string>& excluding) override;
  void startExtended(const std::string& key, const std::string& name, std::uint32_t serial, int width, int height,
                     ScreenOrigin origin, ScreenQuality quality,
                     std::function<void(DisplayResult<ScreenRect>)> done) override;
  void startMirror(const std::string& key, ScreenQuality quality, ScreenOrientation orientation,
                   std::function<void(std::optional<DisplayFailure>)> done) override;
  void setQuality(const std::string& key, ScreenQuality quality, std::function<void()> done) override;
  void stop(const std::string& key, std::function<void()> done) override;
  void requestKeyframe(const std::string& key) override;
  void move(const std::string& key, ScreenOrigin origin, std::function<void(std::optional<ScreenRect>)> done) override;
  std::optional<ScreenRect> bounds(const std::string& key) override;

 private:
  // A start replaces the key's screen; the failure it is to report, if any.
  std::optional<std::string> beginStart(const std::string& key);
  void complete(std::function<void()> work);
};

}  // namespace mirava::test
