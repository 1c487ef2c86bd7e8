#pragma once
// Trace lines of the native server: "Mirava native: " and the text, as one
// line. Texts that came from a peer (names, models, ids) may hold control
// characters; they are replaced so one event stays one line. Lines that a
// flood repeats are folded by platform/Trace.h. Any thread.

#include <string>
#include <string_view>

namespace mirava {

void nativeTrace(std::string_view text);
// Never folded with lines of its kind (platform/Trace.h): for events of an
// admitted iPad, which a fault report needs and no unknown peer can cause.
void nativeTraceUnfolded(std::string_view text);
// The text with every control character (C0, DEL, and the C1 range in UTF-8) replaced by "?".
std::string traceSafe(std::string_view text);

}  // namespace mirava
