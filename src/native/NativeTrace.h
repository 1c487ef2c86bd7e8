#pragma once
// Trace lines of the native server: "Mirava native: " and the text, as one
// line. Texts that came from a peer (names, models, ids) may hold control
// characters; they are replaced so one event stays one line. Any thread.
// TraceSummary keeps a flood of connections from writing a line each.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirava {

void nativeTrace(std::string_view text);
// The text with every control character (C0, DEL, and the C1 range in UTF-8) replaced by "?".
std::string traceSafe(std::string_view text);

// Lines about connections that never identified themselves, which a flood
// repeats, written at most once a second per kind: the first after a quiet
// second as it is, later ones counted into one line with the count. Times are
// seconds of uptime. Used on one queue only (the native server's).
class TraceSummary {
 public:
  enum class Kind { refused, evicted, failed, closed };

  void add(Kind kind, double now, std::string_view line);
  // Writes the counts of every kind whose second has passed.
  void flush(double now);

 private:
  struct Pending {
    std::optional<double> lastWritten;
    std::size_t count = 0;
  };
  void writeCount(Kind kind, Pending& pending, std::size_t count, double now);
  std::array<Pending, 4> pending_{};
};

}  // namespace mirava
