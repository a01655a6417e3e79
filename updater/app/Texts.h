// The updater's fifty numbered texts in simplified Chinese, traditional Chinese and English,
// and the choice of the language at start-up.
#pragma once

#include <string>

namespace rnv {

// general_config id 2 when stored, else the user's UI language; kept in the descriptor.
void ChooseLanguage();
// The language code a UI locale name ("zh_TW.UTF-8", "en_US"...) gives: "cht", "chs", ""
// for other Chinese variants, "en" for any other language.
std::string LanguageOfLocale(const std::string& locale);
// The text of the id in the current language (UTF-8); empty for an unknown id.
std::string GetText(int id);
std::string GetText(int id, const std::string& language);

}  // namespace rnv
