#pragma once
// Asks the web service whether a newer version exists: 5 s after start(),
// whenever the network path becomes satisfied and hourly (those two only once
// the last success is 20 hours old), and on request. Overlapping checks share
// one request. All state belongs to the main queue; start(), check() and the
// accessors are called there, and completions and onAvailable run there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Date.h"
#include "services/HttpClient.h"
#include "services/UpdateProtocol.h"

namespace mirava {

class Cancellable;
class UserDefaults;

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  using Completion = std::function<void(const std::optional<UpdateProtocol::Response>&)>;

  // The updater's collaborators; live() is the running application's.
  struct Environment {
    std::function<UserDefaults&()> defaults;
    std::function<Date()> now;  // wall clock
    std::string url;            // the update endpoint
    HttpSend send;
    std::function<std::string()> currentVersion;
    std::function<std::optional<std::string>()> computerName;
    // Starts watching the network path; the handler runs on the watcher's own
    // queue with whether the path is satisfied. The result keeps the watcher alive.
    std::function<std::shared_ptr<void>(std::function<void(bool)>)> watchPath;

    static Environment live();
  };

  static constexpr double launchDelay = 5;
  static constexpr double timerInterval = 3600;
  static constexpr double minimumAge = 72000;  // seconds since the last success
  static constexpr double requestTimeout = 15;

  static Updater& shared();
  static std::shared_ptr<Updater> make(Environment environment);

  void start();
  void check(Completion completion);

  std::optional<UpdateProtocol::Response> available;
  std::function<void(const UpdateProtocol::Response&)> onAvailable;

  bool autoCheck() const;
  void setAutoCheck(bool on);
  bool sendDeviceName() const;
  void setSendDeviceName(bool on);
  std::optional<Date> lastSuccess() const;
  std::string currentVersion() const { return env_.currentVersion(); }
  const std::string& updateURL() const { return env_.url; }

  explicit Updater(Environment environment);

 private:
  void automaticCheck();
  bool lastSuccessIsOld() const;
  void finish(const std::optional<UpdateProtocol::Response>& reply, const std::string& version);

  Environment env_;
  std::shared_ptr<void> monitor_;
  std::shared_ptr<Cancellable> timer_;
  bool inFlight_ = false;
  std::vector<Completion> waiters_;
};

}  // namespace mirava
