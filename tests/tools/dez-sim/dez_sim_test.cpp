// dez-sim run as a child process, with the port opened as the program opens it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brovik/version.h"
#include "common/child_process.h"
#include "common/temp_home.h"
#include "link/state/frame_text.h"
#include "link/state/frames.h"
#include "port/serial/posix_port.h"
#include "port/serial/termios_settings.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using brovik::sim::kTraceDrainWait;
using brovik::sim::kTraceQueueBytes;
using brovik::testing::remainingMs;
using brovik::testing::TempHome;

// Waits for what must happen: wide, so that busy machines and sanitizer builds pass.
constexpr auto kLong = 10s;
// How long nothing must arrive where nothing is expected: the simulator answers at once,
// so this covers a late answer many times over.
constexpr auto kQuiet = 300ms;

const Bytes kPoll(brovik::pollRequest.begin(), brovik::pollRequest.end());
const Bytes kEscape{0x2B, 0x2B, 0x2B, 0x00, 0x00};
const Bytes kProbe{0x20, 0xE4, 0xE0, 0x20, 0xEF, 0xEE, 0xF8, 0xE5, 0xEB, 0x20, 0xF2, 0xFB,
                   0x20, 0xF1, 0xEE, 0x20, 0xF1, 0xE2, 0xEE, 0xE8, 0xEC, 0x20, 0x44, 0x45,
                   0x5A, 0x20, 0x2E, 0x2E, 0x2E, 0x2E, 0x20, 0x00, 0x00, 0x00, 0x00};

std::string hex(const Bytes& bytes) {
  return brovik::hexText(bytes);
}

// The simulator as a child process, with its stdout read line by line.
class Sim : public brovik::testing::ChildProcess {
 public:
  explicit Sim(const std::vector<std::string>& args) : ChildProcess(DEZ_SIM_PATH, args) {}
};

