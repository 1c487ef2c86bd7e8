#pragma once
// A headless Chromium of its own for one test: a fresh profile folder, no
// network services, driven over the DevTools protocol on a pipe (fds 3 and 4
// of the browser, NUL-separated JSON messages). Used from one test thread;
// the browser is closed and its profile removed when the object goes away.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace mirava::test {

class HeadlessChromium {
 public:
  // The browser program, or none when it is not installed.
  static std::optional<std::string> executable();

  HeadlessChromium();
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // True once the browser answered its first command.
  bool running() const { return running_; }

  // Opens a new tab at `url`; the DevTools session of that tab.
  std::optional<std::string> openPage(const std::string& url);
  // One command; its result, or none on an error reply or a timeout.
  std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                                     const std::string& session = "", double timeout = 10.0);
  // The value of a JavaScript expression in the tab (promises are awaited).
  std::optional<nlohmann::json> evaluate(const std::string& session, const std::string& expression);
  // Evaluates the expression until it is true; false after `timeout` seconds.
  bool waitFor(const std::string& session, const std::string& expression, double timeout);

  // Console and log lines of the pages and the last protocol error, for
  // messages of failing tests.
  std::string diagnostics() const;

 private:
  bool sendMessage(const std::string& text);
  std::optional<nlohmann::json> readMessage(double timeout);
  void note(const nlohmann::json& event);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  bool running_ = false;
  int nextID_ = 1;
  std::string pending_;
  std::vector<std::string> log_;
  std::string lastError_;
};

}  // namespace mirava::test
