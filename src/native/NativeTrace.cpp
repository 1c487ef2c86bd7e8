#include "native/NativeTrace.h"

#include <cstdio>

#include "platform/Trace.h"

namespace mirava {

std::string traceSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // U+0080...U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void nativeTrace(std::string_view text) { trace("Mirava native: " + traceSafe(text)); }

namespace {

constexpr double summaryInterval = 1.0;

const char* summaryText(TraceSummary::Kind kind) {
  switch (kind) {
    case TraceSummary::Kind::refused:
      return "refused new connections";
    case TraceSummary::Kind::evicted:
      return "evicted connections that never identified themselves";
    case TraceSummary::Kind::failed:
      return "failed connections that never identified themselves";
    case TraceSummary::Kind::closed:
      return "closed connections that never identified themselves";
  }
  return "connections";
}

}  // namespace

void TraceSummary::add(Kind kind, double now, std::string_view line) {
  auto& pending = pending_[static_cast<std::size_t>(kind)];
  if (pending.lastWritten && now - *pending.lastWritten < summaryInterval) {
    ++pending.count;
    return;
  }
  if (pending.count == 0) {
    nativeTrace(line);
    pending.lastWritten = now;
    return;
  }
  writeCount(kind, pending, pending.count + 1, now);
}

void TraceSummary::flush(double now) {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    auto& pending = pending_[i];
    if (pending.count > 0 && now - pending.lastWritten.value_or(now) >= summaryInterval) {
      writeCount(static_cast<Kind>(i), pending, pending.count, now);
    }
  }
}

void TraceSummary::writeCount(Kind kind, Pending& pending, std::size_t count, double now) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", now - pending.lastWritten.value_or(now));
  nativeTrace(std::string(summaryText(kind)) + ": " + std::to_string(count) + " in the last " + seconds + " s");
  pending.count = 0;
  pending.lastWritten = now;
}

}  // namespace mirava
