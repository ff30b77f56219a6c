/*
 * Finds the user's home and configuration folders from the environment, with the password database
 * as the fallback for the home. Neither folder is created or checked for existence.
 */
#include "port/process/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace brovik {
namespace {

std::string nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string passwordHome() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means that the entry's strings did not fit: the buffer doubles, say from 16384 to
  // 32768, and the lookup runs again.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  // pw_dir points into buffer, so it is copied before buffer goes.
  return found->pw_dir;
}

}  // namespace

std::filesystem::path homeDir() {
  std::string home = nonEmptyEnv("HOME");
  if (home.empty()) home = passwordHome();
  return home;
}

std::filesystem::path userConfigDir() {
  const std::string xdg = nonEmptyEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::filesystem::path home = homeDir();
  if (home.empty()) return {};
  return home / ".config";
}

}  // namespace brovik
