/*
 * Exercises both ends of the line view socket on real abstract sockets, with a pseudo-terminal as
 * the serial device. The listener tests bind a name derived from the device number, connect
 * readers to it, and check who is answered, how many per wake-up, and what happens when
 * descriptors or the name are not to be had. The client tests reverse the roles: a forked child
 * listens, in some cases holding the port as well, while fetchLineView in the test judges the
 * answer. The shared fixture works out the device, its name and the expected record before each
 * test, so both sides agree on them. Threads and children are used only where reader and listener
 * must run at the same time.
 */
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/abstract_socket.h"
#include "common/child_process.h"
#include "common/descriptors.h"
#include "common/pty_pair.h"
#include "common/stderr_capture.h"
#include "common/unprivileged.h"
#include "common/view_name_texts.h"
#include "link/state/line_view.h"
#include "port/serial/posix_port.h"
#include "port/serial/serial_device.h"
#include "port/view/line_view_client.h"
#include "port/view/line_view_listener.h"
#include "port/view/view_name.h"

namespace brovik {

// Views by their text in test output.
inline void PrintTo(const LineView& view, std::ostream* os) {
  *os << "\n" << serialiseLineView(view);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connectToAbstract;
using testing::HelperProcess;
using testing::PtyPair;
using testing::ReadyPipe;
using testing::StderrCapture;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// Waits for what must happen; wide, for busy machines and sanitizer builds.
constexpr auto kPatience = 10s;

// closed tells a refusal from silence: empty bytes with closed set mean that the other end hung up
// without answering, and empty bytes without it mean that the time ran out or the read failed.
struct Received {
  std::string bytes;
  bool closed = false;  // the other end closed (end of file or reset)
};

// Reads until the other end closes, or until the time is up.
Received readAll(int fd, std::chrono::milliseconds timeout) {
  Received r;
  // The end is fixed once, so repeated wake-ups do not lengthen the wait. It is looked at only
  // when a read finds nothing, so bytes already queued are still collected after it has passed.
  const auto end = Clock::now() + timeout;
  for (;;) {
    char chunk[2048];
    // The time limit relies on a non-blocking descriptor: on a blocking one the wait would happen
    // in read and the poll below would not be reached.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      r.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // A Unix stream socket closed with unread input reports a reset to its peer instead of a plain
    // end of file. Readers that sent bytes the listener never read see this, so both count as
    // closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      r.closed = true;
      return r;
    }
    // EAGAIN and EINTR lead to the wait below; another error ends the read with closed still
    // false. The result of the poll is not needed, since the next read finds out what happened.
    if (errno != EAGAIN && errno != EINTR) return r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// A view whose device fields match the given device, as the client refuses one that names another.
// The other values are fixed so that the client tests can compare the whole view after it went
// through text and back.
LineView viewOf(const SerialDevice& device) {
  LineView v;
  v.mode = ViewMode::Polling;
  v.port = 2;
  v.device = device.path.string();
  v.deviceMajor = device.major;
  v.deviceMinor = device.minor;
  // Two polls are listed as answered, in step with the sent and answered counts of 2 on the next
  // line.
  v.lastPolls.assign(2, {PollOutcome::Answered, 0x0005, 20.0});
  v.sent = v.answered = 2;
  v.linkUp = true;
  v.controllers = {1, 3};
  v.statusWord = 5;
  v.tickMonoMs = 100;
  v.nowMonoMs = 200;
  return v;
}

// The listener served on a thread of its own while the test acts as its readers.
class Serving {
 public:
  // The thread keeps its own copy of the record but only a reference to the listener, which must
  // therefore outlive this object. It is started in the constructor's body, when stop_ is already
  // initialised.
  Serving(LineViewListener& listener, std::string record) : listener_(listener) {
    thread_ = std::thread([this, record] {
      while (!stop_) {
        // The 20 ms limit lets the loop look at stop_ again when no reader comes; with an endless
        // wait the join in the destructor could hang.
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) listener_.serve([&] { return record; });
      }
    });
  }
  // Once the join is done no other thread touches the listener, so the test may read its counters
  // without a lock.
  ~Serving() {
    stop_ = true;
    thread_.join();
  }

 private:
  LineViewListener& listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs body in a child process as uid with primary group gid and these supplementary
// groups; its exit code, or 125 when it could not take that identity.
int runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
          const std::function<int()>& body) {
  // Only the calling thread goes on in the child, so a Serving thread keeps answering from the
  // parent. The child leaves through _exit, which skips the test program's exit handlers and does
  // not flush its copied output buffers a second time.
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // The order matters: the user id goes last, because giving up root also gives up the right to
    // set the groups.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches no expected result and so fails the test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a reader in a child process got: 10 a record, 11 closed unanswered, 12 nothing
// within the time, 13 no connection.
int readerResult(const std::string& name, const std::string& record) {
  const int fd = connectToAbstract(name);
  if (fd < 0) return 13;
  const Received r = readAll(fd, 5000ms);
  ::close(fd);
  // The close is part of a proper answer, so even a complete record gives 12 if the connection
  // stays open until the time is up.
  if (!r.closed) return 12;
  if (r.bytes.empty()) return 11;
  // 14 stands for a connection that was closed after bytes other than the expected record.
  return r.bytes == record ? 10 : 14;
}

class LineViewListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<SerialDevice> d = serialDeviceAt(pty_.slaveName());
    ASSERT_TRUE(d);
    device_ = *d;
    name_ = lineViewName(device_.major, device_.minor);
    record_ = serialiseLineView(viewOf(device_));
  }

  // Holds the pseudo-terminal open for the whole test, so that the device number behind name_
  // stays in use by this device.
  PtyPair pty_;
  SerialDevice device_;
  std::string name_;
  std::string record_;
};

TEST_F(LineViewListenerTest, NamedAfterTheDeviceNumber) {
  EXPECT_EQ(lineViewName(188, 0), "brovik/line/188:0");
  // The text form puts an @ in front, the usual way to write an abstract socket name, whose real
  // first byte is zero.
  EXPECT_EQ(lineViewNameText(4, 65), "@brovik/line/4:65");
  // Every path to the device gives the same name; a link to it is followed.
  const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                     ("brovik-line-view-link-" + std::to_string(::getpid()));
  std::filesystem::create_symlink(pty_.slaveName(), link);
  const auto viaLink = serialDeviceAt(link);
  // Removed before the assertions, so that a failing one does not leave the link behind. The
  // process id in its name keeps parallel runs apart.
  std::filesystem::remove(link);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->major, device_.major);
  EXPECT_EQ(viaLink->minor, device_.minor);
  EXPECT_EQ(viaLink->path, std::filesystem::path(pty_.slaveName()));
  const auto viaDescriptor = serialDeviceOf(pty_.slave());
  ASSERT_TRUE(viaDescriptor);
  EXPECT_EQ(*viaDescriptor, device_);
  // Not a character device: no name.
  EXPECT_FALSE(serialDeviceAt("/"));
  // A missing path and an empty one give no device either, just like the directory above.
  EXPECT_FALSE(serialDeviceAt("/no/such/device"));
  EXPECT_FALSE(serialDeviceAt(""));
}

