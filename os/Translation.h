// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's texts are written in Chinese, and Chinese is what a Chinese
// locale and the C/POSIX locale get. Any other language gets the English
// catalog: a gettext message catalog (orvkest.mo) installed with the
// program, looked up by the Chinese text itself. A text the catalog lacks,
// or a missing catalog, leaves the Chinese text.

#include <string>
#include <unordered_map>

// Marks a text for the catalog where it is defined; Tr() translates it
// where it is shown.
#define N_(text) text

namespace os {

enum class TextLanguage { Chinese, English };

// The language of messages for these environment values (null or empty when
// unset): the first set of LC_ALL, LC_MESSAGES and LANG names the locale;
// the C and POSIX locales (also C.UTF-8) and no locale at all mean Chinese,
// and LANGUAGE is not read then, as gettext does. Otherwise the first entry
// of LANGUAGE, else the locale: zh... is Chinese, anything else English.
TextLanguage LanguageFor(const char* lcAll, const char* lcMessages, const char* lang, const char* language);

// LanguageFor() of this process's environment.
TextLanguage UserLanguage();

// A gettext message catalog (GNU .mo, either byte order) in memory.
class TextCatalog {
public:
    // Reads the catalog at `path`; 0 when it cannot be read or is not a
    // well-formed catalog (then the catalog stays empty).
    int Load(const std::string& path);
    // The translation of `text`, or null when the catalog has none.
    const char* Find(const char* text) const;
    size_t Size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, std::string> entries_;
};

// The English catalog's file, found in this order: $ORVKEST_LOCALEDIR,
// share/locale beside the program's own folder (../share/locale, which is
// the installed place and also the build tree's), the installed locale
// folder. Empty when none exists.
std::string EnglishCatalogPath();

// The text in the user's language. The catalog is read once, on first use,
// and only when the language is English.
const char* Tr(const char* text);
std::string Tr(const std::string& text);

} // namespace os
