/*
 * Builds diagnostic lines from a process-wide program name and writes each with one fwrite() and a
 * flush.
 */
#include "port/process/diagnostics.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "port/process/language.h"

namespace brovik {
namespace {

std::string& nameOfProgram() {
  // Built on first use, so it is ready even for a diagnostic printed before main.
  static std::string name = "brovik";
  return name;
}

}  // namespace

std::string userName() {
  // getpwuid() gives null for a uid without a password entry.
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return fill(_("uid {1}"), {std::to_string(::geteuid())});
}

void setProgramName(std::string_view name) {
  nameOfProgram() = name;
}

const std::string& programName() {
  return nameOfProgram();
}

void writeLine(std::FILE* to, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void diagnose(std::string_view text, std::FILE* to) {
  writeLine(to, programName() + ": " + std::string(text));
}

std::string errnoText(int e) {
  char buffer[256];
  // The GNU form returns a pointer that need not be buffer, so the result is used.
  return ::strerror_r(e, buffer, sizeof buffer);
}

}  // namespace brovik
