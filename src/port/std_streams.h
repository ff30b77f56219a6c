#pragma once

namespace brovik {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A program
// started with one of them closed (`brovik 2>&-`, as some launchers do) would otherwise
// hand that number to the next file it opens, such as the display connection, and its
// first diagnostic would go there. Call it first thing in main.
void ensureStandardStreams();

}  // namespace brovik