TEST_F(LineViewListenerTest, AnswersTheOperatorWithOneRecordAndCloses) {
  LineViewListener listener(::getuid());
  EXPECT_TRUE(listener.follow(device_));
  ASSERT_GE(listener.fd(), 0);
  // Non-blocking, so that accepting with nobody waiting returns instead of hanging the window.
  // Close-on-exec, because an abstract name stays taken as long as any process has its socket
  // open, including a program started from this one.
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC, 0);

  // The connection completes in the listen queue before anything accepts it, so the test can be
  // reader and listener in turn on one thread.
  const int reader = connectToAbstract(name_);
  ASSERT_GE(reader, 0);
  int records = 0;
  listener.serve([&] {
    ++records;
    return record_;
  });
  const Received r = readAll(reader, 2000ms);
  ::close(reader);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, record_);
  EXPECT_EQ(records, 1);
  EXPECT_EQ(listener.answered(), 1U);
  // Nothing waiting: serve returns at once and makes no record.
  listener.serve([&] {
    ++records;
    return record_;
  });
  EXPECT_EQ(records, 1);
  EXPECT_FALSE(listener.paused());
}

struct Peer {
  const char* name;
  bool operatorIsNobody;  // the listener runs for uid 65534 instead of the test's uid
  uid_t uid;
  // In the table, 1 means the device's group, which is known only once the pseudo-terminal exists;
  // the test puts the real number in its place.
  gid_t gid;
  int supplementary;  // -1 none, 0 the device's group, 1 some other group
  int expected;       // readerResult
};

