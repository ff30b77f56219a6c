/*
 * Binds gettext to a catalog folder found from the program's own path, looks texts up there and
 * fills the numbered places of translated patterns. Until setUpLanguage() has run, lookups give
 * the English source text.
 */
#include "port/process/language.h"

#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#ifndef BROVIK_LOCALE_DIR
#error "BROVIK_LOCALE_DIR names the installed locale folder"
#endif

namespace brovik {

std::string localeDirFor(const std::string& exe) {
  namespace fs = std::filesystem;
  if (!exe.empty()) {
    // /opt/x/bin/brovik leads to /opt/x/share/locale.
    const fs::path beside = fs::path(exe).parent_path().parent_path() / "share" / "locale";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside.string();
  }
  return BROVIK_LOCALE_DIR;
}

void setUpLanguage() {
  ::setlocale(LC_MESSAGES, "");
  ::setlocale(LC_CTYPE, "");
  std::error_code ec;
  // On failure the empty path makes localeDirFor() choose the installed folder.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ::bindtextdomain(kTextDomain, localeDirFor(ec ? std::string() : exe.string()).c_str());
  ::textdomain(kTextDomain);
}

const char* translate(const char* text) {
  // Without a translation dgettext() returns text itself.
  return ::dgettext(kTextDomain, text);
}

const char* translatePlural(const char* one, const char* many, unsigned long n) {
  return ::dngettext(kTextDomain, one, many, n);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Tested before the numbered places, so "{{1}" comes out as "{1}" and is not filled.
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      text += '{';
      ++i;
      continue;
    }
    if (c == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      const std::size_t n = static_cast<std::size_t>(pattern[i + 1] - '1');
      // A number beyond the arguments, such as {3} with two given, is dropped from the text.
      if (n < args.size()) text += *(args.begin() + n);
      i += 2;
      continue;
    }
    text += c;
  }
  return text;
}

}  // namespace brovik
