/*
 * Checks the text record of a line view from both ends: the writer must give exact text for a
 * known view, and the reader must give that view back or refuse with an error. The tests start
 * from one filled view, and those about refusal write it out, damage a line or a few bytes, and
 * parse the result. Lines are damaged by their position in the record, so a key added, dropped or
 * moved shifts the indexes used here. The last test feeds in random text and demands that whatever
 * is accepted writes back to the same bytes.
 */
#include "link/state/line_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brovik {

// Views by their text in test output.
inline void PrintTo(const LineView& view, std::ostream* os) {
  *os << "\n" << serialiseLineView(view);
}

namespace {

// A view with every field set away from its default.
LineView fullView() {
  // The values must agree with one another, as the reader checks them together: 1200 answered of
  // 1234 sent leaves 34, room enough for 17 late, and the tick lies 223 ms before now. The refusal
  // cases change one line and count on the rest being accepted.
  LineView v;
  v.mode = ViewMode::Polling;
  v.port = 3;
  // Holds what the writer must escape: a blank (%20), a percent sign (%25) and a two-byte UTF-8
  // letter (%D0%91). The raw "%2" would read as a cut escape if the percent sign were left alone.
  v.device = "/dev/serial/by-id/usb-FTDI_FT232R A1%2\xD0\x91";
  v.deviceMajor = 188;
  v.deviceMinor = 7;
  const ViewPoll a{PollOutcome::Answered, 0x200B, 21.3};
  const ViewPoll none{PollOutcome::Unanswered, std::nullopt, std::nullopt};
  // A status goes with answered and late polls, a reply time with answered ones only. The second
  // poll shows that an answered poll may still lack its time, which is written as "-".
  v.lastPolls = {a,
                 {PollOutcome::Answered, 0x0001, std::nullopt},
                 {PollOutcome::Garbled, std::nullopt, std::nullopt},
                 {PollOutcome::Late, 0x200B, std::nullopt},
                 a,
                 {PollOutcome::Answered, 0x200B, 0.0},
                 {PollOutcome::Answered, 0x200B, 99999.9},
                 a,
                 none,
                 none};
  v.sent = 1234;
  v.answered = 1200;
  v.late = 17;
  v.garbled = 3;
  v.silentPolls = 2;
  v.linkUp = false;
  v.replyAgeMs = 1130;
  v.controllers = {1, 3, 5, 14};
  v.statusWord = 0x200B;
  v.tickMonoMs = 81234567;
  v.nowMonoMs = 81234790;
  return v;
}

// The text with one line replaced (by index, 0-based), or dropped when with is null.
std::string withLine(const std::string& text, std::size_t index, const char* with) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    // Each line of the text, the last one too, must end in a newline, because the step to the next
    // line starts one past the newline found here.
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (i != index) {
      out += line + "\n";
    } else if (with != nullptr) {
      out += std::string(with) + "\n";
    }
  }
  return out;
}

// The expected text is spelled out because a round trip alone would still pass if writer and
// reader changed a key or its place together. The three poll lists have ten items each, matched by
// position: the third poll is G, "-" and "-".
TEST(LineView, TextIsTheKeysInOrder) {
  const std::string text = serialiseLineView(fullView());
  EXPECT_EQ(text,
            "format=brovik-line-view\n"
            "version=2\n"
            "mode=polling\n"
            "port=COM3\n"
            "device=/dev/serial/by-id/usb-FTDI_FT232R%20A1%252%D0%91\n"
            "device_number=188:7\n"
            "last_polls=11GL111100\n"
            "last_status=200B,0001,-,200B,200B,200B,200B,200B,-,-\n"
            "last_reply_ms=21.3,-,-,-,21.3,0.0,99999.9,21.3,-,-\n"
            "sent=1234\n"
            "answered=1200\n"
            "late=17\n"
            "garbled=3\n"
            "silent_polls=2\n"
            "link=down\n"
            "reply_age_ms=1130\n"
            "controllers=1,3,5,14\n"
            "status_word=0x200B\n"
            "tick_mono_ms=81234567\n"
            "now_mono_ms=81234790\n");
}