class LineViewPeers : public LineViewListenerTest, public ::testing::WithParamInterface<Peer> {};

// Root, the operator and members of the device's group get the record; anybody else is
// closed unanswered.
TEST_P(LineViewPeers, AnswersOnlyRootTheOperatorAndTheDevicesGroup) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "taking other users' identities needs root";
  const Peer& p = GetParam();
  // The cases that expect a refusal run with group 65534. If the device belonged to that group,
  // they would be members and would rightly be answered.
  ASSERT_NE(device_.group, kNogroup);
  LineViewListener listener(p.operatorIsNobody ? kNobody : ::getuid());
  listener.follow(device_);
  ASSERT_GE(listener.fd(), 0);
  std::vector<gid_t> groups;
  if (p.supplementary == 0) groups = {device_.group};
  if (p.supplementary == 1) groups = {kNogroup};
  const gid_t gid = p.gid == 1 ? device_.group : p.gid;
  int result = 0;
  {
    // runAs returns only when the reader has finished, and the scope then joins the serving
    // thread, so the counters below are final.
    Serving serving(listener, record_);
    result = runAs(p.uid, gid, groups, [&] { return readerResult(name_, record_); });
  }
  EXPECT_EQ(result, p.expected);
  // The single connection must be counted exactly once, whether it was answered or refused.
  EXPECT_EQ(listener.answered() + listener.refused(), 1U);
}

// AnotherUser and TheOperator have the same uid and gid and differ only in whom the listener
// serves: 11 in the first case, 10 in the second. The Root case also makes uid 65534 the operator,
// so that root is let in for being root and not for being the operator.
INSTANTIATE_TEST_SUITE_P(
    Peers, LineViewPeers,
    ::testing::Values(Peer{"AnotherUser", false, kNobody, kNogroup, -1, 11},
                      Peer{"AnotherUserInOtherGroups", false, kNobody, kNogroup, 1, 11},
                      Peer{"MemberOfTheDevicesGroup", false, kNobody, kNogroup, 0, 10},
                      Peer{"PrimaryGroupIsTheDevices", false, kNobody, 1, -1, 10},
                      Peer{"TheOperator", true, kNobody, kNogroup, -1, 10},
                      Peer{"Root", true, 0, 0, -1, 10}),
    [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

// A reader that connects, writes and never reads costs the listener nothing: it is
// answered without waiting and closed, and can still read its record later.
TEST_F(LineViewListenerTest, AStallingReaderCostsNothing) {
  LineViewListener listener(::getuid());
  listener.follow(device_);
  std::vector<int> readers;
  // Fills the queue before the listener takes anybody. The single serve call below must then
  // answer them all, which works only while kLineViewBacklog is not above kLineViewAcceptsPerWake.
  for (int i = 0; i < kLineViewBacklog; ++i) {
    const int fd = connectToAbstract(name_);
    ASSERT_GE(fd, 0) << i;
    const std::string junk(64 * 1024, 'x');  // never read by the listener
    // MSG_DONTWAIT keeps the test from blocking once the socket buffer is full. How much was sent
    // does not matter, only that unread input is waiting.
    [[maybe_unused]] const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT);
    readers.push_back(fd);
  }
  const auto before = Clock::now();
  listener.serve([&] { return record_; });
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(listener.answered(), static_cast<unsigned long>(kLineViewBacklog));
  // The listener closed these connections long before they are read here. The record must still
  // arrive whole, although the unread junk can turn the end of file into a reset.
  for (const int fd : readers) {
    const Received r = readAll(fd, 2000ms);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, record_);
    ::close(fd);
  }
}

