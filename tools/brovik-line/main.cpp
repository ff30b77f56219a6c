// brovik-line: the serial line to the DEZ gateway from a shell. See usageText().

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "check_report.h"
#include "check_run.h"
#include "cli.h"
#include "exit_codes.h"
#include "log_view.h"
#include "map_command.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/std_streams.h"
#include "port/process/user_dirs.h"
#include "ports.h"

namespace {

using namespace brovik::line;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The file name the program was started by: as check_dez (a link to it), it is the
// check alone.
std::string startedAs;

std::string helpText(const HelpCommand& help) {
  return help.check ? checkUsageText(startedAs) : usageText();
}

int usageError(const UsageError& e) {
  brovik::diagnose(e.message);
  const std::string help = startedAs == kPluginName ? std::string(kPluginName)
                           : e.check                ? "brovik-line check"
                                                    : "brovik-line";
  brovik::writeLine(stderr, brovik::fill(_("Try '{1} --help'."), {help}));
  if (!e.check) return kExitUsage;
  // A check's command line is wrong: the monitoring system still gets its status line.
  CheckOptions options;
  options.json = e.json;
  options.quiet = true;
  const CheckReport report = errorReport({}, {"usage", e.message, CheckState::Unknown, {}});
  printReport(report, options, stdout);
  return exitCode(report.state());
}

int runCommand(const Command& command) {
  return std::visit(
      Overloaded{
          [](const HelpCommand& h) {
            std::fputs(helpText(h).c_str(), stdout);
            return kExitDone;
          },
          [](const VersionCommand&) {
            std::puts(versionText().c_str());
            return kExitDone;
          },
          [](const UsageError& e) { return usageError(e); },
          [](const CheckOptions& o) { return runCheck(o, stdout, stderr); },
          [](const PortsCommand& c) {
            const auto configDir = c.configDir.value_or(brovik::userConfigDir());
            const std::string text =
                c.json ? portsJson(c.roots, configDir) + "\n" : portsReport(c.roots, configDir);
            std::fputs(text.c_str(), stdout);
            return kExitDone;
          },
          [](const MapCommand& c) {
            return runMap(c.request, c.roots, brovik::userConfigDir(), stdout, stderr);
          },
          [](const UnmapCommand& c) {
            return runUnmap(c.port, brovik::userConfigDir(), stdout, stderr);
          },
          [](const LogOptions& o) { return runLog(o, stdout, stderr); },
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return kExitUsage;
  brovik::setUpLanguage();
  startedAs = std::filesystem::path(argv[0]).filename().string();
  // Diagnostics carry the name the user typed: check_dez's are check_dez's.
  brovik::setProgramName(startedAs == kPluginName ? kPluginName : "brovik-line");
  const Command command =
      parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), startedAs);
  const int code = runCommand(command);
  // Output that did not arrive fails the command; a check's status line is then lost, so
  // its verdict is unknown. So is the answer of a check asked for its help or version.
  const bool isCheck = std::visit(Overloaded{[](const CheckOptions&) { return true; },
                                             [](const UsageError& e) { return e.check; },
                                             [](const HelpCommand& h) { return h.check; },
                                             [](const VersionCommand& v) { return v.check; },
                                             [](const auto&) { return false; }},
                                  command);
  return brovik::exitAfterOutput(code, isCheck ? kExitUnknown : kExitRefused);
}
