// The event log read as lines for a terminal: decoded in any pieces, and its last records found
// from the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "log/event_log.h"
#include "log_lines.h"

namespace brovik::line {
namespace {

// A log as the window writes it: CR LF between records, none after the last.
const std::string kLog =
    "                ...\r\n5-3, 9:7:4, \xC7\xE0\xE3\xF0\xF3\xE7\xEA\xE0 \xEF\xF0\xEE\xE3\xF0"
    "\xE0\xEC\xEC\xFB Brovik\r\n5-3, 9:7:11,  \xD1\xE2\xFF\xE7\xFC \xF3\xF1\xF2\xE0\xED\xEE\xE2"
    "\xEB\xE5\xED\xE0, \xD1\xCE\xCC \xEF\xEE\xF0\xF2 \xB9 2\r\n                ...\r\n6-3, "
    "10:0:0, \xC7\xE0\xE3\xF0\xF3\xE7\xEA\xE0 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB Brovik";

const std::vector<std::string> kLogLines = {
    "                ...",
    "5-3, 9:7:4, Загрузка программы Brovik",
    "5-3, 9:7:11,  Связь установлена, СОМ порт № 2",
    "                ...",
    "6-3, 10:0:0, Загрузка программы Brovik",
};

std::vector<std::string> readAll(LogLines& reader, const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    for (std::string& line : reader.feed(piece)) lines.push_back(std::move(line));
  }
  if (auto last = reader.flush()) lines.push_back(*last);
  return lines;
}

TEST(LogReader, DecodesTheLogInAnyPieces) {
  LogLines whole;
  EXPECT_EQ(readAll(whole, {kLog}), kLogLines);
  std::vector<std::string> bytes;
  for (const char c : kLog) bytes.emplace_back(1, c);
  LogLines byteByByte;
  EXPECT_EQ(readAll(byteByByte, bytes), kLogLines) << "CR and LF may arrive apart";
}

TEST(LogReader, ARecordFlushedBeforeItsBreakCameIsNotRepeated) {
  LogLines reader;
  EXPECT_EQ(reader.feed("5-3, 9:7:4, a"), std::vector<std::string>{});
  EXPECT_EQ(reader.flush(), "5-3, 9:7:4, a");
  EXPECT_EQ(reader.flush(), std::nullopt) << "nothing left";
  EXPECT_EQ(reader.feed("\r\n5-3, 9:7:5, b"), std::vector<std::string>{})
      << "the break ends the flushed record and makes no empty line";
  EXPECT_EQ(reader.feed("\r\n"), std::vector<std::string>{"5-3, 9:7:5, b"});
  EXPECT_EQ(reader.feed("\r\n"), std::vector<std::string>{""}) << "an empty record stays";
}

TEST(LogReader, ControlCharactersCannotReachTheTerminal) {
  EXPECT_EQ(terminalLine("a\x1B[2Jb\x07\tc\x7F"), "a?[2Jb?\tc?");
  EXPECT_EQ(terminalLine("\x98"), "\uFFFD");
}

TEST(LogReader, TheLastRecordsKeepTheirRunSeparator) {
  struct Case {
    std::size_t n;
    std::size_t first;  // index into kLogLines of the first line shown
  };
  const Case cases[] = {{0, 5}, {1, 3}, {2, 2}, {3, 0}, {4, 0}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(lastRecords(kLogLines, c.n),
              std::vector<std::string>(kLogLines.begin() + static_cast<std::ptrdiff_t>(c.first),
                                       kLogLines.end()));
  }
  EXPECT_EQ(std::string(kRunSeparator), kLogLines[0]);
}

// A file in memory, read through findLastRecords()'s ReadAt; counts the bytes it gives.
struct MemoryFile {
  std::function<char(std::uintmax_t)> byteAt;
  std::uintmax_t size = 0;
  std::uintmax_t given = 0;

