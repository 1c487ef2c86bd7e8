#pragma once
// Marketing names of iPad and iPhone hardware model identifiers ("iPad13,4").
// The table is built once on first use and read-only afterwards, so every
// function here may be called from any thread.

#include <string>
#include <string_view>
#include <unordered_map>

namespace mirava {

// Model identifier to marketing name; iPad names are partly Chinese and are
// shown as they stand.
const std::unordered_map<std::string, std::string>& deviceModels();

// The name to show for a model identifier: the table's name for an exact
// match, else "iPhone" or "iPad" by prefix, else the identifier unchanged.
std::string deviceMarketingName(std::string_view identifier);

}  // namespace mirava
