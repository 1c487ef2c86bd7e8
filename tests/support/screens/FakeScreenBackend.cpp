/*
 * Stands in for real screens with two tables, one of extended screens and one of mirrors, and a
 * text log of the calls that act on them. A start clears the key at once but enters the new screen
 * only when its completion runs, whereas a stop removes it at once and delays only the callback.
 * complete() decides whether that work runs inside the call or waits in `held`. displayRects() and
 * bounds() just read the tables and log nothing.
 */
#include "support/screens/FakeScreenBackend.h"

#include <utility>

#include "model/RawValue.h"

namespace mirava::test {

bool FakeScreenBackend::releaseOne() {
  if (held.empty()) return false;
  // Taken off the queue before it runs, because the work may call the backend again and change
  // `held`.
  auto work = std::move(held.front());
  held.pop_front();
  work();
  return true;
}

void FakeScreenBackend::releaseAll() {
  // Also runs completions queued by the ones being released.
  while (releaseOne()) {
  }
}

std::vector<std::string> FakeScreenBackend::takeCalls() { return std::exchange(calls, {}); }

// The planned failure is used up here, so it hits one start only, and it is fixed at the call even
// if the completion is held. Both tables are cleared, so a mirror replaces an extended screen of
// the same key and a failed start leaves the key with none.
std::optional<std::string> FakeScreenBackend::beginStart(const std::string& key) {
  std::optional<std::string> failure;
  if (auto it = failStart.find(key); it != failStart.end()) {
    failure = it->second;
    failStart.erase(it);
  }
  extended.erase(key);
  mirrors.erase(key);
  return failure;
}

void FakeScreenBackend::complete(std::function<void()> work) {
  if (hold) {
    held.push_back(std::move(work));
  } else {
    work();
  }
}

std::vector<ScreenRect> FakeScreenBackend::displayRects(const std::optional<std::string>& excluding) {
  std::vector<ScreenRect> rects = displays;
  for (const auto& [key, rect] : extended) {
    // An empty `excluding` equals no key, so nothing is left out.
    if (key != excluding) rects.push_back(rect);
  }
  return rects;
}

void FakeScreenBackend::startExtended(const std::string& key, const std::string& name, std::uint32_t serial,
                                      int width, int height, ScreenOrigin origin, ScreenQuality quality,
                                      std::function<void(DisplayResult<ScreenRect>)> done) {
  calls.push_back("startExtended " + key + " " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                  std::to_string(origin.x) + "," + std::to_string(origin.y) + " " + std::string(toString(quality)));
  (void)name;
  (void)serial;
  std::optional<std::string> failure = beginStart(key);
  complete([this, key, width, height, origin, failure, done = std::move(done)] {
    if (failure) return done(DisplayFailure{"Mirava", 1, *failure});
    // A 960x720 start at 1440,0 is stored as {1440, 0, 960, 720}; while the completion is held,
    // bounds() still returns empty.
    ScreenRect rect{origin.x, origin.y, width, height};
    extended[key] = rect;
    done(rect);
  });
}

void FakeScreenBackend::startMirror(const std::string& key, ScreenQuality quality, ScreenOrientation orientation,
                                    std::function<void(std::optional<DisplayFailure>)> done) {
  calls.push_back("startMirror " + key + " " + std::string(toString(quality)) + " " +
                  std::string(toString(orientation)));
  std::optional<std::string> failure = beginStart(key);
  complete([this, key, failure, done = std::move(done)] {
    if (failure) return done(DisplayFailure{"Mirava", 1, *failure});
    mirrors.insert(key);
    done(std::nullopt);
  });
}

void FakeScreenBackend::setQuality(const std::string& key, ScreenQuality quality, std::function<void()> done) {
  calls.push_back("setQuality " + key + " " + std::string(toString(quality)));
  complete(std::move(done));
}

void FakeScreenBackend::stop(const std::string& key, std::function<void()> done) {
  calls.push_back("stop " + key);
  extended.erase(key);
  mirrors.erase(key);
  complete(std::move(done));
}

void FakeScreenBackend::requestKeyframe(const std::string& key) { calls.push_back("requestKeyframe " + key); }

void FakeScreenBackend::move(const std::string& key, ScreenOrigin origin,
                             std::function<void(std::optional<ScreenRect>)> done) {
  calls.push_back("move " + key + " to " + std::to_string(origin.x) + "," + std::to_string(origin.y));
  complete([this, key, origin, done = std::move(done)] {
    // Looked up when the completion runs, not when move() is called, so a screen stopped in the
    // meantime answers empty.
    auto it = extended.find(key);
    if (it == extended.end()) return done(std::nullopt);
    // Without moveAnswer the size stays and only the origin changes: 960x720 moved to -960,0
    // becomes {-960, 0, 960, 720}. An empty answer from moveAnswer leaves the stored rectangle as
    // it was and is passed on to the caller.
    std::optional<ScreenRect> answer = moveAnswer ? moveAnswer(key, origin)
                                                  : std::optional<ScreenRect>(ScreenRect{
                                                        origin.x, origin.y, it->second.width, it->second.height});
    if (answer) it->second = *answer;
    done(answer);
  });
}

std::optional<ScreenRect> FakeScreenBackend::bounds(const std::string& key) {
  auto it = extended.find(key);
  if (it == extended.end()) return std::nullopt;
  return it->second;
}

}  // namespace mirava::test
