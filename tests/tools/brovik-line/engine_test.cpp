// brovik-line check as installed for a real monitoring engine: Nagios Core from Debian,
// started in the foreground with a configuration of its own, as its own user, schedules
// check_dez against dez-sim; the states are read from the engine's status file. The
// engine's services use the command of the Nagios example that is installed with the
// documentation.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/temp_home.h"
#include "common/unprivileged.h"
#include "line_fixture.h"

namespace brovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kNagios = NAGIOS_PATH;
const std::string kNagiosExample = NAGIOS_EXAMPLE;
// The engine's main configuration with @NAMES@ to fill in.
const std::string kNagiosTemplate = NAGIOS_TEMPLATE;
// Debian's stock object files, whose templates and contacts the example and the test use.
const std::string kNagiosObjects = "/etc/nagios4/objects";
// The commands of Debian's plugin packages, the host check's among them.
const std::string kPluginCommands = "/etc/nagios-plugins/config";
// The engine's own time-out of a check, well above the check's.
constexpr int kEngineTimeoutSeconds = 10;

// A service's record in the engine's status file.
using Record = std::map<std::string, std::string>;

// The servicestatus records of a status file, by service description.
std::map<std::string, Record> serviceStatus(const fs::path& file) {
  std::map<std::string, Record> services;
  std::ifstream in(file);
  Record record;
  bool inService = false;
  for (std::string lineText; std::getline(in, lineText);) {
    if (lineText == "servicestatus {") {
      inService = true;
      record.clear();
    } else if (inService && lineText == "\t}") {
      inService = false;
      services[record["service_description"]] = record;
    } else if (inService) {
      const std::size_t eq = lineText.find('=');
      if (eq != std::string::npos) record[lineText.substr(1, eq - 1)] = lineText.substr(eq + 1);
    }
  }
  return services;
}

std::string dump(const std::map<std::string, Record>& services) {
  std::string text;
  for (const auto& [name, r] : services) {
    const auto field = [&](const char* key) {
      const auto it = r.find(key);
      return it == r.end() ? std::string("?") : it->second;
    };
    text += name + ": state " + field("current_state") + ", checked " + field("has_been_checked") +
            ": " + field("plugin_output") + "\n";
  }
  return text;
}

// The user the engine runs as: its own when the tests run as root, else the current one.
struct EngineUser {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::string group;
};

std::optional<EngineUser> engineUser() {
  const passwd* pw = runningAsRoot() ? ::getpwnam("nagios") : ::getpwuid(::geteuid());
  if (pw == nullptr) return std::nullopt;
  const ::group* gr = ::getgrgid(pw->pw_gid);
  if (gr == nullptr) return std::nullopt;
  return EngineUser{pw->pw_uid, pw->pw_gid, pw->pw_name, gr->gr_name};
}

