#pragma once
// Trace lines on standard output: one line per event, flushed at once, never
// interleaved between threads. Tests may capture them with setTraceSink.

#include <functional>
#include <string_view>

namespace mirava {

void trace(std::string_view line);
// Replaces the output (nullptr restores standard output).
void setTraceSink(std::function<void(std::string_view)> sink);

}  // namespace mirava