TEST(LineView, ReadsBackWhatItWrites) {
  LineView before = fullView();
  LineView start;  // a window just started: nothing polled, nothing decoded
  start.port = 2;
  start.device = "/dev/ttyS1";
  start.silentPolls = 5;
  start.nowMonoMs = 0;
  LineView up = fullView();
  // The silent count has to change along with the link flag: with the 2 silent polls of the full
  // view, link=up is refused.
  up.silentPolls = 0;
  up.linkUp = true;
  up.controllers.clear();
  up.mode = ViewMode::Sending;
  LineView failed = fullView();
  failed.mode = ViewMode::PortFailed;
  // An empty poll list is valid beside 1234 polls sent. The list may hold fewer polls than the
  // counters tell of, but not more.
  failed.lastPolls.clear();
  failed.replyAgeMs.reset();
  for (const LineView& view : {before, start, up, failed}) {
    const std::string text = serialiseLineView(view);
    const ParsedLineView parsed = parseLineView(text);
    ASSERT_TRUE(parsed.view) << parsed.error << "\n" << text;
    EXPECT_EQ(*parsed.view, view) << text;
  }
}

TEST(LineView, TheLongestRecordStaysUnderOneKibibyte) {
  LineView v = fullView();
  v.device = std::string(kLineViewDeviceMax, 'x');  // as long as it may be, unescaped
  v.deviceMajor = 4095;
  v.deviceMinor = 1048575;
  v.lastPolls.assign(kLineViewPolls, {PollOutcome::Answered, 0xFFFF, 99999.9});
  // Equal counters keep the record valid at full width: with sent and answered the same, nothing
  // is left over for late, so it must be 0. Likewise the tick equals now below, since it may not
  // lie after it.
  v.sent = v.answered = v.garbled = 999'999'999'999'999'999ULL;
  v.late = 0;
  v.silentPolls = 2147483647;
  v.replyAgeMs = v.tickMonoMs = v.nowMonoMs = 999'999'999'999'999'999LL;
  v.controllers = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::string text = serialiseLineView(v);
  EXPECT_LE(text.size(), kLineViewMaxBytes);
  const ParsedLineView parsed = parseLineView(text);
  ASSERT_TRUE(parsed.view) << parsed.error;
  EXPECT_EQ(parsed.view->device, v.device);

  // A device text longer than that is left out rather than overflow the record.
  v.device = std::string(kLineViewDeviceMax / 3 + 1, '\x01');
  // Each \x01 takes three characters once escaped, so a third of the limit plus one comes out
  // longer than the limit, though the raw text is far shorter. It is the escaped length that
  // counts.
  const std::string cut = serialiseLineView(v);
  EXPECT_LE(cut.size(), kLineViewMaxBytes);
  EXPECT_NE(cut.find("\ndevice=\n"), std::string::npos);
  ASSERT_TRUE(parseLineView(cut).view);
}

TEST(LineView, KeepsOnlyTheLastTenPolls) {
  LineView v = fullView();
  v.lastPolls.assign(14, {PollOutcome::Unanswered, std::nullopt, std::nullopt});
  // Only the newest poll differs, so the check on the last element fails if the first ten of the
  // 14 were kept instead.
  v.lastPolls.back() = {PollOutcome::Late, 0x0015, std::nullopt};
  const ParsedLineView parsed = parseLineView(serialiseLineView(v));
  ASSERT_TRUE(parsed.view) << parsed.error;
  EXPECT_EQ(parsed.view->lastPolls.size(), kLineViewPolls);
  EXPECT_EQ(parsed.view->lastPolls.back(), v.lastPolls.back());
}

struct Garbled {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores, and
  // no two rows may share one.
  const char* name;
  std::size_t line;  // replaced line (0-based)
  const char* with;  // nullptr: the line is dropped
};

class LineViewRefuses : public ::testing::TestWithParam<Garbled> {};

TEST_P(LineViewRefuses, ALineThatIsNotRight) {
  const Garbled& c = GetParam();
  // The other lines stay as written, so a refusal can be put down to the one line of this case.
  const std::string text = withLine(serialiseLineView(fullView()), c.line, c.with);
  const ParsedLineView parsed = parseLineView(text);
  EXPECT_FALSE(parsed.view) << text;
  EXPECT_FALSE(parsed.error.empty());
}