// Readers keep coming faster than they are answered: one wake-up takes at most 16.
TEST_F(LineViewListenerTest, AFloodIsTakenSixteenAtAWakeUp) {
  LineViewListener listener(::getuid());
  listener.follow(device_);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::thread flood([&] {
    while (!stop) {
      // Each of these readers hangs up at once, so the listener may be answering a connection
      // whose other end is already gone.
      const int fd = connectToAbstract(name_);
      if (fd >= 0) {
        ++connected;
        ::close(fd);
      } else {
        std::this_thread::yield();
      }
    }
  });
  const auto end = Clock::now() + kPatience;
  // The loop ends after 40 connections or when patience runs out; the check after the join tells
  // the two apart.
  while (connected < 40 && Clock::now() < end) {
    const unsigned long before = listener.answered();
    listener.serve([&] { return record_; });
    // The counter is compared around a single serve call, so the limit is checked per wake-up and
    // not over the whole flood. A failure here must not leave the test, because destroying a
    // thread that is not joined ends the program.
    EXPECT_LE(listener.answered() - before, static_cast<unsigned long>(kLineViewAcceptsPerWake));
  }
  stop = true;
  flood.join();
  EXPECT_GE(connected, 40);
  EXPECT_FALSE(listener.paused());
}

// Out of descriptors: the listener stops taking connections until told to resume, and
// never spins on the waiting one meanwhile.
TEST_F(LineViewListenerTest, OutOfDescriptorsItPausesUntilResumed) {
  LineViewListener listener(::getuid());
  listener.follow(device_);
  // Connected before the descriptors run out, because the reader's own socket needs one too.
  const int reader = connectToAbstract(name_);
  ASSERT_GE(reader, 0);
  testing::DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.active());
  int made = 0;
  listener.serve([&] {
    ++made;
    return record_;
  });
  // Kept in a variable and checked after the restore, when the test has descriptors to work with
  // again. The second serve call shows that a paused listener does not even make a record.
  const bool paused = listener.paused();
  listener.serve([&] {
    ++made;
    return record_;
  });
  ASSERT_TRUE(exhausted.restore());
  EXPECT_TRUE(paused);
  EXPECT_EQ(made, 0);
  // The reader was neither answered nor refused: it stays in the queue, and the serve call after
  // resume gives it its record.
  EXPECT_EQ(listener.answered() + listener.refused(), 0U);

  listener.resume();
  listener.serve([&] { return record_; });
  EXPECT_FALSE(listener.paused());
  const Received r = readAll(reader, 2000ms);
  ::close(reader);
  EXPECT_EQ(r.bytes, record_);
}

// A name that another process holds: one line of news, nothing else; taken when it comes
// free, with one more line. The listener prints none of it.
TEST_F(LineViewListenerTest, ANameItCannotBindMakesOneLineOfNewsAndOneWhenTaken) {
  // An abstract name can be bound by only one socket at a time, even within one process, so a
  // second listener is enough to hold it.
  LineViewListener squatter(::getuid());
  squatter.follow(device_);
  ASSERT_GE(squatter.fd(), 0);
  LineViewListener listener(::getuid());
  std::string printed;
  {
    StderrCapture standardError;
    // Five failed tries must give a single line of news. Each returns false because the listener
    // has no socket before or after.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(listener.follow(device_));
    printed = standardError.text();
  }
  EXPECT_EQ(listener.fd(), -1);
  EXPECT_EQ(listener.takeNews(), std::vector<std::string>{testing::viewNameTakenText("@" + name_)});
  EXPECT_EQ(printed, "");
  squatter.close();
  {
    StderrCapture standardError;
    EXPECT_TRUE(listener.follow(device_));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(listener.follow(device_));
    printed = standardError.text();
  }
  EXPECT_GE(listener.fd(), 0);
  // Only the new line is here, which shows that the earlier takeNews emptied the list.
  EXPECT_EQ(listener.takeNews(), std::vector<std::string>{testing::viewNameFreeText("@" + name_)});
  EXPECT_EQ(printed, "");
  // Given up and taken again without a failure between: nothing to say.
  listener.close();
  {
    StderrCapture standardError;
    // News of taking the name is due only after a failure was reported. The last one was settled
    // by the success above, so this success is silent.
    EXPECT_TRUE(listener.follow(device_));
    printed = standardError.text();
  }
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(listener.takeNews().empty());
}

