#pragma once

// The checks of the fuzz targets. They hold in every build type (no NDEBUG) and end the
// process with abort(), which libFuzzer reports as a crash and the replay run as a
// failure.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
