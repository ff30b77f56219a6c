#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brovik {

// The one owner of a file descriptor: closes it when it goes or is replaced. -1 owns
// nothing. A close interrupted by a signal (EINTR) is not tried again: Linux releases the
// descriptor before it reports EINTR, and a second close could hit a number that another
// thread has opened since. Closing keeps errno as it was, so an owner going out of scope
// does not overwrite the failure that made its function return.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { closeOwned(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it then.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor owned (unless it is fd itself) and owns fd instead.
  void reset(int fd = -1) noexcept {
    if (fd != fd_) closeOwned();
    fd_ = fd;
  }

 private:
  void closeOwned() noexcept {
    if (fd_ < 0) return;
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }

  int fd_;
};

}  // namespace brovik
