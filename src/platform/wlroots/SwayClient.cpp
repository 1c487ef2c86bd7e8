/*
 * Runs blocking socket exchanges with sway on one serial worker and posts the answers to the
 * owner's queue. A public call captures the shared Link in a job; the job sends its requests one
 * after the other, and deliver() hands over the result unless the client has gone. Link keeps the
 * connection, the partly read input and the last outputs told without a lock, because jobs run on
 * the worker one at a time. A fault closes the connection, and the next request connects again.
 */
#include "platform/wlroots/SwayClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "platform/LocalSocket.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava::wlroots {

namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string modeAndPlace(const std::string& name, const OutputRequest& r) {
  return outputSetUp(name, r.width, r.height, r.x, r.y);
}

std::string joined(const std::vector<std::string>& commands) {
  std::string line;
  for (const auto& one : commands) line += (line.empty() ? "" : "; ") + one;
  return line;
}

// The count must match too: a reply with fewer results than commands sent does not show that all
// of them ran.
bool allSucceeded(const std::optional<std::vector<CommandResult>>& results, std::size_t count) {
  if (!results || results->size() != count) return false;
  for (const auto& result : *results)
    if (!result.success) return false;
  return true;
}

}  // namespace

// Names are put into command lines unquoted, where a space, a semicolon or a bracket would change
// what the command means.
bool plainOutputName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::string outputSetUp(const std::string& name, int width, int height, int x, int y) {
  return "output " + name + " mode " + std::to_string(width) + "x" + std::to_string(height) + " pos " +
         std::to_string(x) + " " + std::to_string(y) + " scale 1 transform normal";
}

// With a workspace holding container 12 and an empty focused one on A, and target B, this gives
// "[con_id=12] move workspace to output B" and then "focus output B". The empty workspace gets no
// move, since it has no container to name it by.
std::vector<std::string> evacuationCommands(const std::vector<OutputWorkspaces>& tree, const std::string& output,
                                            const std::string& target) {
  std::vector<std::string> commands;
  if (!plainOutputName(output) || !plainOutputName(target) || output == target) return commands;
  bool focusHere = false;
  for (const auto& described : tree) {
    if (described.output != output) continue;
    for (const auto& workspace : described.workspaces) {
      // A container names its workspace without its name (any text) in the command.
      if (workspace.container > 0)
        commands.push_back("[con_id=" + std::to_string(workspace.container) + "] move workspace to output " + target);
      focusHere = focusHere || workspace.focused;
    }
  }
  if (focusHere) commands.push_back("focus output " + target);
  return commands;
}

// The connection, touched only on the worker queue.
struct SwayClient::Link {
  std::string path;
  double timeout = 0;
  int fd = -1;
  IpcReader reader;
  // The outputs last told, by outputs() or by the watcher: what the watcher
  // compares its readings with, so that a reading told in between (a failure
  // while sway stalled, say) is followed by the next one that differs from it.
  std::optional<std::vector<SwayOutput>> told;
  // Tells "nothing told yet" from "a failure was told"; `told` is empty in both cases.
  bool toldOnce = false;

