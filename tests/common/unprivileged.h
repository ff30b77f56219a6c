#pragma once

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace brovik::testing {

// The outcome of a child process.
struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string errorOutput;
};

inline bool runningAsRoot() {
  return ::geteuid() == 0;
}

// Runs body in a child process as an unprivileged user: "nobody" when the tests run as
// root, the current user otherwise. The child's standard error is collected. Exit code
// 125 means the child could not drop its privileges.
inline ChildResult runUnprivileged(const std::function<int()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[1]);
    if (runningAsRoot()) {
      uid_t uid = 65534;
      gid_t gid = 65534;
      if (const passwd* pw = ::getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
      }
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(125);
      }
    }
    ::_exit(body());
  }
  ::close(pipeFds[1]);
  ChildResult result;
  char chunk[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) result.errorOutput.append(chunk, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// While it lives, file permissions bind the calling thread as they bind any user: the
// thread's privilege to pass them (root's CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
// CAP_FOWNER) is set aside, and given back at the end. Other threads keep theirs. For
// what must run in this process, such as the window, where runUnprivileged cannot be used.
class FilePermissionsBind {
 public:
  FilePermissionsBind() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    bound_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FilePermissionsBind() {
    if (bound_) ::syscall(SYS_capset, &header_, saved_);
  }
  FilePermissionsBind(const FilePermissionsBind&) = delete;
  FilePermissionsBind& operator=(const FilePermissionsBind&) = delete;

  // False when the privilege could not be set aside.
  bool bound() const { return bound_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool bound_ = false;
};

}  // namespace brovik::testing
