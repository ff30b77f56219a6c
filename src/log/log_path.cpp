/*
 * Builds the log's path by joining names; it creates and checks nothing on disk.
 */
#include "log/log_path.h"

#include <string>

#include "log/event_log.h"

namespace brovik {

std::filesystem::path logPathIn(const std::filesystem::path& home) {
  return (home.empty() ? std::filesystem::path("/") : home) / std::string(kLogFileName);
}

}  // namespace brovik
