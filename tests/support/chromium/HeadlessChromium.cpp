/*
 * Starts a browser child with two pipes and turns DevTools messages into blocking calls. call
 * numbers a command, sends it with sendMessage and reads through readMessage until the reply with
 * that number comes; events met on the way go to note, which keeps some of them for diagnostics.
 * The page methods are built on call and address a tab by the session string from openPage. One
 * reader takes the messages in turn, so calls must not overlap.
 */
#include "support/chromium/HeadlessChromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace mirava::test {

namespace {

using Steady = std::chrono::steady_clock;

Steady::time_point after(double seconds) {
  return Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

double secondsLeft(Steady::time_point deadline) {
  return std::chrono::duration<double>(deadline - Steady::now()).count();
}

// Waits up to `seconds` for the child to end; true when it has.
bool reap(pid_t pid, double seconds) {
  const auto deadline = after(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended as well.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (secondsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<std::string> HeadlessChromium::executable() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// Failures leave running_ false instead of throwing; the -1 defaults tell the destructor what a
// half-built object has to release.
HeadlessChromium::HeadlessChromium() {
  const auto program = executable();
  if (!program) {
    lastError_ = "chromium is not installed";
    return;
  }
  std::vector<std::string> args{*program,
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--user-data-dir=" + profile_.file("profile"),
                                "--remote-debugging-pipe"};
  // The sandbox cannot start for root; only then is it turned off.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  // argv only points into args, and everything is laid out before fork, since allocating in the
  // child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string logPath = profile_.file("chromium.log");

  int in[2];   // test -> browser (its fd 3)
  int out[2];  // browser -> test (its fd 4)
  // Close-on-exec keeps these pipe ends out of executed programs; the copies dup2 makes at 3 and 4
  // lose that flag and so survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    const int readEnd = ::fcntl(in[0], F_DUPFD, 10);
    // The ends are first copied to 10 or above, because pipe2 may have handed out 3 or 4 itself: a
    // direct dup2 could then overwrite the other end or, onto the same number, keep the
    // close-on-exec flag.
    const int writeEnd = ::fcntl(out[1], F_DUPFD, 10);
    if (readEnd < 0 || writeEnd < 0 || ::dup2(readEnd, 3) < 0 || ::dup2(writeEnd, 4) < 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (log >= 0) ::close(log);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  // The first command doubles as the start-up check; 30 s leaves room for a slow launch.
  running_ = call("Browser.getVersion", nlohmann::json::object(), "", 30.0).has_value();
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    if (running_) call("Browser.close", nlohmann::json::object(), "", 5.0);
    // A browser that never answered gets no close command, only these five seconds, and is then
    // killed.
    if (!reap(pid_, 5.0)) {
      // The whole process group: the browser's helper processes go with it.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      reap(pid_, 5.0);
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

bool HeadlessChromium::sendMessage(const std::string& text) {
  std::string framed = text;
  framed.push_back('\0');
  std::size_t offset = 0;
  // A pipe may take only part of a long message, so the rest is written from offset on.
  while (offset < framed.size()) {
    const ssize_t written = ::write(toBrowser_, framed.data() + offset, framed.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    offset += static_cast<std::size_t>(written);
  }
  return true;
}

std::optional<nlohmann::json> HeadlessChromium::readMessage(double timeout) {
  const auto deadline = after(timeout);
  for (;;) {
    // One read may bring half a message or several, so pending_ is searched before more is read:
    // with one and a half messages waiting, the first is returned and the half stays for the next
    // call. Text that is not valid JSON is dropped.
    if (const auto end = pending_.find('\0'); end != std::string::npos) {
      auto message = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (!message.is_discarded()) return message;
      continue;
    }
    const double left = secondsLeft(deadline);
    if (left <= 0) return std::nullopt;
    pollfd entry{fromBrowser_, POLLIN, 0};
    // Rounded up by one, as 0.4 ms left would otherwise become a zero timeout and make the loop
    // spin.
    const int ready = ::poll(&entry, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t count = ::read(fromBrowser_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;  // the browser has gone
    pending_.append(chunk, static_cast<std::size_t>(count));
  }
}

std::optional<nlohmann::json> HeadlessChromium::call(const std::string& method, const nlohmann::json& params,
                                                     const std::string& session, double timeout) {
  if (toBrowser_ < 0) return std::nullopt;
  const int id = nextID_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  if (!sendMessage(message.dump())) {
    lastError_ = method + ": the browser pipe is closed";
    return std::nullopt;
  }
  const auto deadline = after(timeout);
  for (;;) {
    // One deadline covers the whole exchange, so a steady stream of events does not restart the
    // timeout.
    auto reply = readMessage(secondsLeft(deadline));
    if (!reply) {
      lastError_ = method + ": no answer";
      return std::nullopt;
    }
    if (!reply->contains("id")) {
      note(*reply);
      continue;
    }
    // This can be the late reply to an earlier command that timed out.
    if ((*reply)["id"] != id) continue;
    if (reply->contains("error")) {
      lastError_ = method + ": " + (*reply)["error"].dump();
      return std::nullopt;
    }
    return reply->value("result", nlohmann::json::object());
  }
}

std::optional<std::string> HeadlessChromium::openPage(const std::string& url) {
  // The tab opens blank and gets its address only after Runtime and Log are enabled, so that
  // messages from the page's first moments are recorded too.
  const auto created = call("Target.createTarget", {{"url", "about:blank"}});
  if (!created || !created->contains("targetId")) return std::nullopt;
  const auto attached = call("Target.attachToTarget", {{"targetId", (*created)["targetId"]}, {"flatten", true}});
  if (!attached || !attached->contains("sessionId")) return std::nullopt;
  const std::string session = (*attached)["sessionId"];
  call("Runtime.enable", nlohmann::json::object(), session);
  call("Log.enable", nlohmann::json::object(), session);
  if (!call("Page.navigate", {{"url", url}}, session)) return std::nullopt;
  return session;
}

std::optional<nlohmann::json> HeadlessChromium::evaluate(const std::string& session, const std::string& expression) {
  const auto result = call("Runtime.evaluate",
                           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
  if (!result || result->contains("exceptionDetails") || !result->contains("result")) return std::nullopt;
  // An undefined result has no value field and comes back as JSON null; an empty optional means
  // that the call failed or the expression threw.
  return (*result)["result"].value("value", nlohmann::json());
}

bool HeadlessChromium::waitFor(const std::string& session, const std::string& expression, double timeout) {
  const auto deadline = after(timeout);
  for (;;) {
    const auto value = evaluate(session, expression);
    // Only a real boolean true ends the wait; 1 or a non-empty string does not. A failed
    // evaluation is tried again until the deadline.
    if (value && value->is_boolean() && value->get<bool>()) return true;
    if (secondsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void HeadlessChromium::note(const nlohmann::json& event) {
  const std::string method = event.value("method", "");
  const auto& params = event.contains("params") ? event["params"] : nlohmann::json::object();
  if (method == "Log.entryAdded" && params.contains("entry")) {
    log_.push_back("log: " + params["entry"].value("text", ""));
  } else if (method == "Runtime.consoleAPICalled") {
    log_.push_back("console: " + params.dump());
  } else if (method == "Runtime.exceptionThrown") {
    log_.push_back("exception: " + params.dump());
  }
  // A call adds at most one line, so dropping the oldest one is enough to keep the newest 50.
  if (log_.size() > 50) log_.erase(log_.begin());
}

std::string HeadlessChromium::diagnostics() const {
  std::string text = "last error: " + lastError_ + "\n";
  for (const auto& line : log_) text += line + "\n";
  return text;
}

}  // namespace mirava::test
