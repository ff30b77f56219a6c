/*
 * Parses the arguments of the log command into LogOptions, from the option table that logOptions()
 * also hands out; nothing is read from the log here.
 */
#include <filesystem>

#include "cli.h"
#include "commands.h"
#include "log/event_log.h"
#include "log/log_path.h"
#include "option_table.h"
#include "port/process/language.h"
#include "port/process/user_dirs.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

constexpr Option kLogOptions[] = {{"--lines", "-n", "N"}, {"--follow"}, {"--file", "", "PATH"}};

}  // namespace

std::span<const Option> logOptions() {
  return kLogOptions;
}

Command parseLog(const std::vector<std::string>& args) {
  const ParsedArgs p = parseArgs(args, kLogOptions);
  // Help and option errors leave first, so the values below come from a line that parsed.
  if (auto early = helpOrError(p, "log")) return *early;
  if (!p.positional.empty()) return usageError("log", _("takes no arguments"));
  LogOptions o;
  // The default path in the home folder is worked out only without --file.
  o.file = p.has("--file") ? fs::path(p.values.at("--file")) : logPathIn(homeDir());
  o.follow = p.has("--follow");
  // Without --lines, o.last keeps its default.
  if (p.has("--lines")) {
    const auto n = parseCount(p.values.at("--lines"), 0, 100'000'000);
    if (!n) return usageError("log", _("-n needs a number of records"));
    o.last = static_cast<std::size_t>(*n);
  }
  return o;
}

}  // namespace brovik::line
