#pragma once

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace brovik::testing {

// A temporary home for one test: HOME and XDG_CONFIG_HOME (and the cache and runtime
// folders, which Qt and fontconfig use) point into a fresh folder for the fixture's
// lifetime, then the old values come back and the folder is removed.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brovik-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      const std::filesystem::path dir = root_ / kFolders[i];
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);  // as XDG asks
      if (const char* v = std::getenv(kVariables[i])) saved_[i] = v;
      ::setenv(kVariables[i], dir.c_str(), 1);
    }
  }
  ~TempHome() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (saved_[i])
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVariables[i]);
    }
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const { return root_ / kFolders[0]; }
  std::filesystem::path configHome() const { return root_ / kFolders[1]; }
  std::filesystem::path logPath() const { return home() / "Бровик Р-130.txt"; }
  std::filesystem::path portMap() const { return configHome() / "brovik" / "ports"; }

 private:
  static constexpr std::array<const char*, 4> kVariables = {"HOME", "XDG_CONFIG_HOME",
                                                            "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
  static constexpr std::array<const char*, 4> kFolders = {"home", "config", "cache", "runtime"};

  std::filesystem::path root_;
  std::array<std::optional<std::string>, 4> saved_;
};

}  // namespace brovik::testing
