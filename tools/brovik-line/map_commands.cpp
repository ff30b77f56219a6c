#include <optional>
#include <string>

#include "cli.h"
#include "com_name.h"
#include "commands.h"
#include "option_table.h"
#include "port/process/language.h"

// The commands on the port map: ports, map and unmap. Their options are told in the prose
// of the main help, so their rows carry no text of their own.

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

// --sysfs-root and --dev-root stand for /sys and /dev, for tests.
constexpr Option kPortsOptions[] = {{"--json"},
                                    {"--config-dir", "", "DIR"},
                                    {"--sysfs-root", "", "DIR"},
                                    {"--dev-root", "", "DIR"}};
constexpr Option kMapOptions[] = {
    {"--force"}, {"--sysfs-root", "", "DIR"}, {"--dev-root", "", "DIR"}};

// The roots that --sysfs-root and --dev-root give for /sys and /dev.
FsRoots rootsOf(const ParsedArgs& p) {
  FsRoots roots;
  roots.sys = folderOption(p, "--sysfs-root", roots.sys);
  roots.dev = folderOption(p, "--dev-root", roots.dev);
  return roots;
}

}  // namespace

std::span<const Option> portsOptions() {
  return kPortsOptions;
}

std::span<const Option> mapOptions() {
  return kMapOptions;
}

Command parsePorts(const std::vector<std::string>& args) {
  const ParsedArgs p = parseArgs(args, kPortsOptions);
  if (auto early = helpOrError(p, "ports")) return *early;
  if (!p.positional.empty()) return usageError("ports", _("takes no arguments"));
  PortsCommand c;
  c.json = p.has("--json");
  if (p.has("--config-dir")) {
    const std::string& dir = p.values.at("--config-dir");
    if (dir.empty() || dir.starts_with("-"))
      return usageError("ports", _("--config-dir needs a folder"));
    c.configDir = folderOption(p, "--config-dir", {});
  }
  c.roots = rootsOf(p);
  return c;
}

Command parseMap(const std::vector<std::string>& args) {
  const ParsedArgs p = parseArgs(args, kMapOptions);
  if (auto early = helpOrError(p, "map")) return *early;
  if (p.positional.size() != 2)
    return usageError("map", _("needs a port and a device: map COMn DEVICE"));
  const std::optional<std::string> port = portArgument(p.positional[0]);
  if (!port) {
    return usageError("map", fill(_("{1} is not a port name (COM1 to COM8)"), {p.positional[0]}));
  }
  if (p.positional[1].empty()) return usageError("map", _("the device is empty"));
  MapCommand c;
  c.request = {*port, p.positional[1], p.has("--force")};
  c.roots = rootsOf(p);
  return c;
}

Command parseUnmap(const std::vector<std::string>& args) {
  const ParsedArgs p = parseArgs(args, {});
  if (auto early = helpOrError(p, "unmap")) return *early;
  if (p.positional.size() != 1) {
    return usageError("unmap", _("needs one port: unmap COMn"));
  }
  const std::optional<std::string> port = portArgument(p.positional[0]);
  if (!port) {
    return usageError("unmap", fill(_("{1} is not a port name (COM1 to COM8)"), {p.positional[0]}));
  }
  return UnmapCommand{*port};
}

}  // namespace brovik::line