  ~Link() { drop(); }

  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // The reader goes with the socket: half a reply left from the old connection would be put
    // before the first reply of the new one and break its framing.
    reader = IpcReader();
  }

  // `deadline` is in seconds on the steady clock, as steadyNow() gives them, and is turned back
  // into a time point here. An open connection is used again.
  bool connect(double deadline) {
    if (fd >= 0) return true;
    // A sway busy with other clients (or stopped) leaves its queue full for a while.
    const auto at = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(deadline));
    fd = connectLocalSocket(path, std::chrono::steady_clock::time_point(at));
    return fd >= 0;
  }

  // Waits for `events` until `deadline`; false on time-out or fault.
  bool await(short events, double deadline) {
    for (;;) {
      const double left = deadline - steadyNow();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      // Rounded up: with 0.0004 s left the cast gives 0, and the added 1 makes poll wait instead
      // of returning at once.
      const int got = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
      // The time left is worked out again each turn, so signals do not lengthen the wait.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      // A hang-up counts as ready, so that the caller's next recv or send meets the end of the
      // connection itself, after reading what is still queued.
      if (p.revents & (events | POLLHUP | POLLERR)) return (p.revents & events) != 0 || (p.revents & POLLHUP);
    }
  }

  std::optional<std::string> request(IpcType type, std::string_view payload) {
    // One deadline covers connecting, sending and receiving together, not each step apart.
    const double deadline = steadyNow() + timeout;
    if (!connect(deadline)) return std::nullopt;
    const std::string message = ipcMessage(type, payload);
    std::size_t sent = 0;
    while (sent < message.size()) {
      // MSG_NOSIGNAL makes a closed peer an error return here; without it SIGPIPE could end the
      // process.
      const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!await(POLLOUT, deadline)) return fail();
      } else {
        return fail();
      }
    }
    for (;;) {
      // Every turn: a peer that keeps sending other replies holds the request no longer.
      if (steadyNow() >= deadline) return fail();
      // Messages already buffered are taken before reading more, as one recv may bring several.
      if (auto reply = reader.next()) {
        // Replies carry the request's type; anything else is not an answer to it.
        if (reply->type == static_cast<std::uint32_t>(type)) return std::move(reply->payload);
        continue;
      }
      if (reader.failed()) return fail();
      char buffer[16384];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        reader.feed(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!await(POLLIN, deadline)) return fail();
      } else {
        // Reached on an error, and on 0, which means the peer closed before a whole answer came.
        return fail();
      }
    }
  }

  // Replies are matched by type alone, so a request that gave up must also drop its connection;
  // otherwise its late reply could pass for the answer to a later request of the same type.
  std::optional<std::string> fail() {
    drop();
    return std::nullopt;
  }

  std::optional<std::vector<SwayOutput>> outputs() {
    auto reply = request(IpcType::getOutputs, "");
    return reply ? parseOutputs(*reply) : std::nullopt;
  }

  std::optional<std::vector<OutputWorkspaces>> workspaces() {
    auto reply = request(IpcType::getTree, "");
    return reply ? parseWorkspaces(*reply) : std::nullopt;
  }

  std::optional<std::vector<CommandResult>> command(const std::string& line) {
    auto reply = request(IpcType::command, line);
    return reply ? parseCommandResults(*reply) : std::nullopt;
  }

  // With HEADLESS-1 and HEADLESS-3 present, HEADLESS-4 is predicted and set up, then created. If
  // the new output turns out to be HEADLESS-5, the same settings are sent again under that name.
  // It all runs within one worker job, so no other request of this client comes between the two
  // readings.
  std::optional<std::string> makeOutput(const OutputRequest& r) {
    auto before = outputs();
    if (!before) return std::nullopt;
    std::set<std::string> known;
    int highest = 0;
    for (const auto& output : *before) {
      known.insert(output.name);
      if (auto n = headlessNumber(output.name)) highest = std::max(highest, *n);
    }
    // When the old output has gone or refuses its settings, control falls through to making a new
    // one.
    if (!r.reuse.empty() && known.count(r.reuse) && plainOutputName(r.reuse)) {
      if (allSucceeded(command(modeAndPlace(r.reuse, r)), 1)) return r.reuse;
    }
    const std::string predicted = "HEADLESS-" + std::to_string(highest + 1);
    if (!allSucceeded(command(modeAndPlace(predicted, r)), 1)) return std::nullopt;
    if (!allSucceeded(command("create_output"), 1)) return std::nullopt;
    auto after = outputs();
    if (!after) return std::nullopt;
    for (const auto& output : *after) {
      // An output that appeared meanwhile but is not headless, such as a monitor just plugged in,
      // is passed over.
      if (known.count(output.name) || !headlessNumber(output.name)) continue;
      if (output.name != predicted && (!plainOutputName(output.name) ||
                                       !allSucceeded(command(modeAndPlace(output.name, r)), 1)))
        return std::nullopt;
      return output.name;
    }
    return std::nullopt;
  }
};

