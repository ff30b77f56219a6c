/*
 * Identifies a character device from a path or an open descriptor; both ways take the file's
 * status first and share one conversion, which turns down other file types.
 */
#include "port/serial/serial_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <system_error>

namespace brovik {
namespace {

std::optional<SerialDevice> deviceOf(const struct stat& st, std::filesystem::path path) {
  if (!S_ISCHR(st.st_mode)) return std::nullopt;
  return SerialDevice{std::move(path), ::major(st.st_rdev), ::minor(st.st_rdev), st.st_gid};
}

}  // namespace

std::optional<SerialDevice> serialDeviceAt(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::path node = std::filesystem::canonical(path, ec);
  // Links that cannot be resolved leave the path as given; the numbers come from stat, which
  // followed them already.
  return deviceOf(st, ec ? path : node);
}

std::optional<SerialDevice> serialDeviceOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // readlink writes no terminator, so its count sets the length; when it fails, the device is
  // still returned, with an empty path.
  return deviceOf(st, n > 0
                          ? std::filesystem::path(std::string(target, static_cast<std::size_t>(n)))
                          : std::filesystem::path());
}

}  // namespace brovik