// The port as the program opens it: read-write, no controlling terminal, raw.
class Port {
 public:
  explicit Port(const fs::path& device)
      : Port(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  explicit Port(int fd) : fd_(fd) {
    termios t{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Port() { close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Bytes until count have come or wait is over.
  Bytes receive(std::size_t count, std::chrono::milliseconds wait = kLong) {
    Bytes got;
    const auto end = SteadyClock::now() + wait;
    while (got.size() < count && readSome(got, count - got.size(), remainingMs(end))) {
    }
    return got;
  }

  // Whatever comes within wait.
  Bytes receiveFor(std::chrono::milliseconds wait) {
    Bytes got;
    const auto end = SteadyClock::now() + wait;
    while (SteadyClock::now() < end) readSome(got, 4096, remainingMs(end));
    return got;
  }

 private:
  bool readSome(Bytes& into, std::size_t most, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(fd_, buffer, std::min(most, sizeof buffer));
    if (n <= 0) return false;
    into.insert(into.end(), buffer, buffer + n);
    return true;
  }

  int fd_ = -1;
};

class DezSimTest : public ::testing::Test {
 protected:
  fs::path mapEntry(int com = 2) const { return home_.portMap() / ("COM" + std::to_string(com)); }

  // Starts the simulator and waits for its start line.
  std::unique_ptr<Sim> start(const std::vector<std::string>& args, int com = 2) {
    auto sim = std::make_unique<Sim>(args);
    EXPECT_GT(sim->pid(), 0);
    const auto line = sim->waitFor("COM" + std::to_string(com) + " -> ");
    EXPECT_TRUE(line) << sim->transcript() << sim->errors();
    return sim;
  }

  // The simulator started with args, and its port opened as the program opens it.
  struct Served {
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Port> port;
  };
  Served serve(const std::vector<std::string>& args) {
    Served served{start(args), std::make_unique<Port>(mapEntry())};
    EXPECT_TRUE(served.port->ok());
    return served;
  }

  // A device that exists, for map entries that point elsewhere; the port map's folder is
  // made with it.
  fs::path anotherPort() const {
    fs::create_directories(home_.portMap());
    const fs::path device = home_.root() / "another-port";
    std::ofstream(device).put('x');
    return device;
  }

  // A poll, answered with exactly this frame, nothing before it.
  static void expectAnswer(Port& port, const Bytes& reply) {
    port.send(kPoll);
    EXPECT_EQ(hex(port.receive(reply.size())), hex(reply));
  }

  // Ends the run with a signal: exit code 0 and the summary line.
  static std::string stop(Sim& sim, int sig = SIGTERM) {
    sim.signal(sig);
    EXPECT_EQ(sim.exitCode(), 0) << sim.errors();
    const auto summary = sim.waitFor("summary: ");
    EXPECT_TRUE(summary) << sim.transcript();
    return summary.value_or("");
  }

  TempHome home_;
};

// ---- Replies ----------------------------------------------------------------------------------

TEST_F(DezSimTest, AnswersEachPollWithTheStatusWordDoublingDle) {
  struct Case {
    std::vector<std::string> args;
    Bytes reply;
  };
  const std::vector<Case> cases = {
      {{}, {0x10, 0x02, 0x04, 0x00, 0x00, 0x10, 0x03}},
      {{"--status", "0x0005"}, {0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x03}},
      {{"--present", "1,3"}, {0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x03}},
      {{"--status", "8720"}, {0x10, 0x02, 0x04, 0x10, 0x10, 0x22, 0x10, 0x03}},
      {{"--present", "5,10,14"}, {0x10, 0x02, 0x04, 0x10, 0x10, 0x22, 0x10, 0x03}},
      {{"--status=0x1001"}, {0x10, 0x02, 0x04, 0x01, 0x10, 0x10, 0x10, 0x03}},
      {{"--present", "5,13"}, {0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03}},
      {{"--present", "1-14"}, {0x10, 0x02, 0x04, 0xFF, 0x3F, 0x10, 0x03}},
      {{"--status", "0xC000"}, {0x10, 0x02, 0x04, 0x00, 0xC0, 0x10, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [sim, port] = serve(c.args);
    for (int i = 0; i < 3; ++i) expectAnswer(*port, c.reply);
    EXPECT_TRUE(sim->waitFor("-> " + hex(c.reply) + "  reply"));
    EXPECT_NE(stop(*sim).find("polls 3, answers 3"), std::string::npos);
  }
}

TEST_F(DezSimTest, FaultsLeaveTheChosenPollsUnanswered) {
  struct Case {
    std::vector<std::string> args;
    std::string answered;  // per poll: y answered, n not
    std::string why;
  };
  const std::vector<Case> cases = {
      {{"--silent", "--present", "2"}, "nnn", "silent"},
      {{"--drop", "1", "--present", "2"}, "nnn", "dropped"},
      {{"--drop", "0", "--present", "2"}, "yyy", ""},
      {{"--outage", "2:3", "--present", "2"}, "ynny", "outage"},
  };
  const Bytes reply = brovik::encodeReply(0x0002);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [sim, port] = serve(c.args);
    for (std::size_t i = 0; i < c.answered.size(); ++i) {
      const std::string poll = "poll #" + std::to_string(i + 1);
      if (c.answered[i] == 'y') {
        // An answer to an earlier poll would come first and spoil this one.
        expectAnswer(*port, reply);
        EXPECT_TRUE(sim->waitFor("<- " + hex(kPoll) + "  " + poll));
      } else {
        port->send(kPoll);
        EXPECT_TRUE(sim->waitFor(poll + ", no answer (" + c.why + ")"));
      }
    }
    EXPECT_EQ(hex(port->receiveFor(kQuiet)), "");
    const auto yes = std::count(c.answered.begin(), c.answered.end(), 'y');
    EXPECT_NE(stop(*sim).find("polls " + std::to_string(c.answered.size()) + ", answers " +
                              std::to_string(yes)),
              std::string::npos);
  }
}

TEST_F(DezSimTest, GarbleCorruptsOneByteOfTheReply) {
  auto [sim, port] = serve({"--garble", "1", "--status", "0x0105", "--seed", "3"});
  const Bytes clean = brovik::encodeReply(0x0105);
  for (int i = 0; i < 5; ++i) {
    port->send(kPoll);
    const Bytes got = port->receive(clean.size());
    ASSERT_EQ(got.size(), clean.size());
    int differing = 0;
    for (std::size_t k = 0; k < clean.size(); ++k) differing += got[k] != clean[k];
    EXPECT_EQ(differing, 1) << hex(got);
    EXPECT_TRUE(sim->waitFor("-> " + hex(got) + "  reply 0x0105 to poll #" + std::to_string(i + 1) +
                             ", byte "));
  }
  EXPECT_EQ(hex(port->receiveFor(kQuiet)), "");
}

TEST_F(DezSimTest, DelaySplitAndPaceTimeTheReply) {
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds atLeast;  // from the poll to the reply's last byte
    bool firstReadIsPart;
  };
  const std::vector<Case> cases = {
      {{"--delay", "300", "--status", "5"}, 300ms, false},
      {{"--split", "600", "--status", "5"}, 600ms, true},
      {{"--pace", "--status", "5"}, 15ms, false},  // six gaps of 2.5 ms
  };
  const Bytes reply = brovik::encodeReply(0x0005);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [sim, port] = serve(c.args);
    const auto sent = SteadyClock::now();
    port->send(kPoll);
    const Bytes first = port->receive(1);
    ASSERT_EQ(first.size(), 1u);
    Bytes got = first;
    // Whatever else the first piece brought, without waiting.
    const Bytes rest = port->receive(reply.size(), 0ms);
    got.insert(got.end(), rest.begin(), rest.end());
    if (c.firstReadIsPart) {
      EXPECT_LT(got.size(), reply.size());
    }
    const Bytes tail = port->receive(reply.size() - got.size());
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_GE(SteadyClock::now() - sent, c.atLeast);
    EXPECT_EQ(hex(got), hex(reply));
    EXPECT_EQ(hex(port->receiveFor(kQuiet)), "");
    stop(*sim);
  }
  // The pieces show in the trace.
  auto sim = start({"--split", "0"});
  Port port(mapEntry());
  port.send(kPoll);
  EXPECT_TRUE(sim->waitFor("-> 10 02 04  reply 0x0000 to poll #1, piece 1 of 2"));
  EXPECT_TRUE(sim->waitFor("-> 00 00 10 03  reply 0x0000 to poll #1, piece 2 of 2"));
  auto paced = start({"--pace", "--com", "3"}, 3);
  Port slow(mapEntry(3));
  slow.send(kPoll);
  EXPECT_TRUE(paced->waitFor("-> 10  reply 0x0000 to poll #1, piece 1 of 7"));
  EXPECT_TRUE(paced->waitFor("-> 03  reply 0x0000 to poll #1, piece 7 of 7"));
}

// ---- What is received --------------------------------------------------------------------------

TEST_F(DezSimTest, TracesWhatItReceivesAndAnswersOnlyPolls) {
  auto [sim, port] = serve({"--status", "0x0003"});
  port->send({0xAA, 0x55});
  EXPECT_TRUE(sim->waitFor("<- AA 55  other"));
  port->send(kEscape);
  EXPECT_TRUE(sim->waitFor("<- 2B 2B 2B 00 00  escape block"));
  port->send(Bytes(kProbe.begin(), kProbe.begin() + 17));
  std::this_thread::sleep_for(20ms);
  port->send(Bytes(kProbe.begin() + 17, kProbe.end()));
  EXPECT_TRUE(sim->waitFor("<- " + hex(kProbe) + "  probe text"));
  // A poll behind a stray DLE and cut in two.
  port->send({0x10, 0x10, 0x02, 0x04});
  std::this_thread::sleep_for(20ms);
  port->send({0x10, 0x03, 0x29});
  EXPECT_TRUE(sim->waitFor("<- 10  other"));
  EXPECT_TRUE(sim->waitFor("<- " + hex(kPoll) + "  poll #1"));
  // The reply to the poll is all that came back.
  EXPECT_EQ(hex(port->receive(7)), hex(brovik::encodeReply(0x0003)));
  EXPECT_EQ(hex(port->receiveFor(kQuiet)), "");
  // The beginning of a poll that never ends is given up as other bytes.
  port->send({0x10, 0x02});
  EXPECT_TRUE(sim->waitFor("<- 10 02  other"));
  EXPECT_NE(stop(*sim).find("polls 1, answers 1, unsent 0, escape blocks 1, probe texts 1, "
                            "other bytes 5"),
            std::string::npos);
}

TEST_F(DezSimTest, TimestampsAreTheMonotonicTimesOfTheLastByteReadAndOfTheWrite) {
  const std::regex wallFirst(R"(^\d\d:\d\d:\d\d\.\d{3} <- )");
  const std::regex stamped(R"(^(\d+)\.(\d{6}) \d\d:\d\d:\d\d\.\d{3} (<-|->) )");
  const auto micros = [](SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  {
    auto [sim, port] = serve({});
    expectAnswer(*port, brovik::encodeReply(0));
    const auto line = sim->waitFor("  poll #1");
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_search(*line, wallFirst)) << *line;
    stop(*sim);
  }
  auto [sim, port] = serve({"--timestamps"});
  // A poll in two pieces: its time is that of the second.
  port->send(Bytes(kPoll.begin(), kPoll.begin() + 3));
  std::this_thread::sleep_for(100ms);
  const long long beforeRest = micros(SteadyClock::now());
  port->send(Bytes(kPoll.begin() + 3, kPoll.end()));
  EXPECT_EQ(hex(port->receive(7)), hex(brovik::encodeReply(0)));
  const auto stampOf = [&](const std::string& text) {
    const auto line = sim->waitFor(text);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, stamped)) {
      ADD_FAILURE() << "no stamped line with \"" << text << "\" in:\n" << sim->transcript();
      return -1LL;
    }
    return std::stoll(m[1]) * 1000000 + std::stoll(m[2]);
  };
  const long long poll = stampOf("<- " + hex(kPoll) + "  poll #1");
  const long long reply = stampOf("-> " + hex(brovik::encodeReply(0)) + "  reply");
  // The reply's time is taken when its write has returned, which may come after this
  // process has read the reply already; it comes before the line that shows it.
  const long long seen = micros(SteadyClock::now());
  EXPECT_LE(beforeRest, poll);
  EXPECT_LE(poll, reply);
  EXPECT_LE(reply, seen);
  stop(*sim);
}

TEST_F(DezSimTest, SurvivesNoiseAndStillAnswers) {
  auto [sim, port] = serve({});
  std::mt19937 rng(99);
  Bytes noise(4096);
  for (std::uint8_t& b : noise) {
    b = static_cast<std::uint8_t>(rng());
    if (b == 0x10) b = 0x11;  // no poll hides in the noise
  }
  for (std::size_t at = 0; at < noise.size(); at += 512) {
    port->send(Bytes(noise.begin() + static_cast<std::ptrdiff_t>(at),
                     noise.begin() + static_cast<std::ptrdiff_t>(at + 512)));
  }
  expectAnswer(*port, brovik::encodeReply(0));
  EXPECT_EQ(hex(port->receiveFor(kQuiet)), "");
  EXPECT_NE(stop(*sim).find("polls 1, answers 1"), std::string::npos);
}

// A trace that nobody reads (a pager whose screen is full) fills standard output; the
// gateway goes on answering, drops the lines that do not fit and says how many at the end.
TEST_F(DezSimTest, ATraceThatNobodyReadsNeverStopsTheGateway) {
  Sim sim({"--status", "2"});  // its standard output is read only at the end
  const auto mapped = SteadyClock::now() + kLong;
  while (!fs::is_symlink(mapEntry()) && SteadyClock::now() < mapped) {
    std::this_thread::sleep_for(10ms);
  }
  Port port(mapEntry());
  ASSERT_TRUE(port.ok());
  // Far more trace than the pipe and the queue hold: a line for every 32 bytes of noise.
  std::mt19937 rng(7);
  Bytes noise(kTraceQueueBytes / 3 + 65536);
  for (std::uint8_t& b : noise) {
    b = static_cast<std::uint8_t>(rng());
    if (b == 0x10 || b == 0x2B || b == 0x20) b = 0x11;  // no block hides in the noise
  }
  const auto until = SteadyClock::now() + 2 * kLong;
  for (std::size_t at = 0; at < noise.size();) {
    pollfd p{port.fd(), POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, remainingMs(until)), 0)
        << "the simulator stopped reading the line after " << at << " bytes";
    const ssize_t n =
        ::write(port.fd(), noise.data() + at, std::min<std::size_t>(4096, noise.size() - at));
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  expectAnswer(port, brovik::encodeReply(2));
  EXPECT_EQ(hex(port.receiveFor(kQuiet)), "");

  sim.signal(SIGTERM);
  EXPECT_EQ(sim.exitCode(kLong + kTraceDrainWait), 0);
  const std::string errors = sim.errors();
  const std::regex dropped(
      R"(dez-sim: ([0-9]+) trace lines dropped: standard output did not take them)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(errors, m, dropped)) << errors;
  EXPECT_GT(std::stoull(m[1]), 0u);
  // What did get through is the beginning of the trace, in whole lines.
  ASSERT_TRUE(sim.readToEnd());
  std::istringstream trace(sim.transcript());
  const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{3} )");
  std::string first;
  ASSERT_TRUE(std::getline(trace, first));
  EXPECT_TRUE(std::regex_search(first, stamp) && first.find(" COM2 -> ") == 12) << first;
  for (std::string line; std::getline(trace, line);) {
    ASSERT_TRUE(std::regex_search(line, stamp)) << "not a whole trace line: " << line;
  }
}

// ---- The device map ---------------------------------------------------------------------------

TEST_F(DezSimTest, MapsThePortWhileItRuns) {
  ASSERT_FALSE(fs::exists(home_.portMap()));  // the folder is made when missing
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto sim = std::make_unique<Sim>(std::vector<std::string>{"--com", "5", "--status", "7"});
    const auto line = sim->waitFor("COM5 -> /dev/pts/");
    ASSERT_TRUE(line) << sim->errors();
    ASSERT_TRUE(fs::is_symlink(mapEntry(5)));
    const fs::path target = fs::read_symlink(mapEntry(5));
    EXPECT_NE(line->find("COM5 -> " + target.string() + " "), std::string::npos) << *line;
    EXPECT_TRUE(fs::is_character_file(target));
    Port port(mapEntry(5));
    ASSERT_TRUE(port.ok());
    expectAnswer(port, brovik::encodeReply(7));
    EXPECT_NE(stop(*sim, sig).find("polls 1, answers 1"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(home_.portMap()));  // the entry and its note are gone
  }
}

// The note beside a map entry that names the process that made it.
void writeNote(const fs::path& map, pid_t pid, const fs::path& target) {
  std::ofstream(map / ".COM2.dez-sim") << pid << ' ' << target.string() << '\n';
}

TEST_F(DezSimTest, RefusesAPortThatIsMappedAlready) {
  const fs::path elsewhere = anotherPort();
  struct Case {
    std::string name;
    bool asLink;
    bool livingMaker;
  };
  for (const Case& c :
       {Case{"link to an existing device", true, false},
        Case{"link made by a process that lives", true, true}, Case{"plain file", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(mapEntry());
    if (c.asLink)
      fs::create_symlink(elsewhere, mapEntry());
    else
      std::ofstream(mapEntry()).put('y');
    if (c.livingMaker) writeNote(home_.portMap(), ::getpid(), elsewhere);
    Sim sim({});
    EXPECT_EQ(sim.exitCode(), 1);
    const std::string errors = sim.errors();
    EXPECT_NE(errors.find("COM2 is already mapped"), std::string::npos) << errors;
    EXPECT_NE(errors.find("--force"), std::string::npos) << errors;
    if (c.asLink) {
      EXPECT_EQ(fs::read_symlink(mapEntry()), elsewhere);
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mapEntry())));
    }
  }
}