SwayClient::SwayClient(std::string socketPath, Queue& deliverOn, double timeoutSeconds)
    : deliverOn_(deliverOn), link_(std::make_shared<Link>()), queue_(std::make_unique<SerialQueue>("Mirava.sway")) {
  link_->path = std::move(socketPath);
  link_->timeout = timeoutSeconds;
}

// Queued jobs use `this`, so the queue is drained while the members still exist. Clearing the flag
// first keeps the answers those jobs post from being called, and cancelling the watch comes before
// the wait.
SwayClient::~SwayClient() {
  *alive_ = false;
  if (watch_) watch_->cancel();
  // What was asked goes out: each request is bounded by the time-out.
  queue_->sync([] {});
  queue_.reset();
}

// Called on the worker. The posted closure holds only a weak token, not `this`: an expired token
// means the client is gone, a false one that its destruction has begun.
template <class T>
void SwayClient::deliver(std::function<void(T)> done, T value) {
  std::weak_ptr<bool> alive = alive_;
  deliverOn_.async([alive, done = std::move(done), value = std::move(value)]() mutable {
    auto token = alive.lock();
    if (token && *token) done(std::move(value));
  });
}

void SwayClient::version(std::function<void(std::optional<SwayVersion>)> done) {
  queue_->async([this, link = link_, done = std::move(done)]() mutable {
    auto reply = link->request(IpcType::getVersion, "");
    deliver<std::optional<SwayVersion>>(std::move(done), reply ? parseVersion(*reply) : std::nullopt);
  });
}

void SwayClient::outputs(std::function<void(std::optional<std::vector<SwayOutput>>)> done) {
  queue_->async([this, link = link_, done = std::move(done)]() mutable {
    auto now = link->outputs();
    // Recorded before it is delivered, so that the watcher does not tell the same reading again.
    link->told = now;
    link->toldOnce = true;
    deliver<std::optional<std::vector<SwayOutput>>>(std::move(done), std::move(now));
  });
}

void SwayClient::command(std::vector<std::string> commands,
                         std::function<void(std::optional<std::vector<CommandResult>>)> done) {
  const std::string line = joined(commands);
  queue_->async([this, link = link_, line, done = std::move(done)]() mutable {
    auto results = link->command(line);
    // Without a callback the command is still sent and its reply awaited; only the delivery is
    // left out.
    if (done) deliver<std::optional<std::vector<CommandResult>>>(std::move(done), std::move(results));
  });
}

void SwayClient::makeOutput(OutputRequest request, std::function<void(std::optional<std::string>)> done) {
  queue_->async([this, link = link_, request, done = std::move(done)]() mutable {
    deliver<std::optional<std::string>>(std::move(done), link->makeOutput(request));
  });
}

void SwayClient::release(std::string output, std::string target, std::vector<std::string> then) {
  queue_->async([link = link_, output, target, then]() mutable {
    std::vector<std::string> commands;
    // When the tree cannot be read no workspace is moved, but the commands in `then` are still
    // sent.
    if (!target.empty())
      if (auto tree = link->workspaces()) commands = evacuationCommands(*tree, output, target);
    commands.insert(commands.end(), then.begin(), then.end());
    if (!commands.empty()) link->command(joined(commands));
  });
}

void SwayClient::watch(double interval, std::function<void(std::optional<std::vector<SwayOutput>>)> onOutputs) {
  if (watch_) watch_->cancel();
  auto read = [this, link = link_, onOutputs] {
    auto now = link->outputs();
    // The very first reading is told even when it is a failure. After that, readings A, A,
    // failure, failure, A give three calls: A, the failure, A. The record outlives a replaced
    // watch, so a new callback hears nothing until a reading differs.
    if (link->toldOnce && now == link->told) return;
    link->toldOnce = true;
    link->told = now;
    deliver<std::optional<std::vector<SwayOutput>>>(onOutputs, std::move(now));
  };
  // One reading is queued at once, besides those of the timer.
  queue_->async(read);
  watch_ = queue_->every(interval, read);
}

// Work given here holds back the requests behind it, and the destructor waits for it as well.
void SwayClient::onWorker(std::function<void()> work) { queue_->async(std::move(work)); }

}  // namespace mirava::wlroots
