// Who may sit on the name of a window's view of the line, and what brovik-line check makes
// of each, run as a process as root, as the operator (who runs the window) and as a plain
// member of the device's group. The peers are view_peer, copied under the brovik
// program's name beside brovik-line for a window and under other names for the rest, run
// as users of the test's own numbering. Needs root (users, a device's owner, ns_last_pid).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_home.h"
#include "common/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr gid_t kLineGroup = 64800;  // the device's group, as dialout

struct User {
  const char* name;
  uid_t uid;
  std::vector<gid_t> groups;
};
const User kRoot{"root", 0, {}};
const User kOperator{"the operator", 64801, {kLineGroup}};
const User kMember{"a group member", 64802, {kLineGroup}};
const User kOther{"another group member", 64803, {kLineGroup}};
const User kStranger{"a user outside the group", 64804, {}};
const std::string kOperatorUid = std::to_string(kOperator.uid);

// Waits this long for what must come soon; wide, for busy machines and sanitizer builds.
constexpr int kPatienceMs = 20'000;

// A process started as a user, its standard output and error on pipes.
class Process {
 public:
  Process(const User& user, const std::vector<std::string>& argv, const fs::path& home,
          const std::function<void()>& beforeFork = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (beforeFork) beforeFork();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      const int devNull = ::open("/dev/null", O_RDONLY);
      ::dup2(devNull, 0);
      if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
          ::setresgid(user.uid, user.uid, user.uid) != 0 ||
          ::setresuid(user.uid, user.uid, user.uid) != 0) {
        ::_exit(125);
      }
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    kill();
    ::close(out_);
    ::close(err_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The pid in the first "ready PID" line, or 0 when it does not come in time.
  pid_t ready() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char c;
      if (::read(out_, &c, 1) != 1) return 0;
      line += c;
    }
    return line.starts_with("ready ") ? static_cast<pid_t>(std::stol(line.substr(6))) : 0;
  }

  // Its whole output and exit code, once it ends.
  int finish(std::string& out) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits for its end alone: a child of its may hold its output open.
  void wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Ends it, and waits for it when it is this process's child.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

struct Expect {
  int exitCode;
  std::vector<std::string> says;  // in the output, each
};

// What the check says of the port, polled by itself (no gateway on the line): the process
// on the view's name is named.
Expect pollsItselfNaming(const std::string& who) {
  return {2, {"DEZ CRITICAL - 0/2 answered", "is taken by pid", who}};
}
Expect heldBy(const std::string& holder) {
  return {3, {"DEZ UNKNOWN - ", "is held by another program: " + holder + " (pid"}};
}
Expect windowOk(const std::string& basis) {
  return {0, {"DEZ OK - polled by the brovik window (pid", "verified by its " + basis}};
}
const Expect kIdle{3, {"DEZ UNKNOWN - ", "has it selected and is not polling"}};

struct Peer {
  User user;
  std::string program;  // in the test's folder
  std::vector<std::string> args;
};

struct Scenario {
  const char* name;
  std::vector<Peer> peers;
  std::vector<std::string> checkArgs;
  Expect root, theOperator, member;
  bool upgrade = false;   // the program's file replaced after the peers started
  bool reusePid = false;  // the first peer hands its listener over and ends; the second
                          // gets its pid
};

class ViewPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brovik::testing::runningAsRoot()) GTEST_SKIP() << "needs root: users and ns_last_pid";
    dir_ = home_.root();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(BROVIK_LINE_PATH, dir_ / "brovik-line");
    for (const char* name : {"brovik", "squatter", "forger", "minicom"})
      fs::copy_file(VIEW_PEER_PATH, dir_ / name);
    char name[128];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    device_ = name;
    // As a serial port: the operator's, the group's, no one else's.
    ASSERT_EQ(::chown(name, kOperator.uid, kLineGroup), 0);
    ASSERT_EQ(::chmod(name, 0660), 0);
    ::close(slave_);  // the test holds the line's far end only
    slave_ = -1;
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
  }

  std::vector<std::string> peerArgv(const Peer& p) const {
    std::vector<std::string> argv{(dir_ / p.program).string(), device_};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    return argv;
  }

  // The check as a user: its exit code, and its output.
  int check(const User& reader, const std::vector<std::string>& extra, std::string& out) {
    std::vector<std::string> argv{
        (dir_ / "brovik-line").string(), "check", "--device", device_, "--polls", "2", "-t", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process run(reader, argv, dir_);
    return run.finish(out);
  }

  brovik::testing::TempHome home_;
  fs::path dir_;
  std::string device_;
  int master_ = -1;
  int slave_ = -1;
};

// Writes pid - 1 as the last pid given out, so that the next fork gets pid.
void nextPidIs(pid_t pid) {
  std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1);
}