// Several rows lie one step past a limit set by the good record: late=35 exceeds the 34 polls left
// unanswered, answered=1235 exceeds the 1234 sent, and a tick of 81234791 comes after now,
// 81234790. Others spell a readable value in another way, such as version=02 or %41 for a plain A,
// and are refused so that a view has just one text.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineViewRefuses,
    ::testing::Values(
        Garbled{"OtherFormat", 0, "format=brovik-line-vieW"}, Garbled{"NoFormat", 0, nullptr},
        Garbled{"NextVersion", 1, "version=3"}, Garbled{"FormerVersion", 1, "version=1"},
        Garbled{"VersionZeroPadded", 1, "version=02"}, Garbled{"UnknownMode", 2, "mode=busy"},
        Garbled{"ModeCase", 2, "mode=Polling"}, Garbled{"PortZero", 3, "port=COM0"},
        Garbled{"PortNine", 3, "port=COM9"}, Garbled{"PortTen", 3, "port=COM10"},
        Garbled{"PortCyrillic", 3, "port=\xD0\xA1OM2"},
        Garbled{"DeviceBadEscape", 4, "device=/dev/tty%G1"},
        Garbled{"DeviceCutEscape", 4, "device=/dev/tty%4"},
        Garbled{"DeviceNeedlessEscape", 4, "device=/dev/tty%41"},
        Garbled{"DeviceBlank", 4, "device=/dev/tty S0"},
        Garbled{"DeviceNumberNoColon", 5, "device_number=188"},
        Garbled{"DeviceMajorTooBig", 5, "device_number=4096:0"},
        Garbled{"DeviceNumberSigned", 5, "device_number=-1:0"},
        Garbled{"ElevenPolls", 6, "last_polls=11111111111"},
        Garbled{"PollNotAnOutcome", 6, "last_polls=11GL11110X"},
        Garbled{"PollLowerCase", 6, "last_polls=11gL111100"},
        Garbled{"StatusesFewerThanPolls", 7, "last_status=200B,0001,-,200B,200B,200B,200B,200B,-"},
        Garbled{"StatusOfAnUnansweredPoll", 7,
                "last_status=200B,0001,-,200B,200B,200B,200B,200B,-,0015"},
        Garbled{"StatusOfAGarbledPoll", 7,
                "last_status=200B,0001,0015,200B,200B,200B,200B,200B,-,-"},
        Garbled{"StatusLowerCaseHex", 7, "last_status=200b,0001,-,200B,200B,200B,200B,200B,-,-"},
        Garbled{"StatusWithPrefix", 7, "last_status=0x200B,0001,-,200B,200B,200B,200B,200B,-,-"},
        Garbled{"RepliesMoreThanPolls", 8, "last_reply_ms=21.3,-,-,-,21.3,0.0,99999.9,21.3,-,-,-"},
        Garbled{"ReplyOfALatePoll", 8, "last_reply_ms=21.3,-,-,0.0,21.3,0.0,99999.9,21.3,-,-"},
        Garbled{"ReplyOfAnUnansweredPoll", 8,
                "last_reply_ms=21.3,-,-,-,21.3,0.0,99999.9,21.3,-,4.0"},
        Garbled{"ReplyWithoutTenths", 8, "last_reply_ms=21,-,-,-,21.3,0.0,99999.9,21.3,-,-"},
        Garbled{"ReplyNegative", 8, "last_reply_ms=-1.0,-,-,-,21.3,0.0,99999.9,21.3,-,-"},
        Garbled{"ReplyTooLong", 8, "last_reply_ms=100000.0,-,-,-,21.3,0.0,99999.9,21.3,-,-"},
        Garbled{"SentOverflow", 9, "sent=99999999999999999999"}, Garbled{"SentHex", 9, "sent=0x10"},
        Garbled{"SentPlus", 9, "sent=+1234"}, Garbled{"SentEmpty", 9, "sent="},
        Garbled{"AnsweredAboveSent", 10, "answered=1235"},
        Garbled{"LateAboveTheUnanswered", 11, "late=35"},
        Garbled{"GarbledAboveSent", 12, "garbled=1235"},
        Garbled{"SilentNegative", 13, "silent_polls=-1"},
        Garbled{"LinkAgainstTheRule", 14, "link=up"}, Garbled{"LinkMissing", 14, nullptr},
        Garbled{"AgeWord", 15, "reply_age_ms=never"}, Garbled{"AgeNegative", 15, "reply_age_ms=-1"},
        Garbled{"ControllersUnsorted", 16, "controllers=3,1"},
        Garbled{"ControllersTwice", 16, "controllers=1,1"},
        Garbled{"ControllerZero", 16, "controllers=0,1"},
        Garbled{"ControllerSixteen", 16, "controllers=16"},
        Garbled{"ControllersTrailingComma", 16, "controllers=1,"},
        Garbled{"ControllersEmpty", 16, "controllers="},
        Garbled{"StatusLowerCase", 17, "status_word=0x200b"},
        Garbled{"StatusShort", 17, "status_word=0x20B"},
        Garbled{"StatusDecimal", 17, "status_word=8203"},
        Garbled{"TickNegative", 18, "tick_mono_ms=-5"},
        Garbled{"TickAfterNow", 18, "tick_mono_ms=81234791"},
        Garbled{"NowNone", 19, "now_mono_ms=none"}, Garbled{"NoEquals", 13, "silent_polls 2"},
        Garbled{"KeyCase", 9, "Sent=1234"}, Garbled{"BlankBeforeValue", 9, "sent= 1234"},
        Garbled{"SwappedKeys", 10, "sent=1234"}),
    [](const ::testing::TestParamInfo<Garbled>& info) { return std::string(info.param.name); });