// The name follows the device: the old name is given up, and no device means no name.
TEST_F(LineViewListenerTest, FollowsTheDevice) {
  PtyPair other;
  const auto second = serialDeviceAt(other.slaveName());
  ASSERT_TRUE(second);
  LineViewListener listener(::getuid());
  // The result says whether the listening socket changed: true for a new name or for giving one
  // up, false when the same name is kept.
  EXPECT_TRUE(listener.follow(device_));
  EXPECT_FALSE(listener.follow(device_));  // the same name is kept
  EXPECT_TRUE(listener.follow(*second));
  EXPECT_EQ(connectToAbstract(name_), -1);
  // errno is still that of the failed connect and must be checked before another call can change
  // it. A refused connection is how an abstract name that nobody listens on shows itself.
  EXPECT_EQ(errno, ECONNREFUSED);
  const int reader = connectToAbstract(lineViewName(second->major, second->minor));
  EXPECT_GE(reader, 0);
  if (reader >= 0) ::close(reader);
  EXPECT_TRUE(listener.follow(std::nullopt));
  EXPECT_EQ(listener.fd(), -1);
}

// ---- The reader's side -------------------------------------------------------------

// A window stand-in in a child process: holds the device as the port layer does (when
// asked to) and answers on its name until the test ends it.
class ViewServer {
 public:
  // Record serves as the real listener does. Nothing closes without a byte, Garbage sends text
  // that is no record, and Oversized sends more than the limit. Stall never accepts: the
  // connection completes in the queue but no bytes come.
  enum class Answer { Record, Nothing, Garbage, Oversized, Stall };
  ViewServer(const std::string& device, bool holdPort, uid_t operatorUid, std::string record,
             Answer answer = Answer::Record)
      : child_([&](const ReadyPipe& ready) {
          PosixPortLayer port;
          OpenFailure failure;
          // A child that cannot open the port or bind the name returns without reporting ready, so
          // the test stops at its ready check instead of judging a window that is not there.
          if (holdPort && port.openDevice(device, "COM2", failure) < 0) return;
          LineViewListener listener(operatorUid);
          listener.follow(serialDeviceAt(device));
          if (listener.fd() < 0) return;
          // Told only once the name is listening, so that the client cannot connect too early and
          // find no window.
          ready.tell(true);
          for (;;) {
            if (answer == Answer::Stall) {
              ::pause();
              continue;
            }
            pollfd p{listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, -1) <= 0) continue;
            if (answer == Answer::Record) {
              listener.serve([&] { return record; });
              continue;
            }
            const int c = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The oversized answer adds kLineViewMaxBytes characters to a whole record, so it
            // exceeds the limit by the record's length whatever the limit is.
            const std::string text = answer == Answer::Garbage ? std::string("hello\n")
                                     : answer == Answer::Oversized
                                         ? record + std::string(kLineViewMaxBytes, '#')
                                         : std::string();
            // Without MSG_NOSIGNAL a client that has already hung up would end this child with
            // SIGPIPE.
            [[maybe_unused]] const ssize_t n = ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
            ::close(c);
          }
        }) {}

  bool ready() const { return child_.ready(); }
  pid_t pid() const { return child_.pid(); }

 private:
  HelperProcess child_;
};

class LineViewClientTest : public LineViewListenerTest {
 protected:
  // This test program: the stand-in window is a fork of it.
  const std::filesystem::path self_ =
      programBeside(std::filesystem::read_symlink("/proc/self/exe").filename().string());
};

