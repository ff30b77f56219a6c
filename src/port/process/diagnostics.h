#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace brovik
