// A check's one JSON document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_fixtures.h"
#include "check_json.h"
#include "link/state/frames.h"

namespace brovik::line {
namespace {
using ::testing::HasSubstr;

// The names of the members of a JSON object, at its top level.
std::vector<std::string> topLevelKeys(const std::string& json) {
  // This is a scan, not a full JSON parser. depth counts open objects and arrays alike, and a
  // string at depth 1 with a colon right after it is a key. For {"a":{"b":1},"c":["d"]} it returns
  // a and c, as b and d stand at depth 2. It relies on documents written without a space before
  // the colon.
  std::vector<std::string> keys;
  int depth = 0;
  bool inString = false;
  std::string current;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      // The backslash and the character after it are taken together, so an escaped quote does not
      // end the string.
      if (c == '\\') {
        current += c;
        current += json[++i];
      } else if (c == '"') {
        inString = false;
        // A string value at the same depth is followed by a comma or a bracket, which keeps it out
        // of the keys.
        if (depth == 1 && i + 1 < json.size() && json[i + 1] == ':') keys.push_back(current);
      } else {
        current += c;
      }
    } else if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

TEST(CheckTexts, TheJsonDocumentHasOneShapeWhateverHappened) {
  TimeZone zone("UTC");
  // The vectors are compared element by element, so the order of the members is fixed along with
  // their names.
  const std::vector<std::string> shape = {
      "format", "state",   "exit",  "status_line", "port",          "device", "thresholds",
      "polls",  "summary", "error", "window",      "view_squatter", "judged"};
  // One answered poll with controllers 1,2,3 and one of bytes without a frame, judged with
  // controller 1 expected. The figures checked at the end of the test follow from this.
  const CheckReport polled = reportOf(pattern("yg"), {}, rules("100:", "1:", std::vector<int>{1}));
  const CheckReport held = errorReport(
      {"COM2", "/dev/ttyS1"}, {"held", "COM2 is held", CheckState::Unknown, {{42, "brovik"}}});
  const CheckReport usage =
      errorReport({}, {"usage", "check: --polls needs a number", CheckState::Unknown, {}});
  CheckReport viewed = reportOf(pattern("yy"), {}, rules("100:", "1:", std::nullopt));
  // The polls are the same as in a check of its own; setting window alone turns "judged" from
  // "polls" to "window".
  viewed.window = WindowSource{42, LineView{}, 100, "operator", "program file"};
  // Whose polls were judged, for a monitoring system that keeps it apart from the state.
  const std::pair<const CheckReport*, const char*> judged[] = {
      {&polled, "polls"}, {&held, "none"}, {&usage, "none"}, {&viewed, "window"}};
  for (const auto& [r, whose] : judged) {
    EXPECT_EQ(topLevelKeys(jsonDocument(*r)), shape) << jsonDocument(*r);
    EXPECT_THAT(jsonDocument(*r),
                ::testing::EndsWith(std::string(R"("judged":")") + whose + "\"}"));
  }
  // With no polls the percentages are 0.0, and what could not be measured is null. The default
  // thresholds are still written out.
  EXPECT_EQ(
      jsonDocument(held),
      R"({"format":1,"state":"UNKNOWN","exit":3,"status_line":"DEZ UNKNOWN - COM2 is held",)"
      R"("port":"COM2","device":"/dev/ttyS1","thresholds":{"warning":"100:","critical":"1:",)"
      R"("expect":null,"expect_critical":false,"timeout_s":0},"polls":[],"summary":{"polls":0,)"
      R"("answered":0,"answered_percent":0.0,"late":0,"replied_percent":0.0,"unanswered":0,)"
      R"("garbled":0,"silent_at_end":0,"link_up":false,"controllers":null,)"
      R"("controllers_from_late_reply":false,"controllers_changed_at":null,"missing":[],)"
      R"("unexpected":[],"reply_ms_median":null,"reply_ms_min":null,"reply_ms_max":null,)"
      R"("cts_blocked_polls":0,"output_stuck_polls":0,"disconnected":false,)"
      R"("interrupted":false,"signal":null,"timed_out":false,"waited_for_port_s":0.0},)"
      R"("error":{"kind":"held","message":"COM2 is held",)"
      R"("holders":[{"pid":42,"command":"brovik"}]},"window":null,"view_squatter":null,)"
      R"("judged":"none"})");
  // Status 7 has bits 0, 1 and 2 set, which are controllers 1, 2 and 3. The +00:00 depends on the
  // zone set at the top of the test.
  const std::string doc = jsonDocument(polled);
  EXPECT_THAT(
      doc,
      HasSubstr(R"("polls":[{"n":1,"time":"2024-05-01T11:03:07.123+00:00",)"
                R"("answered":true,"late":false,"garbled":false,"reply_ms":30.0,"late_ms":null,)"
                R"("gap_ms":null,"read_ms":null,"status":7,)"
                R"("controllers":[1,2,3],"bytes":7,"received":"","drained":0,)"
                R"("error":null,)"
                R"("disconnected":false,"cts_blocked":false,"cts":null,)"
                R"("hardware_flow_control":false,"output_queued":0,)"
                R"("output_stalled":false},{"n":2,)"));
  // One of two polls answered gives 50.0. The garbled poll counts under "garbled" and under
  // "unanswered" too, as it brought no reply frame.
  EXPECT_THAT(doc, HasSubstr(R"("answered_percent":50.0,"late":0,"replied_percent":50.0,)"
                             R"("unanswered":1,"garbled":1,)"));
  // Controllers 1,2,3 answered and 1 was expected, which leaves 2 and 3 as unexpected.
  EXPECT_THAT(doc, HasSubstr(R"("controllers":[1,2,3],"controllers_from_late_reply":false,)"
                             R"("controllers_changed_at":null,)"
                             R"("missing":[],"unexpected":[2,3],)"));
  EXPECT_THAT(doc, HasSubstr(R"("error":null,"window":null,)"));
}

}  // namespace
}  // namespace brovik::line