TEST_F(DezSimTest, ReplacesALeftoverAndWithForceAnyMapping) {
  const fs::path elsewhere = anotherPort();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"broken link", {}, [&] { fs::create_symlink("/dev/pts/no-such-terminal", mapEntry()); }},
      {"link to an existing device made by a process that is gone",
       {},
       [&] {
         fs::create_symlink(elsewhere, mapEntry());
         writeNote(home_.portMap(), brovik::testing::goneProcess(), elsewhere);
       }},
      {"link to an existing device, forced",
       {"--force"},
       [&] { fs::create_symlink(elsewhere, mapEntry()); }},
      {"plain file, forced", {"--force"}, [&] { std::ofstream(mapEntry()).put('y'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave();
    auto sim = start(c.args);
    ASSERT_TRUE(fs::is_symlink(mapEntry()));
    EXPECT_TRUE(fs::read_symlink(mapEntry()).string().starts_with("/dev/pts/"));
    Port port(mapEntry());
    ASSERT_TRUE(port.ok());
    expectAnswer(port, brovik::encodeReply(0));
    stop(*sim);
    EXPECT_TRUE(fs::is_empty(home_.portMap()));
    EXPECT_TRUE(fs::exists(elsewhere));
  }
}

TEST_F(DezSimTest, TheMappingOfAKilledRunIsNoObstacle) {
  // The killed run's link points at a terminal number that is free again, and likely
  // the one the next run gets.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto sim = start({});
    sim->signal(SIGKILL);
    EXPECT_EQ(sim->exitCode(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(mapEntry()));
  }
  auto [sim, port] = serve({});
  expectAnswer(*port, brovik::encodeReply(0));
  stop(*sim);
}

TEST_F(DezSimTest, LeavesAMappingThatIsNoLongerItsOwn) {
  auto sim = start({});
  const fs::path elsewhere = anotherPort();
  fs::remove(mapEntry());
  fs::create_symlink(elsewhere, mapEntry());
  stop(*sim);
  EXPECT_EQ(fs::read_symlink(mapEntry()), elsewhere);
}

// ---- Opening and closing --------------------------------------------------------------------

TEST_F(DezSimTest, AnswersAgainAfterEveryReopenAndIdlesWhileClosed) {
  auto sim = start({"--status", "0x0011"});
  const Bytes reply = brovik::encodeReply(0x0011);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Port port(mapEntry());
    ASSERT_TRUE(port.ok());
    expectAnswer(port, reply);
  }
  // Closed: the simulator waits without using the processor.
  const long before = sim->cpuTicks();
  std::this_thread::sleep_for(1s);
  const long used = sim->cpuTicks() - before;
  EXPECT_LE(used, 20) << "clock ticks of CPU in a second while the port was closed";
  Port port(mapEntry());
  ASSERT_TRUE(port.ok());
  expectAnswer(port, reply);
  EXPECT_NE(stop(*sim).find("polls 11, answers 11"), std::string::npos);
}

