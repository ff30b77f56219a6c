#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brovik::testing {

// Catches what this process writes to standard error while it lives, in a memory file.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = ::memfd_create("stderr", MFD_CLOEXEC);
    if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) std::abort();
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far.
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char chunk[512];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file_, chunk, sizeof chunk, at)) > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace brovik::testing
