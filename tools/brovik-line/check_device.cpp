/*
 * Tells a device that vanished from a transfer that merely failed. The constructor keeps the
 * device number behind the open descriptor, and each look compares what the names lead to now with
 * it.
 */
#include "check_device.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

// How often and how far apart goneAfterLooks looks.
constexpr int kGoneLooks = 3;
constexpr std::chrono::milliseconds kGoneLookGap{50};

}  // namespace

DeviceNames::DeviceNames(int handle, const fs::path& opened, const std::string& target)
    : opened_(opened), target_(target) {
  struct stat st {};
  // When fstat fails, rdev_ stays empty and nameGone goes by the name's existence alone.
  if (::fstat(handle, &st) == 0) rdev_ = st.st_rdev;
}

bool DeviceNames::gone() const {
  return nameGone(opened_) || (!target_.empty() && nameGone(target_));
}

bool DeviceNames::goneAfterLooks() const {
  for (int look = 0; look < kGoneLooks; ++look) {
    // The first look comes at once, so three looks sleep twice, 100 ms in all.
    if (look > 0) std::this_thread::sleep_for(kGoneLookGap);
    if (gone()) return true;
  }
  return false;
}

bool DeviceNames::nameGone(const fs::path& name) const {
  struct stat st {};
  // Any other error, such as EACCES, does not count as gone.
  if (::stat(name.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR;
  return rdev_ && (!S_ISCHR(st.st_mode) || st.st_rdev != *rdev_);
}

bool goneKindOfFailure(const PortError& error) {
  if (error.kind == PortError::Kind::HandleEof) return true;
  return error.kind == PortError::Kind::Errno &&
         (error.sysErrno == EIO || error.sysErrno == ENODEV || error.sysErrno == ENXIO);
}

}  // namespace brovik::line
