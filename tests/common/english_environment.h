#pragma once

// The environment for a program whose output a test reads: the test's own, with the
// messages in English (LC_ALL=C, and LANGUAGE unset, which the C library honours in
// C.UTF-8 and would let pick a catalog), so that the texts compared are the source's
// whatever the locale of the machine that runs the tests.

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brovik::test {

// from (the test's environment by default) without LC_ALL, LANGUAGE and LANG, and
// with LC_ALL=C; extra entries ("NAME=value") are added last and win.
inline std::vector<std::string> englishEnvironment(const std::vector<std::string>& extra = {},
                                                   char** from = environ) {
  std::vector<std::string> env;
  const auto overridden = [&extra](std::string_view entry) {
    for (const std::string& e : extra) {
      const std::string_view name = std::string_view(e).substr(0, e.find('=') + 1);
      if (entry.starts_with(name)) return true;
    }
    return false;
  };
  for (char** e = from; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=") ||
        entry.starts_with("LANG=") || overridden(entry)) {
      continue;
    }
    env.emplace_back(entry);
  }
  if (!overridden("LC_ALL=")) env.emplace_back("LC_ALL=C");
  for (const std::string& e : extra) env.push_back(e);
  return env;
}

// The entries as the environment vector that exec and posix_spawn take; valid while
// entries lives.
inline std::vector<char*> environmentVector(std::vector<std::string>& entries) {
  std::vector<char*> vector;
  for (std::string& e : entries) vector.push_back(e.data());
  vector.push_back(nullptr);
  return vector;
}

}  // namespace brovik::test
