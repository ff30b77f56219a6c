/*
 * Turns a log event and a time stamp into one record of bytes and appends it to a file.
 * formatLogRecord takes the wording from eventText, and WriteLogRecord writes the result with a
 * single open and close. A record begins with its line break instead of ending with one, so
 * whether the file was there has to be found out before the open that may create it. Text stays
 * UTF-8 until the record is put together.
 */
#include "log/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "log/cp1251.h"

namespace brovik {
namespace {

constexpr std::string_view kLineBreak = "\r\n";

struct EventText {
  std::string_view text;       // UTF-8; converted to Windows-1251 on the way out
  std::string_view separator;  // after the seconds
  bool withPort;
};

EventText eventText(LogEvent event) {
  switch (event) {
    case LogEvent::ProgramLoaded:
      return {" Загрузка программы Brovik", ",", false};
    case LogEvent::ProgramClosed:
      return {" Закрытие программы Brovik", ",", false};
    case LogEvent::PollingOn:
      return {" Передача  импульсов включена, СОМ порт № ", ", ", true};
    case LogEvent::PollingOff:
      return {" Передача  импульсов отключена, СОМ порт № ", ", ", true};
    case LogEvent::LinkEstablished:
      return {" Связь установлена, СОМ порт № ", ", ", true};
    case LogEvent::LinkLost:
      return {" Чего-то связь пропала, СОМ порт № ", ", ", true};
    case LogEvent::LineProblem:
      return {" Проблема с линией связи, СОМ порт № ", ", ", true};
  }
  // Reached for a value outside the enumerators; the record is then the stamp and a comma.
  return {"", ",", false};
}

bool isRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of the record is lost, as the log's failures are
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LocalStamp localStampNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalStamp{tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string formatLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port,
                            bool fileExisted) {
  const EventText e = eventText(event);
  std::string out;
  // A file's first record gets no break in front, and the last one leaves its line open.
  if (fileExisted) out += kLineBreak;
  if (event == LogEvent::ProgramLoaded) {
    out += kRunSeparator;
    out += kLineBreak;
  }
  // Numbers are not padded: 5 March, 9:07:03 comes out as "5-3, 9:7:3".
  out += std::to_string(stamp.day) + "-" + std::to_string(stamp.month) + ", " +
         std::to_string(stamp.hour) + ":" + std::to_string(stamp.minute) + ":" +
         std::to_string(stamp.second);
  // The texts start with a blank of their own, so "," gives one blank before the words and ", "
  // gives two.
  out += e.separator;
  out += toWindows1251(e.text);
  if (e.withPort) out += std::to_string(port);
  return out;
}

void EventLogFile::WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) {
  // Must come before the open, since O_CREAT would make the file exist and put a break before its
  // first record.
  const bool existed = isRegularFile(path_);
  // Non-blocking, so that a FIFO at the path without a reader fails the open (ENXIO)
  // instead of holding the program until one comes; a regular file does not notice.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (existed ? O_APPEND : O_TRUNC);
  int fd = ::open(path_.c_str(), flags, 0666);
  if (fd < 0) return;
  writeAll(fd, formatLogRecord(event, stamp, port, existed));
  ::close(fd);
}

}  // namespace brovik
