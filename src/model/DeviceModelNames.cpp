/*
 * Maps hardware identifiers to marketing names and rewords those names for an English window. The
 * rows are kept by name for easy editing and flattened on first use into a hash map keyed by
 * identifier. Lookup returns the table's own text, which for many iPads holds Chinese size and
 * generation words; shownModelName passes such a text through englishModelName and lets L()
 * choose. The English form is worked out word by word, so a new row needs no separate translation
 * as long as it follows the same word pattern.
 */
#include "model/DeviceModelNames.h"

#include <algorithm>
#include <array>
#include <vector>

#include "model/AppLanguage.h"

namespace mirava {

namespace {

// One name with up to four identifiers. A model with more needs a larger array or a second row of
// the same name.
struct ModelRow {
  const char* name;
  std::array<std::string_view, 4> identifiers;  // unused slots stay empty
};

// One row per marketing name, in release order within each family.
const ModelRow kModelRows[] = {
    {"iPhone 5s", {"iPhone6,1", "iPhone6,2"}},
    {"iPhone 6", {"iPhone7,2"}},
    {"iPhone 6 Plus", {"iPhone7,1"}},
    {"iPhone 6s", {"iPhone8,1"}},
    {"iPhone 6s Plus", {"iPhone8,2"}},
    {"iPhone SE (1st gen)", {"iPhone8,4"}},
    {"iPhone 7", {"iPhone9,1", "iPhone9,3"}},
    {"iPhone 7 Plus", {"iPhone9,2", "iPhone9,4"}},
    {"iPhone 8", {"iPhone10,1", "iPhone10,4"}},
    {"iPhone 8 Plus", {"iPhone10,2", "iPhone10,5"}},
    {"iPhone X", {"iPhone10,3", "iPhone10,6"}},
    {"iPhone XS", {"iPhone11,2"}},
    {"iPhone XS Max", {"iPhone11,4", "iPhone11,6"}},
    {"iPhone XR", {"iPhone11,8"}},
    {"iPhone 11", {"iPhone12,1"}},
    {"iPhone 11 Pro", {"iPhone12,3"}},
    {"iPhone 11 Pro Max", {"iPhone12,5"}},
    {"iPhone SE (2nd gen)", {"iPhone12,8"}},
    {"iPhone 12 mini", {"iPhone13,1"}},
    {"iPhone 12", {"iPhone13,2"}},
    {"iPhone 12 Pro", {"iPhone13,3"}},
    {"iPhone 12 Pro Max", {"iPhone13,4"}},
    {"iPhone 13 mini", {"iPhone14,4"}},
    {"iPhone 13", {"iPhone14,5"}},
    {"iPhone 13 Pro", {"iPhone14,2"}},
    {"iPhone 13 Pro Max", {"iPhone14,3"}},
    {"iPhone SE (3rd gen)", {"iPhone14,6"}},
    {"iPhone 14", {"iPhone14,7"}},
    {"iPhone 14 Plus", {"iPhone14,8"}},
    {"iPhone 14 Pro", {"iPhone15,2"}},
    {"iPhone 14 Pro Max", {"iPhone15,3"}},
    {"iPhone 15", {"iPhone15,4"}},
    {"iPhone 15 Plus", {"iPhone15,5"}},
    {"iPhone 15 Pro", {"iPhone16,1"}},
    {"iPhone 15 Pro Max", {"iPhone16,2"}},
    {"iPhone 16", {"iPhone17,3"}},
    {"iPhone 16 Plus", {"iPhone17,4"}},
    {"iPhone 16 Pro", {"iPhone17,1"}},
    {"iPhone 16 Pro Max", {"iPhone17,2"}},
    {"iPhone 16e", {"iPhone17,5"}},
    {"iPhone 17", {"iPhone18,3"}},
    {"iPhone 17 Pro", {"iPhone18,1"}},
    {"iPhone 17 Pro Max", {"iPhone18,2"}},
    {"iPhone Air", {"iPhone18,4"}},
    {"iPhone 17e", {"iPhone18,5"}},
    {"iPhone 18 Pro", {"iPhone19,2"}},
    {"iPhone 18 Pro Max", {"iPhone19,3", "iPhone19,7"}},
    {"iPhone Duo", {"iPhone19,4"}},
    {"iPad 2", {"iPad2,1", "iPad2,2", "iPad2,3", "iPad2,4"}},
    {"iPad mini", {"iPad2,5", "iPad2,6", "iPad2,7"}},
    {"iPad 3 代", {"iPad3,1", "iPad3,2", "iPad3,3"}},
    {"iPad 4 代", {"iPad3,4", "iPad3,5", "iPad3,6"}},
    {"iPad Air", {"iPad4,1", "iPad4,2", "iPad4,3"}},
    {"iPad mini 2", {"iPad4,4", "iPad4,5", "iPad4,6"}},
    {"iPad mini 3", {"iPad4,7", "iPad4,8", "iPad4,9"}},
    {"iPad mini 4", {"iPad5,1", "iPad5,2"}},
    {"iPad Air 2", {"iPad5,3", "iPad5,4"}},
    {"iPad Pro 9.7 英寸", {"iPad6,3", "iPad6,4"}},
    {"iPad Pro 12.9 英寸", {"iPad6,7", "iPad6,8"}},
    {"iPad 5 代", {"iPad6,11", "iPad6,12"}},
    {"iPad Pro 12.9 英寸 2 代", {"iPad7,1", "iPad7,2"}},
    {"iPad Pro 10.5 英寸", {"iPad7,3", "iPad7,4"}},
    {"iPad 6 代", {"iPad7,5", "iPad7,6"}},
    {"iPad 7 代", {"iPad7,11", "iPad7,12"}},
    {"iPad Pro 11 英寸", {"iPad8,1", "iPad8,2", "iPad8,3", "iPad8,4"}},
    {"iPad Pro 12.9 英寸 3 代", {"iPad8,5", "iPad8,6", "iPad8,7", "iPad8,8"}},
    {"iPad Pro 11 英寸 2 代", {"iPad8,9", "iPad8,10"}},
    {"iPad Pro 12.9 英寸 4 代", {"iPad8,11", "iPad8,12"}},
    {"iPad mini 5", {"iPad11,1", "iPad11,2"}},
    {"iPad Air 3", {"iPad11,3", "iPad11,4"}},
    {"iPad 8 代", {"iPad11,6", "iPad11,7"}},
    {"iPad 9 代", {"iPad12,1", "iPad12,2"}},
    {"iPad Air 4", {"iPad13,1", "iPad13,2"}},
    {"iPad Pro 11 英寸 3 代", {"iPad13,4", "iPad13,5", "iPad13,6", "iPad13,7"}},
    {"iPad Pro 12.9 英寸 5 代", {"iPad13,8", "iPad13,9", "iPad13,10", "iPad13,11"}},
    {"iPad Air 5", {"iPad13,16", "iPad13,17"}},
    {"iPad 10 代", {"iPad13,18", "iPad13,19"}},
    {"iPad mini 6", {"iPad14,1", "iPad14,2"}},
    {"iPad Pro 11 英寸 4 代", {"iPad14,3", "iPad14,4"}},
    {"iPad Pro 12.9 英寸 6 代", {"iPad14,5", "iPad14,6"}},
    {"iPad Air 11 英寸 M2", {"iPad14,8", "iPad14,9"}},
    {"iPad Air 13 英寸 M2", {"iPad14,10", "iPad14,11"}},
    {"iPad Pro 11 英寸 M4", {"iPad16,3", "iPad16,4"}},
    {"iPad Pro 13 英寸 M4", {"iPad16,5", "iPad16,6"}},
    {"iPad mini A17 Pro", {"iPad16,1", "iPad16,2"}},
    {"iPad Air 11 英寸 M3", {"iPad15,3", "iPad15,4"}},
    {"iPad Air 13 英寸 M3", {"iPad15,5", "iPad15,6"}},
    {"iPad A16", {"iPad15,7", "iPad15,8"}},
    {"iPad Pro 11 英寸 M5", {"iPad17,1", "iPad17,2"}},
    {"iPad Pro 13 英寸 M5", {"iPad17,3", "iPad17,4"}},
};

}  // namespace

const std::unordered_map<std::string, std::string>& deviceModels() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // and the finished map is never changed.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> map;
    for (const auto& row : kModelRows) {
      for (std::string_view identifier : row.identifiers) {
        // Empty slots are skipped, or the empty identifier would match some model. emplace keeps
        // the first name if an identifier is listed twice.
        if (!identifier.empty()) map.emplace(identifier, row.name);
      }
    }
    return map;
  }();
  return table;
}