TEST_F(DezSimTest, AReopenedPortStartsClean) {
  // A reply that nobody read, and one that was still to come, are gone once the port
  // has been closed; the exclusive-use mark of the closed holder goes too.
  auto sim = start({"--status", "1"});
  {
    Port port(mapEntry());
    ASSERT_TRUE(port.ok());
    port.send(kPoll);
    ASSERT_TRUE(sim->waitFor("-> " + hex(brovik::encodeReply(1)) + "  reply"));
    ASSERT_EQ(::ioctl(port.fd(), TIOCEXCL), 0);
  }
  ASSERT_TRUE(sim->waitFor("-- COM2 closed"));
  {
    Port port(mapEntry());
    ASSERT_TRUE(port.ok());
    int exclusive = -1;
    ASSERT_EQ(::ioctl(port.fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(hex(port.receiveFor(kQuiet)), "");
  }
  ASSERT_TRUE(sim->waitFor("-- COM2 closed"));
  stop(*sim);

  auto late = start({"--delay", "500"});
  {
    Port port(mapEntry());
    ASSERT_TRUE(port.ok());
    port.send(kPoll);
    ASSERT_TRUE(late->waitFor("poll #1"));
  }
  ASSERT_TRUE(late->waitFor("-- COM2 closed, replies not sent: 1"));
  Port port(mapEntry());
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(hex(port.receiveFor(800ms)), "");
  EXPECT_NE(stop(*late).find("polls 1, answers 0, unsent 1"), std::string::npos);
}

// Another program that opens the port while it is held and gives it up again (a check
// as root, whose open the holder's exclusive use does not keep out, then refuses itself)
// does not close the port: the holder keeps its exclusive use and the reply it has not
// read yet. The holder's own close then leaves the port clean.
TEST_F(DezSimTest, OnlyTheLastCloseOfThePortCounts) {
  auto sim = start({"--status", "1"});
  const Bytes reply = brovik::encodeReply(1);
  Port holder(mapEntry());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(sim->waitFor("-- COM2 opened"));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Opened before the holder's mark, so that the opens pass for any user.
    Port first(mapEntry());
    Port second(mapEntry());
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(::ioctl(holder.fd(), TIOCEXCL), 0);
    holder.send(kPoll);
    ASSERT_TRUE(sim->waitFor("-> " + hex(reply) + "  reply"));
    // One after the other: the watch reports two closes in a row as one.
    first.close();
    ASSERT_TRUE(sim->waitFor("-- COM2 closed"));
    second.close();
    ASSERT_TRUE(sim->waitFor("-- COM2 closed"));
    int exclusive = -1;
    ASSERT_EQ(::ioctl(holder.fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the holder's exclusive use was dropped";
    EXPECT_EQ(hex(holder.receive(reply.size())), hex(reply)) << "the holder's reply was lost";
    ASSERT_EQ(::ioctl(holder.fd(), TIOCNXCL), 0);
  }
  ASSERT_EQ(::ioctl(holder.fd(), TIOCEXCL), 0);
  holder.close();
  const auto last = sim->waitFor("-- COM2 closed");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->find("still open"), std::string::npos) << *last;
  Port next(mapEntry());
  ASSERT_TRUE(next.ok()) << "the holder's exclusive use outlived its close";
  stop(*sim);
  // The trace tells the closes of others from the last.
  const std::string trace = sim->transcript();
  std::size_t stillOpen = 0;
  for (std::size_t at = 0;
       (at = trace.find("-- COM2 closed, still open\n", at)) != std::string::npos; ++at) {
    ++stillOpen;
  }
  EXPECT_EQ(stillOpen, 6u) << trace;
}

// ---- A real port --------------------------------------------------------------------------------

// A null-modem cable as a pseudo-terminal: the simulator is given the device at name (its
// end, slave) and the test talks through master. Neither end is inherited by the simulator.
::testing::AssertionResult openCable(int& master, int& slave, char (&name)[128]) {
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    return ::testing::AssertionFailure() << "openpty: " << std::strerror(errno);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return ::testing::AssertionSuccess();
}

TEST_F(DezSimTest, ServesARealPortAtTheLineSettings) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_TRUE(openCable(master, slave, name));
  Port line(master);  // the program's end of the null-modem cable
  Sim sim({"--device", name, "--status", "0x1010"});
  ASSERT_TRUE(sim.waitFor(std::string(name) + " at 4800 8E2")) << sim.errors();
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::close(slave);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B4800));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  expectAnswer(line, {0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03});
  EXPECT_FALSE(fs::exists(home_.portMap() / "COM2"));
  // Losing the device ends the run with a failure, tidily.
  line.close();
  EXPECT_EQ(sim.exitCode(), 1);
  EXPECT_NE(sim.errors().find("lost " + std::string(name)), std::string::npos);
  EXPECT_TRUE(sim.waitFor("summary: polls 1, answers 1"));
}

