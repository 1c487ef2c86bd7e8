#pragma once
// Marketing names of iPad and iPhone hardware model identifiers ("iPad13,4").
// The table is built once on first use and read-only afterwards, so every
// function here may be called from any thread.

#include <string>
#include <string_view>
#include <unordered_map>

namespace mirava {

// Model identifier to marketing name; iPad names are partly Chinese and are
// shown as they stand in a Chinese window.
const std::unordered_map<std::string, std::string>& deviceModels();

// The name to show for a model identifier: the table's name for an exact
// match, else "iPhone" or "iPad" by prefix, else the identifier unchanged.
std::string deviceMarketingName(std::string_view identifier);

// A name of the table as an English window shows it ("iPad Pro 11 英寸 3 代"
// reads "iPad Pro 11-inch (3rd generation)"); other texts come back unchanged.
// The table, stored records and reports keep the table's own names.
std::string englishModelName(std::string_view name);
// The name in the interface language: English, or the table's as it stands.
std::string shownModelName(std::string_view name);

}  // namespace mirava