TEST(LineView, AnotherVersionIsRefusedWithTheVersionsThisReaderKnows) {
  const std::string text = withLine(serialiseLineView(fullView()), 1, "version=1");
  const ParsedLineView parsed = parseLineView(text);
  ASSERT_FALSE(parsed.view);
  EXPECT_EQ(parsed.error, "format version 1, this reader knows 2");
}

TEST(LineView, RefusesTextsThatAreNoRecord) {
  const std::string good = serialiseLineView(fullView());
  std::string withNul = good;
  // The first line takes 24 bytes with its newline, so index 30 is the "n" of the key "version".
  // The high byte below goes to the same place.
  withNul[30] = '\0';
  std::string highByte = good;
  highByte[30] = '\xC3';
  // The four counters are lowered together so that they still agree among themselves; what stays
  // wrong is ten last polls against 2 sent.
  std::string lastPollsOverSent = withLine(good, 9, "sent=2");
  lastPollsOverSent = withLine(lastPollsOverSent, 10, "answered=1");
  lastPollsOverSent = withLine(lastPollsOverSent, 11, "late=0");
  lastPollsOverSent = withLine(lastPollsOverSent, 12, "garbled=0");
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty", ""},
      {"one newline", "\n"},
      {"no end of the last line", good.substr(0, good.size() - 1)},
      {"CR LF line ends",
       [&] {
         std::string crlf;
         for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
      {"a line more", good + "extra=1\n"},
      {"the record twice", good + good},
      {"an empty line after", good + "\n"},
      {"cut before the last two lines", withLine(withLine(good, 19, nullptr), 18, nullptr)},
      {"a NUL byte", withNul},
      {"a byte above ASCII", highByte},
      {"more last polls than polls", lastPollsOverSent},
      {"oversized", good + std::string(kLineViewMaxBytes, 'x') + "\n"},
      {"a kibibyte of newlines", std::string(1024, '\n')},
      {"HTTP", "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const auto& [what, text] : texts) {
    const ParsedLineView parsed = parseLineView(text);
    EXPECT_FALSE(parsed.view) << what;
    EXPECT_FALSE(parsed.error.empty()) << what;
  }
}

// Random bytes and random damage to a good record: the reader takes only what the writer
// would have written, byte for byte, and never reads out of bounds (the sanitizer build
// runs this too).
TEST(LineView, GarbageIsRefusedAndWhatIsTakenIsCanonical) {
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 random(20240501);
  const std::string good = serialiseLineView(fullView());
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      text.resize(std::uniform_int_distribution<std::size_t>(0, 1400)(random));
      // Even rounds build a text from nothing, taking turns between arbitrary bytes and bytes
      // picked from the good record; odd rounds make one to three edits to the good record.
      const int alphabet = round % 4 == 0 ? 256 : 0;  // any byte, or the record's own
      for (char& c : text) {
        c = alphabet != 0
                ? static_cast<char>(random() & 0xFF)
                : good[std::uniform_int_distribution<std::size_t>(0, good.size() - 1)(random)];
      }
    } else {
      text = good;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at =
            std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
        switch (random() % 3) {
          case 0:
            text[at] = static_cast<char>(random() & 0xFF);
            break;
          case 1:
            text.erase(at, 1);
            break;
          default:
            // The literal has 16 characters, ten digits and six others, so the remainder picks
            // among them and never reaches the terminating zero.
            text.insert(at, 1, "0123456789=,\n:x%"[random() % 16]);
            break;
        }
      }
    }
    const ParsedLineView parsed = parseLineView(text);
    if (parsed.view) {
      // Counted because the comparison below runs only for accepted texts: with none accepted, the
      // test would pass without having compared anything.
      ++taken;
      EXPECT_EQ(serialiseLineView(*parsed.view), text);
    } else {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
  // Some damage leaves a record (a digit for a digit): those must read as they are.
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace brovik
