#pragma once
// Work handed from a server's queue to the main queue, folded by kind: a
// delivery whose fold key matches one still waiting replaces it and takes
// the newest place, so what waits is bounded by the distinct keys however
// fast deliveries come. At most one block of its own waits on the main
// queue; it runs, in order, every delivery waiting when it starts.
// post() may be called from any thread.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace mirava {

class MainDeliveries : public std::enable_shared_from_this<MainDeliveries> {
 public:
  static std::shared_ptr<MainDeliveries> make();

  void post(std::string foldKey, std::function<void()> work);
  // Deliveries waiting (for tests and benchmarks).
  std::size_t waiting() const;

 private:
  MainDeliveries() = default;
  void run();

  struct Entry {
    std::string key;
    std::function<void()> work;
  };
  mutable std::mutex lock_;
  std::list<Entry> waiting_;
  bool scheduled_ = false;
};

}  // namespace mirava
