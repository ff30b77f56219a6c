#pragma once

// The language of the messages meant for a person: GNU gettext, in one text domain.
//
// Every text that a person reads (help, usage errors, diagnostics, the check's texts)
// goes through _() or P_(); what programs read (status words, perfdata, JSON keys and
// values, option names, port names, device paths, the log and its records) does not.
// English is the text of the source: it stays in the C locale and in every locale
// without a catalog.

#include <initializer_list>
#include <string>
#include <string_view>

namespace brovik {

// The text domain of every program of the project.
inline constexpr const char* kTextDomain = "brovik";

// Takes the language of messages (LC_MESSAGES) and their character set (LC_CTYPE) from
// the environment, and nothing else: numbers and times keep the C locale's form, as the
// perfdata, the JSON and the log need them. Binds the text domain to the catalogs
// beside the program (<program's folder>/../share/locale, which is the build tree's and
// that of an installation under any prefix), or else to the installed locale folder.
// Each program calls it once, first thing in main.
void setUpLanguage();

// The folder the text domain is bound to by setUpLanguage(), for a program at exe.
std::string localeDirFor(const std::string& exe);

// text in the language of the messages.
const char* translate(const char* text);

// The form of one or many for n, in the language of the messages (which may have more
// than two forms: Russian has three).
const char* translatePlural(const char* one, const char* many, unsigned long n);

// pattern with {1} to {9} replaced by the arguments, the first, the second and so on; a
// translation may put them in another order. "{{" is a brace.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace brovik

// A text to translate, and one only marked for the catalog (translated where it is used).
#define _(text) ::brovik::translate(text)
#define N_(text) text
// A text whose form a number decides.
#define P_(one, many, n) ::brovik::translatePlural(one, many, static_cast<unsigned long>(n))