// A pseudo-terminal keeps no parity bits: once it is at 4800 8E2, setting 4800 8E2 again
// reads back different from what was asked. Such a device is served all the same.
TEST_F(DezSimTest, ServesAPseudoTerminalThatIsAtTheLineSettingsAlready) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_TRUE(openCable(master, slave, name));
  Port line(master);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  t = brovik::makeLineSettings(t);
  ::tcsetattr(slave, TCSANOW, &t);  // the pty takes it, whatever the C library says
  ::close(slave);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Sim sim({"--device", name, "--status", "5"});
    ASSERT_TRUE(sim.waitFor(std::string(name) + " at 4800 8E2")) << sim.errors();
    expectAnswer(line, brovik::encodeReply(0x0005));
    stop(sim);
  }
}

// A real port is taken as the window takes its port: one that another program holds is
// refused with its holder named, and its lock and exclusive flag are left as they were;
// a port it held itself is given back with neither left set.
TEST_F(DezSimTest, ARealPortIsOpenedAndClosedAsTheWindowDoes) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_TRUE(openCable(master, slave, name));
  Port line(master);
  const auto exclusive = [&] {
    int set = -1;
    return ::ioctl(slave, TIOCGEXCL, &set) == 0 && set != 0;
  };
  {
    // Held as the window holds it, by this process.
    brovik::PosixPortLayer window;
    brovik::OpenFailure failure;
    const int held = window.openDevice(name, "COM2", failure);
    ASSERT_GE(held, 0) << failure.message;
    Sim sim({"--device", name});
    EXPECT_EQ(sim.exitCode(), 1);
    EXPECT_NE(sim.errors().find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << sim.errors();
    EXPECT_TRUE(exclusive()) << "the holder's exclusive flag is left set";
    EXPECT_NE(::flock(slave, LOCK_EX | LOCK_NB), 0) << "the holder's lock is left";
    window.close(held);
  }
  EXPECT_FALSE(exclusive());
  {
    Sim sim({"--device", name, "--status", "5"});
    ASSERT_TRUE(sim.waitFor(std::string(name) + " at 4800 8E2")) << sim.errors();
    EXPECT_TRUE(exclusive()) << "held for the run";
    EXPECT_NE(::flock(slave, LOCK_EX | LOCK_NB), 0) << "locked for the run";
    expectAnswer(line, brovik::encodeReply(0x0005));
    stop(sim);
  }
  EXPECT_FALSE(exclusive()) << "its own flag goes with it";
  EXPECT_EQ(::flock(slave, LOCK_EX | LOCK_NB), 0) << "its own lock goes with it";
  ::flock(slave, LOCK_UN);
  ::close(slave);
}