  ReadAt reader() {
    return [this](std::uintmax_t offset, std::size_t length, std::string& into) {
      into.clear();
      for (std::uintmax_t i = offset; i < offset + length && i < size; ++i) into += byteAt(i);
      given += into.size();
      return true;
    };
  }
};

MemoryFile memoryFile(const std::string& bytes) {
  return {[bytes](std::uintmax_t i) { return bytes[static_cast<std::size_t>(i)]; }, bytes.size()};
}

std::vector<std::string> decode(std::string_view bytes) {
  LogLines reader;
  std::vector<std::string> lines = reader.feed(bytes);
  if (auto last = reader.flush()) lines.push_back(*last);
  return lines;
}

TEST(LogReader, TheLastRecordsFoundFromTheEndAreThoseOfTheWholeLog) {
  const std::string logs[] = {
      kLog,
      kLog + "\r\n",                       // a break after the last record
      "\r\n" + kLog,                       // an empty first line
      "a\r\n\r\nb",                        // an empty record
      "                ...\r\n",           // a separator alone
      "a\r\n                ...",          // a separator last
      "a\nb\n\nc\n                ...\n",  // LF only
      "",
  };
  for (const std::string& log : logs) {
    const std::vector<std::string> all = decode(log);
    for (std::size_t n = 0; n <= 7; ++n) {
      for (const std::size_t block : {1, 2, 3, 7, 4096}) {
        SCOPED_TRACE(::testing::PrintToString(log) + " n " + std::to_string(n) + " block " +
                     std::to_string(block));
        MemoryFile file = memoryFile(log);
        const LastRecordsStart start = findLastRecords(file.reader(), log.size(), n, block);
        ASSERT_EQ(start.outcome, LastRecordsStart::Outcome::Found);
        EXPECT_EQ(decode(std::string_view(log).substr(start.offset)), lastRecords(all, n));
      }
    }
  }
}

TEST(LogReader, FindingTheLastRecordsReadsWhatTheyTakeHoweverLongTheLog) {
  // A log of 4 GiB of records, each 29 bytes with its break, made up as it is read.
  const std::string record = "\r\n5-3, 9:7:4, Brovik record";
  MemoryFile file{[&record](std::uintmax_t i) { return record[(i + 2) % record.size()]; },
                  (std::uintmax_t{4} << 30) / record.size() * record.size() - 2};
  for (const std::size_t n : {1u, 5u, 1000u}) {
    file.given = 0;
    const LastRecordsStart start = findLastRecords(file.reader(), file.size, n, 4096);
    ASSERT_EQ(start.outcome, LastRecordsStart::Outcome::Found);
    EXPECT_EQ(start.offset, file.size - (n * record.size() - 2));
    EXPECT_LE(file.given, (n + 1) * record.size() + 4096) << n;
  }
}

TEST(LogReader, ALineLongerThanAnyRecordIsNoLog) {
  const std::string longest(kLongestLogLine, 'x');
  LogLines fits;
  EXPECT_EQ(fits.feed(longest + "\r\n"), std::vector<std::string>{longest});
  EXPECT_FALSE(fits.overlong());

  // Whether the long line ends or not, in one piece or many, the lines before it come,
  // then nothing more, and the reader keeps no more than the limit.
  for (const std::string& tail : {std::string("\r\nb"), std::string()}) {
    for (const std::size_t piece : {std::size_t{1000}, kLongestLogLine * 2}) {
      SCOPED_TRACE(piece);
      const std::string bytes = "a\r\n" + longest + "y" + tail;
      LogLines reader;
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        for (std::string& line : reader.feed(std::string_view(bytes).substr(at, piece)))
          lines.push_back(line);
      }
      EXPECT_TRUE(reader.overlong());
      EXPECT_EQ(lines, std::vector<std::string>{"a"});
      EXPECT_EQ(reader.feed("\r\nc\r\n"), std::vector<std::string>{});
      EXPECT_EQ(reader.flush(), std::nullopt);
    }
  }

  // From the end: found as long as the records asked for lie after the long line.
  const std::string log = "a\r\n" + longest + "y\r\nb\r\nc";
  MemoryFile file = memoryFile(log);
  EXPECT_EQ(findLastRecords(file.reader(), log.size(), 2).outcome,
            LastRecordsStart::Outcome::Found);
  EXPECT_EQ(findLastRecords(file.reader(), log.size(), 3).outcome,
            LastRecordsStart::Outcome::Overlong);
  const std::string endless(kLongestLogLine * 3, '\0');  // as /dev/zero would give it
  MemoryFile zeros = memoryFile(endless);
  zeros.given = 0;
  EXPECT_EQ(findLastRecords(zeros.reader(), endless.size(), 1, 4096).outcome,
            LastRecordsStart::Outcome::Overlong);
  EXPECT_LE(zeros.given, kLongestLogLine + 2 * 4096);
}

TEST(LogReader, AReadThatFailsOrFallsShortIsSaid) {
  const ReadAt failing = [](std::uintmax_t, std::size_t, std::string&) {
    errno = EIO;
    return false;
  };
  EXPECT_EQ(findLastRecords(failing, 100, 1).outcome, LastRecordsStart::Outcome::ReadFailed);
  EXPECT_EQ(errno, EIO);
  MemoryFile cut = memoryFile("a\r\nb");
  EXPECT_EQ(findLastRecords(cut.reader(), 100, 1).outcome, LastRecordsStart::Outcome::Shrunk);
}

}  // namespace
}  // namespace brovik::line
