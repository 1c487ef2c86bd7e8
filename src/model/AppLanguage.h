#pragma once
// The interface language, kept only in the standard user defaults under
// "appLanguage", and L(), which picks the English or Chinese text of a pair.
// Both read the defaults afresh on every call and may run on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "model/RawValue.h"

namespace mirava {

enum class AppLanguage { english, simplifiedChinese };

template <>
struct RawNames<AppLanguage> {
  static constexpr std::array<std::pair<AppLanguage, std::string_view>, 2> table{{
      {AppLanguage::english, "en"},
      {AppLanguage::simplifiedChinese, "zh-Hans"},
  }};
};

inline constexpr const char* appLanguageKey = "appLanguage";

// simplifiedChinese exactly when the stored text is "zh-Hans"; otherwise english.
AppLanguage currentAppLanguage();
// Stores the raw text; every text chosen from then on follows it.
void setCurrentAppLanguage(AppLanguage language);

// The Chinese text under simplifiedChinese, else the English one.
std::string L(std::string_view english, std::string_view chinese);

}  // namespace mirava
