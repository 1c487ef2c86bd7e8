/*
 * Maps the stored language text to an enum value and back, and picks one text of a pair by it.
 * Nothing is cached, so a stored change shows at the next L() call, while strings already returned
 * stay as they are.
 */
#include "model/AppLanguage.h"

#include "platform/defaults/UserDefaults.h"

namespace mirava {

AppLanguage currentAppLanguage() {
  auto stored = UserDefaults::standard().string(appLanguageKey);
  return stored && *stored == toString(AppLanguage::simplifiedChinese) ? AppLanguage::simplifiedChinese
                                                                       : AppLanguage::english;
}

void setCurrentAppLanguage(AppLanguage language) {
  UserDefaults::standard().set(appLanguageKey, std::string(toString(language)));
}

std::string L(std::string_view english, std::string_view chinese) {
  return std::string(currentAppLanguage() == AppLanguage::simplifiedChinese ? chinese : english);
}

}  // namespace mirava