TEST_F(LineViewClientTest, ReadsAndVerifiesTheViewOfTheWindowThatHoldsThePort) {
  ViewServer server(pty_.slaveName(), true, ::getuid(), record_);
  ASSERT_TRUE(server.ready());
  const FetchedLineView got = fetchLineView(pty_.slaveName(), 5000ms, self_);
  ASSERT_EQ(got.outcome, FetchedLineView::Outcome::Answered) << got.detail;
  // Comparing the whole view shows that reading the record undoes serialiseLineView without loss.
  EXPECT_EQ(got.view, viewOf(device_));
  EXPECT_EQ(got.name, "@" + name_);
  // The listener is created after the fork, so the process behind the name is the child and not
  // this test.
  EXPECT_EQ(got.pid, server.pid());
  EXPECT_EQ(got.uid, ::getuid());
  EXPECT_TRUE(got.holdsLock);
  EXPECT_EQ(got.basis, ProgramBasis::File);
  EXPECT_TRUE(got.verified());
}

// Takes away one condition at a time. With /bin/sh as the expected program the lock is held but
// the outcome is NotProgram; with the right program and no lock the view is Answered yet still not
// verified.
TEST_F(LineViewClientTest, AViewFromAnotherProgramOrWithoutTheLockIsNotVerified) {
  {
    ViewServer server(pty_.slaveName(), true, ::getuid(), record_);
    ASSERT_TRUE(server.ready());
    const FetchedLineView got = fetchLineView(pty_.slaveName(), 5000ms, "/bin/sh");
    EXPECT_EQ(got.outcome, FetchedLineView::Outcome::NotProgram) << got.detail;
    EXPECT_EQ(got.pid, server.pid());
    EXPECT_TRUE(got.holdsLock);
    EXPECT_EQ(got.basis, ProgramBasis::None);
    EXPECT_FALSE(got.verified());
  }
  // The first window ended with the scope above; both use the same name, so they could not listen
  // at once.
  ViewServer server(pty_.slaveName(), false, ::getuid(), record_);
  ASSERT_TRUE(server.ready());
  const FetchedLineView got = fetchLineView(pty_.slaveName(), 5000ms, self_);
  ASSERT_EQ(got.outcome, FetchedLineView::Outcome::Answered) << got.detail;
  EXPECT_FALSE(got.holdsLock);
  EXPECT_EQ(got.basis, ProgramBasis::File);
  EXPECT_FALSE(got.verified());
}

// Another user may not see the window's executable: the process name stands for it.
TEST_F(LineViewClientTest, AnotherUserSeesTheProgramByItsName) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "needs a window of another user";
  // The window serves uid 65534 as its operator, so that the unprivileged reader gets an answer.
  ViewServer server(pty_.slaveName(), true, kNobody, record_);
  ASSERT_TRUE(server.ready());
  // The checks run in another process, so they report through the exit code: 20 to 24 tell which
  // one failed, and 0 means that all held.
  const testing::ChildResult child = testing::runUnprivileged([&] {
    const FetchedLineView got = fetchLineView(pty_.slaveName(), 5000ms, self_);
    if (got.outcome != FetchedLineView::Outcome::Answered) return 20;
    if (!got.holdsLock) return 21;
    if (got.basis != ProgramBasis::NameAndLock) return 22;
    // With the executable hidden only the name is left to compare, and it does not match sh, so
    // nothing vouches for the program even though the lock is held.
    const FetchedLineView other = fetchLineView(pty_.slaveName(), 5000ms, "/bin/sh");
    if (other.basis != ProgramBasis::None || !other.exeHidden || other.verified()) return 23;
    return got.verified() ? 0 : 24;
  });
  EXPECT_EQ(child.exitCode, 0) << child.errorOutput;
}

struct Failing {
  const char* name;
  ViewServer::Answer answer;
  // When false no child is started, and the answer given in that row has no effect.
  bool server;
  FetchedLineView::Outcome expected;
};

