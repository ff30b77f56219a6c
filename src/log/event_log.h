#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brovik {

// The log file's name; it lies in the user's home folder.
inline constexpr std::string_view kLogFileName = "Бровик Р-130.txt";

// The line that stands before every ProgramLoaded record and divides the runs: 16
// blanks and three dots.
inline constexpr std::string_view kRunSeparator = "                ...";

// The seven events of the log, in the order of the event catalogue.
enum class LogEvent {
  ProgramLoaded,
  ProgramClosed,
  PollingOn,
  PollingOff,
  LinkEstablished,
  LinkLost,
  LineProblem
};

// The parts of the local date and time that a record carries.
struct LocalStamp {
  int day = 1;     // 1..31
  int month = 1;   // 1..12
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
};

// The local wall-clock time now.
LocalStamp localStampNow();

// Where records go. The program appends to the log file; tests record in memory.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Appends one record; never reports a failure.
  virtual void WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) = 0;
};

// The record's bytes (Windows-1251, CR LF breaks) as they reach the file.
std::string formatLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port,
                            bool fileExisted);

// Appends records to one file, opening and closing it for every record. Every failure
// (no directory, no permission, a directory at the path, a FIFO without a reader, a full
// disk, the file-size limit) loses the record or the part of it that did not fit,
// silently: the caller goes on as if it had been written.
class EventLogFile final : public LogSink {
 public:
  explicit EventLogFile(std::filesystem::path path) : path_(std::move(path)) {}
  void WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) override;

 private:
  std::filesystem::path path_;
};

}  // namespace brovik
