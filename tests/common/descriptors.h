#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace brovik::testing {

// The descriptors of this process, each with what it leads to. The listing's own
// descriptor is among them every time, so two listings compare equal when nothing was
// opened or closed in between.
inline std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[512] = {};
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    out[std::atoi(entry.path().filename().c_str())] =
        n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }
  return out;
}

// The descriptors in after that are not in before, or lead elsewhere, one a line.
inline std::string descriptorChanges(const std::map<int, std::string>& before,
                                     const std::map<int, std::string>& after) {
  std::string text;
  for (const auto& [fd, target] : after) {
    const auto old = before.find(fd);
    if (old == before.end())
      text += "opened " + std::to_string(fd) + " -> " + target + "\n";
    else if (old->second != target)
      text += "reused " + std::to_string(fd) + " -> " + target + "\n";
  }
  for (const auto& [fd, target] : before) {
    if (!after.contains(fd)) text += "closed " + std::to_string(fd) + " -> " + target + "\n";
  }
  return text;
}

// While it lives, this process can open no descriptor above those open when it was made
// (the soft RLIMIT_NOFILE lowered to the lowest free number): every open fails with
// EMFILE. The limit is given back when it ends, or earlier by restore().
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int probe = ::dup(0);
    if (probe < 0) return;
    ::close(probe);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorsExhausted() { restore(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // Whether the limit was lowered.
  bool active() const { return active_; }
  // Gives the limit back: true when it is back.
  bool restore() {
    if (!active_) return true;
    active_ = ::setrlimit(RLIMIT_NOFILE, &saved_) != 0;
    return !active_;
  }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace brovik::testing