TEST_F(ViewPeers, EachReaderGetsTheStateItsTrustAllows) {
  const Peer squatter{kStranger, "squatter", {}};
  const Peer terminal{kOperator, "minicom", {"--hold", "--mode", "none"}};
  const Peer idle{kOperator, "brovik", {"--mode", "idle"}};
  const Peer forger{kOther, "forger", {"--hold", "--comm", "brovik"}};
  const Peer window{kOperator, "brovik", {"--hold"}};
  const Peer othersWindow{kOther, "brovik", {"--hold"}};
  const std::string named = "--window-user=" + kOperatorUid;
  const std::vector<Scenario> scenarios = {
      {"a squatter on a free port",
       {squatter},
       {},
       pollsItselfNaming("(squatter) of the user uid 64804"),
       pollsItselfNaming("(squatter) of the user uid 64804"),
       pollsItselfNaming("(squatter) of the user uid 64804")},
      {"a squatter on a held port",
       {terminal, squatter},
       {},
       heldBy("minicom"),
       heldBy("minicom"),
       heldBy("minicom")},
      {"an idle window",
       {idle},
       {},
       kIdle,
       kIdle,
       pollsItselfNaming("its program is hidden from this user")},
      {"an idle window, the operator named", {idle}, {named}, kIdle, kIdle, kIdle},
      {"a renamed holder that is not brovik",
       {forger},
       {},
       heldBy("brovik"),
       windowOk("process name and port lock"),
       windowOk("process name and port lock")},
      {"a renamed holder, the operator named",
       {forger},
       {named},
       heldBy("brovik"),
       heldBy("brovik"),
       heldBy("brovik")},
      {"an upgraded program file",
       {window},
       {},
       windowOk("program file replaced by an upgrade"),
       windowOk("program file replaced by an upgrade"),
       windowOk("process name and port lock"),
       true},
      {"another user's window",
       {othersWindow},
       {},
       windowOk("program file"),
       windowOk("process name and port lock"),
       windowOk("process name and port lock")},
      {"another user's window, the operator named",
       {othersWindow},
       {named},
       heldBy("brovik"),
       heldBy("brovik"),
       heldBy("brovik")},
      {"the operator's window, the operator named",
       {window},
       {named},
       windowOk("program file"),
       windowOk("program file"),
       windowOk("process name and port lock")},
      {"a listener whose pid was reused by a window",
       {{kStranger, "squatter", {"--hand-over"}},
        {kOperator, "brovik", {"--hold", "--mode", "none"}}},
       {},
       heldBy("brovik"),
       heldBy("brovik"),
       heldBy("brovik"),
       false,
       true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::unique_ptr<Process>> peers;
    std::vector<pid_t> servers;  // every pid that serves, to be ended
    if (s.reusePid) {
      // The listener hands its socket to a child and ends; its pid is then given to a
      // window that holds the port. Other processes of the machine may take the pid
      // first: then all over again.
      bool reused = false;
      for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
        auto listener = std::make_unique<Process>(s.peers[0].user, peerArgv(s.peers[0]), dir_);
        const pid_t server = listener->ready();
        ASSERT_GT(server, 0);
        const pid_t gone = listener->pid();
        listener->wait();
        auto window = std::make_unique<Process>(s.peers[1].user, peerArgv(s.peers[1]), dir_,
                                                [&] { nextPidIs(gone); });
        ASSERT_GT(window->ready(), 0);
        reused = window->pid() == gone;
        if (reused) {
          servers.push_back(server);
          peers.push_back(std::move(window));
        } else {
          ::kill(server, SIGKILL);
        }
      }
      ASSERT_TRUE(reused) << "no pid could be given again";
    } else {
      for (const Peer& p : s.peers) {
        peers.push_back(std::make_unique<Process>(p.user, peerArgv(p), dir_));
        ASSERT_GT(peers.back()->ready(), 0) << p.program;
      }
    }
    if (s.upgrade) {
      // As a package upgrade writes the program: a new file under the old name.
      fs::remove(dir_ / "brovik");
      fs::copy_file(VIEW_PEER_PATH, dir_ / "brovik");
    }
    for (const auto& [reader, expect] :
         {std::pair{kRoot, s.root}, std::pair{kOperator, s.theOperator},
          std::pair{kMember, s.member}}) {
      SCOPED_TRACE(reader.name);
      std::string out;
      EXPECT_EQ(check(reader, s.checkArgs, out), expect.exitCode) << out;
      for (const std::string& text : expect.says) EXPECT_THAT(out, HasSubstr(text));
    }
    for (const pid_t pid : servers) ::kill(pid, SIGKILL);
    peers.clear();
    // A holder killed keeps its exclusive flag on a pseudo-terminal whose far end is open.
    const int slave = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ::ioctl(slave, TIOCNXCL);
    ::close(slave);
  }
}

}  // namespace
