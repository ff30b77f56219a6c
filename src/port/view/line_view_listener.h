#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "port/process/unique_fd.h"
#include "port/serial/serial_device.h"
#include "port/view/view_name.h"

namespace brovik {

// A name taken by another process is tried again this often, until it is free.
inline constexpr std::chrono::milliseconds kLineViewRetry{3000};

// How many connections may wait for the listener, and how many it takes at one wake-up.
inline constexpr int kLineViewBacklog = 8;
inline constexpr int kLineViewAcceptsPerWake = 16;

// The window's view of the line offered on an abstract Unix socket named after the
// device (lineViewName). Any local user can reach such a name, so the listener reads
// nothing, answers only root, the operator (the uid it runs as) and members of the
// device's group, and gives each of them one record without waiting, then closes;
// others are closed unanswered. It never blocks: the socket is non-blocking, and the
// caller calls serve() when the socket is readable, on its own event loop.
class LineViewListener {
 public:
  explicit LineViewListener(uid_t operatorUid);
  ~LineViewListener();
  LineViewListener(const LineViewListener&) = delete;
  LineViewListener& operator=(const LineViewListener&) = delete;

  // Listens on the name of device, or on no name. A name already listened on is kept. A
  // name that cannot be taken (bound by another process, no descriptor left) makes one
  // line of news, once for that name, and is tried again at the next call; when it is
  // taken after all, one more line says so. Binding a name touches no file.
  // True when the listening socket changed (closed, or another one taken).
  bool follow(const std::optional<SerialDevice>& device);

  // The listening socket, or -1.
  int fd() const { return fd_.get(); }

  // Out of descriptors (EMFILE, ENFILE) or another failure of accept: serve() takes no
  // connection until resume(), so that a readable socket does not keep waking the caller.
  bool paused() const { return paused_; }
  void resume() { paused_ = false; }

  // Takes up to kLineViewAcceptsPerWake waiting connections. Each allowed peer gets the
  // text of record() (made once per call, only when needed) sent with MSG_DONTWAIT; a
  // peer that does not read loses what does not fit. Every connection is then closed.
  void serve(const std::function<std::string()>& record);

  // Stops listening.
  void close();

  // The lines of news that follow() made since the last call, oldest first, for the
  // program to say: the listener prints nothing.
  std::vector<std::string> takeNews();

  // Connections answered and refused so far.
  unsigned long answered() const { return answered_; }
  unsigned long refused() const { return refused_; }

 private:
  bool allowed(int connection) const;

  uid_t operatorUid_;
  UniqueFd fd_;
  std::string name_;      // listened on
  std::string reported_;  // the last name whose failure was told
  std::vector<std::string> news_;
  gid_t group_ = 0;
  bool paused_ = false;
  unsigned long answered_ = 0;
  unsigned long refused_ = 0;
};

}  // namespace brovik
