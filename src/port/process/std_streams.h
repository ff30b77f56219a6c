#pragma once

namespace brovik {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A program
// started with one of them closed (`brovik 2>&-`, as some launchers do) would otherwise
// hand that number to the next file it opens, such as the display connection, and its
// first diagnostic would go there. Call it first thing in main.
void ensureStandardStreams();

// Output that could not be written, said on standard error as the GNU tools say it:
// "<program>: write error", with ": <reason>" when error (an errno value) is not 0; the
// program's name is the one the diagnostics were told.
void reportWriteError(int error);

// The last thing a program does with its standard output: flushes and closes it. When
// something written to it did not arrive (a full disk, /dev/full, a pipe whose reader
// has gone while SIGPIPE is ignored), says so with reportWriteError() and returns false.
// A standard output that was closed from the start and never written to is no error.
// The reason is known when the close itself fails; a write that failed earlier has left
// only the stream's error flag behind.
bool closeStandardOutput();

// The exit code of a program that is done with code: code itself when its standard
// output was closed in good order, otherwise failureCode (after the report).
int exitAfterOutput(int code, int failureCode);

}  // namespace brovik
