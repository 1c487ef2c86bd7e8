#pragma once
// Sends the Mac report: at start(), whenever the usage snapshot changes and
// every 300 s, retrying failed posts with back-off and stopping for the run
// after a 401. Snapshots of iPads verified over USB wait in a stored queue
// until the service has accepted each. All state belongs to the main queue:
// start() and update() move there by themselves, replies are handled there.
// It never shows or logs anything, and the bearer token never leaves memory
// except in the Authorization header. Nothing is sent, and the token is not
// read, while no service origin is set. The token is read once, off the main
// queue (the keyring may be slow to answer or not answer at all).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/MacReportProtocol.h"
#include "platform/Clock.h"
#include "services/HttpClient.h"

namespace mirava {

class UserDefaults;

class MacReporter : public std::enable_shared_from_this<MacReporter> {
 public:
  // What one report carries besides the Mac's description.
  struct Snapshot {
    MacReportProtocol::Usage usage;
    std::vector<MacReportProtocol::Device> devices;
    bool operator==(const Snapshot&) const = default;
  };

  // Failures of the token operations: a keyring call with its status, or a
  // stored value (or random bytes) of the wrong form.
  struct TokenError {
    enum class Kind { keychain, invalid };
    Kind kind = Kind::invalid;
    int status = 0;
    bool operator==(const TokenError&) const = default;
  };
  using TokenResult = std::variant<std::string, TokenError>;
  using TokenRead = std::function<std::variant<std::optional<std::string>, TokenError>()>;
  using TokenWrite = std::function<std::optional<TokenError>(const std::string&)>;
  using TokenRandom = std::function<std::variant<std::vector<std::uint8_t>, TokenError>()>;

  // The reporter's collaborators; it reaches the clock, the network, the
  // keyring, the system and the storage only through them.
  struct Environment {
    std::function<UserDefaults&()> defaults;
    Clock now;  // monotonic seconds
    // Where reports go; empty: no service to report to, so nothing is sent.
    std::string url;
    // Called through `background` when set (its result comes back on the main
    // queue), else right away.
    std::function<TokenResult()> token;
    std::function<void(std::function<void()>)> background;
    std::function<std::optional<MacReportProtocol::Mac>()> mac;
    HttpSend send;
    // Runs the closure once on the main queue after the delay in seconds.
    std::function<void(double, std::function<void()>)> schedule;

    static Environment live();
  };

  // The report token in the user's keyring (service "mirava.host.report",
  // account "report-token").
  struct Keychain {
    static std::variant<std::optional<std::string>, TokenError> load();
    static std::optional<TokenError> save(const std::string& token);
    static TokenResult token();
  };

  static constexpr double heartbeatInterval = 300;
  static constexpr double requestTimeout = 15;
  static constexpr const char* stageKey = "macReportStage";
  static constexpr const char* pendingKey = "macReportPendingUSB";

  static MacReporter& shared();
  static std::shared_ptr<MacReporter> make(Environment environment);
  explicit MacReporter(Environment environment);

  void start();
  void update(MacReportProtocol::Permission permission, MacReportProtocol::Connection connection,
              MacReportProtocol::Display display, std::vector<MacReportProtocol::Device> devices);

  static std::string reportURL();
  static std::optional<MacReportProtocol::Mac> captureMac();
  // The token rules: the stored token when it is acceptable; else, when none
  // is stored, 32 random bytes as 64 lower-case hexadecimal digits, stored.
  static TokenResult reportToken(const TokenRead& read, const TokenWrite& write, const TokenRandom& random);
  // 64 hexadecimal digits of either case.
  static bool acceptableToken(std::string_view text);

  // The stored queue's form: a JSON array of {"usage":…,"devices":[…]}.
  static std::string encodeSnapshots(const std::vector<Snapshot>& snapshots);
  static std::optional<std::vector<Snapshot>> decodeSnapshots(std::string_view bytes);

  // Read-only views for the shell's diagnostics and for tests.
  const Snapshot& current() const { return current_; }
  const std::vector<Snapshot>& pendingUSB() const { return pendingUSB_; }
  bool isRejected() const { return rejected_; }

 private:
  void startNow();
  void updateNow(MacReportProtocol::Permission permission, MacReportProtocol::Connection connection,
                 MacReportProtocol::Display display, const std::vector<MacReportProtocol::Device>& devices);
  void heartbeat();
  void sendNext();
  void tokenArrived(TokenResult token);
  void handleReply(const HttpReply& reply, const MacReportProtocol::Mac& mac, const std::optional<std::string>& identity,
                   const Snapshot& sent);
  void failed(std::optional<int> status);
  void retry();
  void savePending();
  // Runs work now when on the main queue, else posts it there.
  void onMain(std::function<void(MacReporter&)> work);

  Environment env_;
  Snapshot current_;
  std::vector<Snapshot> pendingUSB_;
  bool started_ = false;
  bool dirty_ = false;
  bool inFlight_ = false;  // a post, or the token read before it
  bool rejected_ = false;
  std::optional<std::string> token_;
  int failures_ = 0;
  double retryAfter_ = 0;
  bool retryScheduled_ = false;
};

}  // namespace mirava