namespace {

// "1st", "2nd", "3rd", "4th" ... "11th", "12th", "13th", "21st". Only the last
// two digits decide, so a number of any length (a device's own text) is safe.
std::string ordinal(const std::string& number) {
  // Keeping two characters is enough because the suffix depends on nothing earlier: "111" is
  // judged as 11 and gets "th", "121" as 21 and gets "st". Characters other than digits, such as
  // the point isNumber allows, are passed over.
  int n = 0;
  for (char c : number.substr(number.size() > 2 ? number.size() - 2 : 0)) {
    if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
  }
  const char* suffix = "th";
  // 11, 12 and 13 keep "th" although they end in 1, 2 and 3.
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return number + suffix;
}

// Accepts sizes with a fraction such as "12.9". It only checks the characters and never converts
// them, so length does not matter.
bool isNumber(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// "M2", "M4": the chip that tells one size's models apart.
bool isChip(const std::string& word) { return word.size() >= 2 && word[0] == 'M' && isNumber(word.substr(1)); }

}  // namespace

// Splits the name at ASCII spaces, then walks the words and looks ahead for the two Chinese unit
// words. A number before one of them is rewritten together with it; other words are copied, joined
// by single spaces. "iPad Pro 12.9 英寸 3 代" becomes "iPad Pro 12.9-inch" plus the held-back "(3rd
// generation)".
std::string englishModelName(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : name) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string english;
  std::string qualifier;  // "(3rd generation)" or "(M2)", after the size
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool nextIs = i + 1 < words.size();
    if (isNumber(words[i]) && nextIs && words[i + 1] == "英寸") {
      english += (english.empty() ? "" : " ") + words[i] + "-inch";
      ++i;
      // A chip counts only directly after a size: "iPad Air 13 英寸 M2" gives "iPad Air 13-inch
      // (M2)". In "iPad mini A17 Pro" there is no size and the words stay as they are.
      if (i + 1 < words.size() && isChip(words[i + 1])) qualifier = "(" + words[++i] + ")";
    } else if (isNumber(words[i]) && nextIs && words[i + 1] == "代") {
      // The number is taken only with its unit word, so "iPad 4 代" becomes "iPad (4th generation)"
      // while the 2 of "iPad mini 2" is copied. The assignment replaces an earlier chip qualifier,
      // as only one is kept.
      qualifier = "(" + ordinal(words[i]) + " generation)";
      ++i;
    } else {
      english += (english.empty() ? "" : " ") + words[i];
    }
  }
  // The qualifier is added last, so it ends the name wherever it stood among the words.
  if (!qualifier.empty()) english += (english.empty() ? "" : " ") + qualifier;
  return english;
}

std::string shownModelName(std::string_view name) {
  return L(englishModelName(name), std::string(name));
}

std::string deviceMarketingName(std::string_view identifier) {
  const auto& table = deviceModels();
  // The exact match comes first; the prefixes serve only identifiers the table lacks, so
  // "iPhone99,1" reads "iPhone". The match is case-sensitive.
  if (auto it = table.find(std::string(identifier)); it != table.end()) return it->second;
  if (identifier.starts_with("iPhone")) return "iPhone";
  if (identifier.starts_with("iPad")) return "iPad";
  return std::string(identifier);
}

}  // namespace mirava