class LineViewClientFails : public LineViewClientTest,
                            public ::testing::WithParamInterface<Failing> {};

TEST_P(LineViewClientFails, WithinItsTimeWithTheReason) {
  const Failing& c = GetParam();
  std::optional<ViewServer> server;
  if (c.server) {
    server.emplace(pty_.slaveName(), true, ::getuid(), record_, c.answer);
    ASSERT_TRUE(server->ready());
  }
  const auto before = Clock::now();
  const FetchedLineView got = fetchLineView(pty_.slaveName(), 300ms, self_);
  // The fetch is given 300 ms; the wider bound of 5 s leaves room for a busy machine and still
  // catches a wait without end.
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(got.outcome, c.expected) << got.detail;
  EXPECT_FALSE(got.detail.empty());
  EXPECT_FALSE(got.verified());
}

// Malformed is expected for two different reasons: text that is no record, and a real record
// followed by too many bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineViewClientFails,
    ::testing::Values(
        Failing{"NoWindow", ViewServer::Answer::Record, false, FetchedLineView::Outcome::NoWindow},
        Failing{"ClosedUnanswered", ViewServer::Answer::Nothing, true,
                FetchedLineView::Outcome::Unanswered},
        Failing{"Garbage", ViewServer::Answer::Garbage, true, FetchedLineView::Outcome::Malformed},
        Failing{"Oversized", ViewServer::Answer::Oversized, true,
                FetchedLineView::Outcome::Malformed},
        Failing{"Stalled", ViewServer::Answer::Stall, true, FetchedLineView::Outcome::TimedOut}),
    [](const ::testing::TestParamInfo<Failing>& info) { return std::string(info.param.name); });

TEST_F(LineViewClientTest, TheViewOfAnotherDeviceIsRefused) {
  PtyPair other;
  const auto second = serialDeviceAt(other.slaveName());
  ASSERT_TRUE(second);
  // The child listens on the right name and holds the right port, and its record is well formed.
  // Only the device named in the record differs, and that alone must make the client refuse it.
  ViewServer server(pty_.slaveName(), true, ::getuid(), serialiseLineView(viewOf(*second)));
  ASSERT_TRUE(server.ready());
  const FetchedLineView got = fetchLineView(pty_.slaveName(), 5000ms, self_);
  EXPECT_EQ(got.outcome, FetchedLineView::Outcome::Malformed) << got.detail;
}

TEST_F(LineViewClientTest, NoDeviceNoName) {
  // A path that does not exist, a directory and a link to a regular file: none leads to a
  // character device, so there is no number to build a name from and the name stays empty.
  for (const char* path : {"/no/such/device", "/", "/proc/self/exe"}) {
    const FetchedLineView got = fetchLineView(path, 300ms, self_);
    EXPECT_EQ(got.outcome, FetchedLineView::Outcome::NoDevice) << path;
    EXPECT_TRUE(got.name.empty());
  }
}

TEST_F(LineViewClientTest, ASignalPipeCutsTheWaitShort) {
  ViewServer server(pty_.slaveName(), true, ::getuid(), record_, ViewServer::Answer::Stall);
  ASSERT_TRUE(server.ready());
  int cancel[2];
  ASSERT_EQ(::pipe(cancel), 0);
  // The byte is in the pipe before the fetch starts, so the wait can end at once. The window
  // stalls and the limit is 20 s, so finishing within 5 s can only be the pipe's doing.
  ASSERT_EQ(::write(cancel[1], "x", 1), 1);
  const auto before = Clock::now();
  const FetchedLineView got = fetchLineView(pty_.slaveName(), 20000ms, self_, cancel[0]);
  EXPECT_LT(Clock::now() - before, 5s);
  // An interrupted wait is reported as Failed with its own detail, distinct from the TimedOut that
  // the same stalling window gives when the time runs out.
  EXPECT_EQ(got.outcome, FetchedLineView::Outcome::Failed);
  EXPECT_EQ(got.detail, "interrupted");
  ::close(cancel[0]);
  ::close(cancel[1]);
}

}  // namespace
}  // namespace brovik
