#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_home.h"
#include "common/unprivileged.h"

namespace brovik::testing {

// A pseudo-terminal pair. The test plays the gateway on the master side; the slave is
// the device the port layer opens by name. The pair keeps a slave descriptor of its own
// (opened before the layer's, so the layer's exclusivity does not keep it out) to read
// back settings and queue lengths.
class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    name_ = name;
  }
  ~PtyPair() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slaveName() const { return name_; }

  // Hangs up the line as the far end sees it.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Sends bytes from the gateway's side.
  void send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  void send(const std::string& text) const {
    send(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // Receives up to count bytes on the gateway's side, waiting at most timeout in all.
  std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds timeout) const {
    std::vector<std::uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[4096];
      const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  // Bytes that have reached the slave's input queue and are not read yet.
  int pendingAtSlave() const {
    int n = 0;
    if (::ioctl(slave_, FIONREAD, &n) != 0) return -1;
    return n;
  }

  // Waits until the slave's input queue holds at least count bytes (delivery through a
  // pty is asynchronous). False when that does not happen within a second.
  bool waitPendingAtSlave(int count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (pendingAtSlave() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // Waits until a reader has taken every byte from the slave's input queue, looking
  // without pause, so that a gateway's next step timed from there starts at once. False
  // when the queue is not empty within timeout.
  bool waitTakenAtSlave(std::chrono::milliseconds timeout = std::chrono::seconds(1)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pendingAtSlave() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// Makes "portName" in the device map of home lead to target.
inline void mapPort(const TempHome& home, const std::string& portName,
                    const std::filesystem::path& target) {
  std::filesystem::create_directories(home.portMap());
  std::filesystem::create_symlink(target, home.portMap() / portName);
}

// Lets another user reach the device map below home.
inline void openHomeToOthers(const TempHome& home) {
  namespace fs = std::filesystem;
  const auto perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
  for (fs::path p = home.portMap(); p != home.root().parent_path(); p = p.parent_path()) {
    fs::permissions(p, perms);
  }
}

// The number of lines in a text.
inline std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace brovik::testing
