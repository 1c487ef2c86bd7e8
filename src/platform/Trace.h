#pragma once
// Trace lines on standard output: one line per event, flushed at once, never
// interleaved between threads; any thread. Lines that repeat are folded, so
// that no peer can make the program write more than a few lines a second of
// one kind: of each kind (its first three words) the first few of a second
// are written as they are, then one line says how many more came in that
// second. Tests may capture the lines with setTraceSink.

#include <functional>
#include <string_view>

namespace mirava {

// Lines of one kind written as they are per second; the rest are counted.
inline constexpr int traceLinesPerKind = 10;

void trace(std::string_view line);
// Never folded: for the few events a fault report must have in full (an
// iPad admitted or gone), which no unknown peer can cause.
void traceUnfolded(std::string_view line);
// Writes the counts of kinds whose second has passed; a repeating timer
// calls it so that the last count of a burst is not held back.
void flushTrace();
// Replaces the output (nullptr restores standard output).
void setTraceSink(std::function<void(std::string_view)> sink);
// Seconds of a clock that never goes backwards, for folding; nullptr
// restores the steady clock. For tests.
void setTraceClock(std::function<double()> clock);

}  // namespace mirava