// An emulator's serial line on a Unix socket: the emulator listens, the simulator
// connects and answers through it as through a port, and ends when the emulator goes.
TEST_F(DezSimTest, ServesTheUnixSocketOfAnEmulatedLine) {
  const fs::path path = home_.root() / "line.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  Sim sim({"--socket", path.string(), "--status", "0x1010", "--pace"});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kLong / 1ms)), 1) << sim.errors();
  Port line(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ::close(listener);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(sim.waitFor(path.string() + " (an emulated line)")) << sim.errors();
  expectAnswer(line, {0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03});
  expectAnswer(line, {0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03});
  EXPECT_FALSE(fs::exists(home_.portMap() / "COM2"));
  // The emulator gone, the run ends with a failure, tidily.
  line.close();
  EXPECT_EQ(sim.exitCode(), 1);
  EXPECT_NE(sim.errors().find("lost " + path.string()), std::string::npos) << sim.errors();
  EXPECT_TRUE(sim.waitFor("summary: polls 2, answers 2"));
}

TEST_F(DezSimTest, FailsOnADeviceItCannotServe) {
  for (const std::string device : {"/nonexistent/ttyS9", "/dev/null"}) {
    SCOPED_TRACE(device);
    Sim sim({"--device", device});
    EXPECT_EQ(sim.exitCode(), 1);
    EXPECT_NE(sim.errors().find(device), std::string::npos);
  }
  // Nothing listens at the socket's path.
  const std::string socket = (home_.root() / "nobody.sock").string();
  Sim sim({"--socket", socket});
  EXPECT_EQ(sim.exitCode(), 1);
  EXPECT_NE(sim.errors().find("cannot connect to " + socket), std::string::npos);
}

// ---- The command line
// ----------------------------------------------------------------------------

TEST_F(DezSimTest, BadOptionsExitWithUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--com", "9"}, {"--drop"}, {"--outage", "3:2"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Sim sim(args);
    EXPECT_EQ(sim.exitCode(), 2);
    const std::string errors = sim.errors();
    EXPECT_NE(errors.find(args.front()), std::string::npos) << errors;
    EXPECT_NE(errors.find("Usage: dez-sim"), std::string::npos) << errors;
  }
  Sim help({"--help"});
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_NE(help.transcript().find("Usage: dez-sim"), std::string::npos);
  Sim version({"--version"});
  EXPECT_EQ(version.exitCode(), 0);
  EXPECT_EQ(version.transcript(), "dez-sim " + std::string(brovik::kVersion) + "\n");
  EXPECT_FALSE(fs::exists(home_.portMap()));
}

// Text that cannot be written is a write error, as with the GNU tools.
TEST_F(DezSimTest, HelpAndVersionThatCannotBeWrittenAreAWriteError) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const brovik::testing::ProgramRun run = brovik::testing::runProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", DEZ_SIM_PATH, option});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "dez-sim: write error: No space left on device\n");
  }
}

}  // namespace
