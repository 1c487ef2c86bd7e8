#pragma once
// Which process made a virtual display, as a mark kept on the X server beside
// the display: the pid, the process's start time (so that a pid used again
// by another process does not count), the boot id (pids of another boot or
// another machine say nothing here) and the PID namespace (pids of a
// sandboxed or containerised copy sharing the X server say nothing here
// either). Plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirava {

struct DisplayOwner {
  std::int64_t pid = 0;
  // Clock ticks after boot at which the process started (/proc/<pid>/stat).
  std::uint64_t startTime = 0;
  std::string bootID;
  // Inode of the writer's /proc/self/ns/pid; 0 in marks written before it
  // was recorded, which are read as of this namespace.
  std::uint64_t pidNamespace = 0;

  // This process.
  static const DisplayOwner& self();
  // "<pid>:<startTime>:<bootID>:<pidNamespace>", or without the last field when it is 0.
  std::string text() const;
  // A mark read from the X server (any client may have written it); empty
  // unless it is exactly a form text() writes.
  static std::optional<DisplayOwner> parse(std::string_view text);
  // False only when the owner surely ended: a process of this boot and PID
  // namespace that no longer runs, or whose pid now belongs to a later process.
  bool mayBeAlive() const;

  bool operator==(const DisplayOwner&) const = default;
};

}  // namespace mirava
