#pragma once
// Client of sway's IPC socket. Owns a worker queue ("Mirava.sway") with one
// connection, made again after a fault; each request there is bounded by the
// time-out, so a stalled or absent sway answers with a failure, never
// silence. Every call returns at once; answers run on the queue given at
// construction and never after destruction, which waits only for requests
// already asked (each bounded), so that a release asked last goes out.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/wlroots/SwayIpc.h"

namespace mirava {
class SerialQueue;
}

namespace mirava::wlroots {

// A headless output at `width` x `height` pixels, at (x, y) in sway's layout.
struct OutputRequest {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  // An output of ours left from before to set up instead, where it still exists.
  std::string reuse;
};

// Whether `name` can stand in a command as it is (letters, digits, . _ -):
// a name with anything else is never sent.
bool plainOutputName(const std::string& name);

// "output NAME mode WxH pos X Y scale 1 transform normal": one pixel a point
// and upright, whatever `output *` lines the user's configuration has.
std::string outputSetUp(const std::string& name, int width, int height, int x, int y);

// The commands that move every workspace of `output` that has a container to
// `target`, and the focus with them where it is on an empty one of them.
std::vector<std::string> evacuationCommands(const std::vector<OutputWorkspaces>& tree, const std::string& output,
                                            const std::string& target);

class SwayClient {
 public:
  static constexpr double kDefaultTimeout = 5;  // seconds per request

  SwayClient(std::string socketPath, Queue& deliverOn, double timeoutSeconds = kDefaultTimeout);
  ~SwayClient();
  SwayClient(const SwayClient&) = delete;
  SwayClient& operator=(const SwayClient&) = delete;

  void version(std::function<void(std::optional<SwayVersion>)> done);
  // The outputs once (empty where sway does not answer), told to the owner
  // of the watch, if any, as the watcher tells them.
  void outputs(std::function<void(std::optional<std::vector<SwayOutput>>)> done);
  // `commands` joined by "; " as one message: one result per command.
  void command(std::vector<std::string> commands, std::function<void(std::optional<std::vector<CommandResult>>)> done);
  // Sets the output's mode and place before making it (sway keeps settings by
  // name, so it appears at once as asked), predicting its name as one above
  // the highest HEADLESS-<n>, finds the new one by difference and sets it up
  // again where the guess was wrong. The output's name, or empty.
  void makeOutput(OutputRequest request, std::function<void(std::optional<std::string>)> done);
  // Gives up `output`: its workspaces (with their windows) go to `target`
  // first (where it is given), then `then` is sent, in one message. Done on
  // the worker from its reading of the tree, so that a release asked last
  // goes out whole.
  void release(std::string output, std::string target, std::vector<std::string> then);
  // Reads the outputs every `interval` seconds and tells them whenever they
  // differ from the last reading told, by the watcher or by outputs() (empty
  // once sway stops answering).
  void watch(double interval, std::function<void(std::optional<std::vector<SwayOutput>>)> onOutputs);
  // Slow work (a file) on the worker, in order with the requests.
  void onWorker(std::function<void()> work);

 private:
  struct Link;
  template <class T>
  void deliver(std::function<void(T)> done, T value);

  Queue& deliverOn_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<Cancellable> watch_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace mirava::wlroots