// A folder of the engine's own, open to it, removed at the end.
class EngineFolder {
 public:
  EngineFolder() {
    std::string pattern = (fs::temp_directory_path() / "brovik-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~EngineFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // Gives everything in it to the engine's user.
  void giveTo(const EngineUser& user) const {
    if (!runningAsRoot()) return;
    [[maybe_unused]] const int r = ::chown(root_.c_str(), user.uid, user.gid);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      [[maybe_unused]] const int s = ::lchown(entry.path().c_str(), user.uid, user.gid);
    }
  }

 private:
  fs::path root_;
};

// The engine's main configuration: the template shared with the end-to-end run of the
// engine, filled in.
std::string mainConfig(const fs::path& dir, const EngineUser& user) {
  std::ifstream in(kNagiosTemplate);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::map<std::string, std::string> values = {
      {"@DIR@", dir.string()},
      {"@OBJECTS@", kNagiosObjects},
      {"@PLUGIN_COMMANDS@", kPluginCommands},
      {"@EXAMPLE@", kNagiosExample},
      {"@USER@", user.name},
      {"@GROUP@", user.group},
      {"@ENGINE_TIMEOUT@", std::to_string(kEngineTimeoutSeconds)}};
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

std::string service(const std::string& description, const std::string& command) {
  return "define service {\n"
         "    use                     local-service\n"
         "    host_name               localhost\n"
         "    service_description     " +
         description +
         "\n"
         "    check_command           " +
         command +
         "\n"
         "    check_interval          2\n"
         "    retry_interval          2\n"
         "    max_check_attempts      1\n"
         "}\n";
}

class Engine : public BrovikLine {
 protected:
  // A simulator of its own for each service, on COMn.
  std::string startSimOn(int com, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--com", std::to_string(com)});
    sims_.push_back(std::make_unique<ChildProcess>(kSimPath, all));
    const auto started = sims_.back()->waitFor("COM" + std::to_string(com) + " -> ");
    if (!started) return "";
    const std::size_t at = started->find("/dev/pts/");
    if (at == std::string::npos) return "";
    return started->substr(at, started->find_first_of(" \n", at) - at);
  }

  std::vector<std::unique_ptr<ChildProcess>> sims_;
};

TEST_F(Engine, NagiosRecordsTheStatesOfCheckDez) {
  const std::optional<EngineUser> user = engineUser();
  ASSERT_TRUE(user) << "no user for the engine (Debian's nagios4-common makes 'nagios')";
  EngineFolder engine;
  const fs::path& d = engine.root();

  // check_dez as installed: a link to brovik-line in the plugins' folder. The program is
  // copied where the engine's user may run it.
  fs::create_directories(d / "bin");
  fs::create_directories(d / "plugins");
  fs::copy_file(kLinePath, d / "bin" / "brovik-line");
  fs::create_symlink("../bin/brovik-line", d / "plugins" / "check_dez");
  fs::create_directories(d / "rw");
  fs::create_directories(d / "checkresults");

  struct Line {
    const char* service;
    std::vector<std::string> sim;
    std::string options;
    int state;
    std::string output;  // the start of the status line
  };
  const std::vector<Line> lines = {
      {"DEZ ok",
       {"--present", "1,2,3"},
       "--polls 2 -e 1,2,3",
       0,
       "DEZ OK - 2/2 answered, controllers 1,2,3"},
      {"DEZ warning",
       {"--present", "1,2,3"},
       "--polls 2 -e 1,2,3,5,8",
       1,
       "DEZ WARNING - 2/2 answered, controllers 1,2,3, expected 1,2,3,5,8: 5,8 missing"},
      {"DEZ critical", {"--silent"}, "--polls 2", 2, "DEZ CRITICAL - 0/2 answered (0%)"},
      {"DEZ time-out", {"--present", "1"}, "--polls 1000 -t 3", 0, "DEZ OK - "},
  };
  std::string objects =
      "define host {\n    use linux-server\n    host_name localhost\n    address 127.0.0.1\n}\n"
      "define command {\n    command_name check_dez_port\n"
      "    command_line $USER1$/check_dez $ARG1$ --polls 1\n}\n";
  int com = 2;
  for (const Line& l : lines) {
    const std::string pty = startSimOn(com++, l.sim);
    ASSERT_FALSE(pty.empty()) << l.service;
    if (runningAsRoot()) {
      ASSERT_EQ(::chown(pty.c_str(), user->uid, user->gid), 0);
    }
    // No window polls these ports: the operator named is the engine's own user.
    objects += service(l.service, "check_dez!" + pty + "!" + user->name + "!" + l.options);
  }
  // Started from a root shell, the engine keeps root's HOME, whose port map its own user
  // may not read.
  if (runningAsRoot()) objects += service("DEZ port map", "check_dez_port!COM2");
  std::ofstream(d / "objects.cfg") << objects;
  std::ofstream(d / "resource.cfg") << "$USER1$=" << (d / "plugins").string() << "\n";
  std::ofstream(d / "nagios.cfg") << mainConfig(d, *user);
  engine.giveTo(*user);

  ChildProcess nagios(kNagios, {(d / "nagios.cfg").string()});
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::map<std::string, Record> status;
  const auto settled = [&] {
    if (status.size() < lines.size() + 1) return false;
    for (const auto& [name, r] : status) {
      if (r.count("has_been_checked") == 0 || r.at("has_been_checked") != "1") return false;
    }
    for (const Line& l : lines) {
      if (status[l.service]["current_state"] != std::to_string(l.state)) return false;
    }
    return true;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    nagios.transcript();  // keeps the engine's output flowing
    if (nagios.exitCode(0ms)) break;
    status = serviceStatus(d / "status.dat");
    if (settled()) break;
    std::this_thread::sleep_for(500ms);
  }
  nagios.signal(SIGTERM);
  const std::optional<int> ended = nagios.exitCode(20s);
  const std::string engineOutput = nagios.transcript();
  std::string log;
  std::getline(std::ifstream(d / "nagios.log"), log, '\0');
  ASSERT_TRUE(settled()) << dump(status) << engineOutput << log;
  EXPECT_TRUE(ended) << "the engine ends on SIGTERM";

  for (const Line& l : lines) {
    SCOPED_TRACE(l.service);
    const Record& r = status.at(l.service);
    EXPECT_THAT(r.at("plugin_output"), StartsWith(l.output));
    EXPECT_THAT(r.at("performance_data"), StartsWith("answered="));
    EXPECT_THAT(r.at("performance_data"), HasSubstr(" garbled=0;;;0 late=0;;;0 controllers="));
    EXPECT_THAT(r.at("long_plugin_output"), HasSubstr("  poll 1/"));
  }
  const Record& timedOut = status.at("DEZ time-out");
  EXPECT_THAT(timedOut.at("plugin_output"), HasSubstr(", timed out after 3 s"));
  EXPECT_LT(std::stod(timedOut.at("check_execution_time")), 3.0)
      << "the check ends itself before its time-out, long before the engine's";
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Service check timed out")))
      << "no check that the engine had to end";

  // The example's service as shipped: its operator's account is one to set, and with one
  // that the system knows, its device is not there: the line is down.
  const Record& example = status.at("DEZ line");
  if (::getpwnam("operator") == nullptr) {
    EXPECT_EQ(example.at("current_state"), "3");
    EXPECT_EQ(example.at("plugin_output"),
              "DEZ UNKNOWN - check: --window-user: no user operator on this system");
  } else {
    EXPECT_EQ(example.at("current_state"), "2");
    EXPECT_EQ(example.at("plugin_output"),
              "DEZ CRITICAL - /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0: no "
              "such device");
  }
  if (runningAsRoot()) {
    const Record& map = status.at("DEZ port map");
    EXPECT_EQ(map.at("current_state"), "3");
    EXPECT_THAT(map.at("plugin_output"),
                HasSubstr(": the port map " + home_.portMap().string() +
                          " cannot be read by the user nagios: Permission denied"));
  }
}

}  // namespace
}  // namespace brovik::testing
