#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace brovik::line {

struct CheckOptions {
  std::string port;              // "COM1".."COM8"; the window's start port by default
  std::filesystem::path device;  // a device named directly; then port is not used
  int polls = 10;
  bool json = false;
  bool quiet = false;  // the status line only
};

// Opens the port as the window does, polls the gateway options.polls times at the
// window's period, closes the port and reports. Ctrl-C, SIGTERM and SIGHUP end the run
// early with the report of the polls so far. Returns the exit code of the verdict, or
// kExitUnknown when the port could not be opened or configured.
int runCheck(const CheckOptions& options, std::FILE* out, std::FILE* err);

}  // namespace brovik::line
