#pragma once

namespace brovik {

// The error of a failed port call. The gateway logic acts on three Windows codes
// (38, 183, 997); they are kinds of their own here, so that no errno that happens to
// share one of their numbers (ENOSYS is 38 on Linux) is taken for them.
struct PortError {
  enum class Kind {
    None,
    HandleEof,      // 38, ERROR_HANDLE_EOF: the line hung up or reached end of file
    AlreadyExists,  // 183, ERROR_ALREADY_EXISTS: never produced by the POSIX port
    IoPending,      // 997, ERROR_IO_PENDING: waited out inside the POSIX port
    Errno,          // any other failure, with its errno
  };
  Kind kind = Kind::None;
  int sysErrno = 0;

  static PortError fromErrno(int e) { return {Kind::Errno, e}; }
  bool operator==(const PortError&) const = default;
};

}  // namespace brovik
