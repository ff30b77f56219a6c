#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "port/holders.h"

// The programs' one voice on standard error: every diagnostic is one line that starts
// with the name of the program that prints it.
namespace brovik {

// Tells the diagnostics the program's name. Each program calls it once, first thing in
// main; until then the lines start with "brovik".
void setProgramName(std::string_view name);
const std::string& programName();

// Writes line and a newline to `to` in a single write, so that the lines of two writers
// never interleave, and flushes it.
void writeLine(std::FILE* to, std::string_view line);

// A diagnostic: "<program>: <text>" as one line, on standard error unless told otherwise.
void diagnose(std::string_view text, std::FILE* to = stderr);

// An errno in the C library's words.
std::string errnoText(int e);

// The name of the user this process runs as (its effective uid), or "uid N".
std::string userName();

// How diagnostics name a port: "COM2 (/dev/ttyS1)", or the device alone when no port
// name leads to it.
std::string portLabel(const std::string& port, const std::string& device);

// Why a port could not be opened.
struct OpenFailure {
  // "held", "missing", "gone", "leftover", "forbidden", "not-a-tty" or "other"
  std::string kind;
  std::string message;              // the port as `what` names it, then why
  std::vector<PortHolder> holders;  // the programs that hold it, for "held"
};

// Tells the errno of a failed open of device apart: EBUSY or EWOULDBLOCK held by another
// program (with the holders that the lock table shows), ENOENT missing (a map entry that
// leads nowhere named as such), ENODEV or ENXIO gone, ESTALE a map entry that a gateway
// simulator left, EACCES or EPERM forbidden (with the group to join), ENOTTY not a
// terminal; EIO, a port that does not answer, is one of the others.
OpenFailure describeOpenFailure(int e, const std::string& what,
                                const std::filesystem::path& device);

}  // namespace brovik
