/*
 * Checks how the port operations open, close, write and read a port, and which boxes, counters and
 * state fields come out when the port layer refuses. Each test makes the fake port layer fail in a
 * chosen way, calls the operations, then compares the boxes the fake recorded with the shared link
 * state. Most writes and reads follow a call to EnsurePortForSelection, so that boxes of the open
 * do not mix with theirs. Much turns on whether the two counters are forced to 3 before or after a
 * box opens, and on how much of the box budget is spent.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/box_texts.h"
#include "common/on_fakes.h"
#include "link/ops/port_ops.h"
#include "port/process/diagnostics.h"

namespace brovik {
namespace {

using testing::FakeBoxes;
using testing::OnFakes;
using testing::OnFakesTest;

// Has to stand above kSystemBox, which is built from it: objects in one source file are
// initialised in the order of their definitions.
const std::string kSystemBoxText(testing::kSystemErrorBoxText);

class PortOpsTest : public OnFakesTest<> {
 protected:
  // Joins text and caption so that a whole run of boxes, order included, compares in one check.
  // PrintTo further down cuts at the same separator, so the two must change together.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes_.shown) out.push_back(b.text + " | " + b.caption);
    return out;
  }
  // Writes the polling state directly, without a start handler. Both counters begin at 0, so a
  // later 3 shows that the port operations forced them.
  void startPolling() {
    state_.mode = PollMode::Polling;
    state_.silentPolls = 0;
    state_.replyStreak = 0;
  }
};

TEST_F(PortOpsTest, FailedOpenShowsThreeBoxesAndLeavesThePortFailed) {
  view_.position = 7;
  startPolling();
  port_.openFails = true;
  port_.openFailureMessage = "COM7: no such device";
  ::testing::internal::CaptureStderr();
  // A failed open does not end the work: the later boxes come from this same call, with no handle
  // held.
  ops_.EnsurePortForSelection();
  // The boxes give no cause: it is told beside them, once, for the window to say. The
  // steps tried on no open port have nothing to add. The port operations print nothing.
  EXPECT_EQ(boxes_.causes, std::vector<std::string>{"COM7: no such device"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(port_.opened, std::vector<std::string>{"COM7"});
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         " Нет доступа к СОМ порту № 7 | INVALID_HANDLE_VALUE",
                         " Ошибка инициализации СОМ порта № 7 |  Не могу настроить порт",
                         " Ошибка инициализации СОМ порта № 7 |  Порт отключен, отсутствует или "
                         "уже в работе !",
                     }));
  for (const auto& b : boxes_.shown) EXPECT_EQ(b.owner, BoxOwner::Application);
  // The mode fails before the first box; the counters are forced before the second.
  EXPECT_EQ(boxes_.shown[0].mode, PollMode::PortFailed);
  EXPECT_EQ(boxes_.shown[0].silentPolls, 0);
  EXPECT_EQ(boxes_.shown[1].silentPolls, 3);
  EXPECT_EQ(state_.mode, PollMode::PortFailed);
  EXPECT_EQ(state_.silentPolls, 3);
  EXPECT_EQ(state_.replyStreak, 3);
  EXPECT_EQ(state_.portHandle, kNoPortHandle);
  // The number of the refused port is kept although no handle is held. The second call below finds
  // the same selection and opens nothing.
  EXPECT_EQ(state_.openPortNumber, 7);
  EXPECT_EQ(state_.errorBoxCount, 0);  // outside the transfer budget

  // The same selection again: no retry, no box.
  ops_.EnsurePortForSelection();
  EXPECT_EQ(port_.opened.size(), 1u);
  EXPECT_EQ(boxes_.shown.size(), 3u);
}

// Refused time-outs weigh less than a refused open: one box and both counters forced to 3, but the
// handle and the polling mode stay. The 2 in the text is the port selected when a test leaves the
// view's position alone.
TEST_F(PortOpsTest, PortThatRefusesTheTimeoutsStaysOpen) {
  startPolling();
  port_.timeoutsFail = true;
  ops_.EnsurePortForSelection();
  EXPECT_EQ(texts(), std::vector<std::string>{
                         " Ошибка инициализации СОМ порта № 2 |  Не могу настроить порт"});
  EXPECT_EQ(boxes_.shown[0].silentPolls, 3);  // forced before the box
  EXPECT_EQ(state_.mode, PollMode::Polling);
  EXPECT_NE(state_.portHandle, kNoPortHandle);
  EXPECT_EQ(state_.silentPolls, 3);
  EXPECT_EQ(state_.replyStreak, 3);
}

TEST_F(PortOpsTest, OpenAndCloseFollowTheSelection) {
  startPolling();
  ops_.EnsurePortForSelection();
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(state_.portName, "COM2");
  EXPECT_EQ(state_.openPortNumber, 2);
  // Kept aside because the next open replaces the handle in the state, and the list of closed
  // handles is compared with it.
  const int first = state_.portHandle;
  EXPECT_NE(first, kNoPortHandle);
  // A successful open forces nothing, so the counter is still the 0 set by startPolling.
  EXPECT_EQ(state_.silentPolls, 0);

  // A new selection before the refresh disabled the selector: the held port is released
  // before the other is opened.
  view_.position = 5;
  ops_.EnsurePortForSelection();
  EXPECT_EQ(port_.opened, (std::vector<std::string>{"COM2", "COM5"}));
  EXPECT_EQ(port_.closed, std::vector<int>{first});
  EXPECT_EQ(state_.openPortNumber, 5);

  const int second = state_.portHandle;
  ops_.ClosePort();
  EXPECT_EQ(port_.closed, (std::vector<int>{first, second}));
  EXPECT_EQ(state_.portHandle, kNoPortHandle);
  // Closing resets the number together with the handle, unlike a failed open, which keeps the
  // number.
  EXPECT_EQ(state_.openPortNumber, 0);
  ops_.ClosePort();  // nothing open: harmless
  EXPECT_EQ(port_.closed.size(), 2u);
}

struct WriteCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  PortError error;
  std::vector<std::string> boxes;
};

// A row as the test list shows it: the error, then the caption of each box in order.
void PrintTo(const WriteCase& c, std::ostream* os) {
  // Without a default label, a compiler that checks enum switches can point here when a kind is
  // added.
  switch (c.error.kind) {
    case PortError::Kind::None:
      *os << "no error";
      break;
    case PortError::Kind::HandleEof:
      *os << "HandleEof";
      break;
    case PortError::Kind::AlreadyExists:
      *os << "AlreadyExists";
      break;
    case PortError::Kind::IoPending:
      *os << "IoPending";
      break;
    case PortError::Kind::Errno:
      *os << "errno " << c.error.sysErrno;
      break;
  }
  *os << " -> boxes";
  // The separator is three bytes long, so adding 3 to its position lands on the caption: "Проблема
  // | Не могу отправить байт" prints as "Не могу отправить байт". Searching from the end keeps
  // this right even if the text itself holds a separator.
  for (const std::string& box : c.boxes) *os << " \"" << box.substr(box.rfind(" | ") + 3) << '"';
}

// The fixture already is a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class WriteFailure : public PortOpsTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFailure, ShowsItsBoxesInOrder) {
  const WriteCase& c = GetParam();
  ops_.EnsurePortForSelection();
  port_.writeErrors.push_back(c.error);
  const std::uint8_t byte = 0x55;
  ops_.MessageForRemikont(&byte, 1);

  EXPECT_EQ(texts(), c.boxes);
  // The system-error box comes first and has no owner; the boxes after it belong to the
  // application.
  EXPECT_EQ(boxes_.shown[0].owner, BoxOwner::None);
  for (std::size_t i = 1; i < boxes_.shown.size(); ++i) {
    EXPECT_EQ(boxes_.shown[i].owner, BoxOwner::Application);
  }
  // Each box shown on the write path counts against the budget, unlike the boxes of a failed open.
  EXPECT_EQ(state_.errorBoxCount, static_cast<int>(c.boxes.size()));
  EXPECT_EQ(state_.lastError, c.error);
  EXPECT_EQ(state_.silentPolls, 3);
  EXPECT_EQ(state_.replyStreak, 3);
  EXPECT_TRUE(state_.systemErrorText.empty());
}

// The caption is the fake port's description, which is why it is the same for rows with an errno
// and rows without.
const std::string kSystemBox = kSystemBoxText + " | Ошибка ввода/вывода";
const std::string kProblemBox = "Проблема | Не могу отправить байт";

// Every row begins with the same two boxes; the kind alone decides whether a third follows. Errno
// 38 must behave like errno 5, so a number that matches another kind's code must not select that
// kind's box. The IO_PENDING text ends in a space here, before the separator; the text for reads
// does not.
INSTANTIATE_TEST_SUITE_P(
    Codes, WriteFailure,
    ::testing::Values(
        WriteCase{"Errno", PortError::fromErrno(5), {kSystemBox, kProblemBox}},
        WriteCase{
            "ErrnoWithTheNumberOfHandleEof", PortError::fromErrno(38), {kSystemBox, kProblemBox}},
        WriteCase{"AlreadyExists",
                  {PortError::Kind::AlreadyExists, 0},
                  {kSystemBox, kProblemBox,
                   "ERROR_ALREADY_EXISTS -> повторное открытие при OPEN_ALWAYS | Дважды "
                   "открываешь СОМ порт"}},
        WriteCase{
            "IoPending",
            {PortError::Kind::IoPending, 0},
            {kSystemBox, kProblemBox, "dwError = ERROR_IO_PENDING  | Не могу отправить байт"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PortOpsTest, ForcingBeforeOrAfterEachBox) {
  // A tick inside a box changes the counters; forcing that comes after the box overrides
  // it, forcing that came before the box does not.
  ops_.EnsurePortForSelection();
  // Stands in for a timer tick that runs while a box is open. The values 40 and 50 differ from 3,
  // so the end value tells which side wrote last.
  boxes_.whileOpen = [&](const FakeBoxes::Box&) {
    state_.silentPolls = 40;
    state_.replyStreak = 50;
  };
  const std::uint8_t byte = 0;

  port_.writeErrors.push_back(PortError::fromErrno(5));  // system box (before), Problem (after)
  ops_.MessageForRemikont(&byte, 1);
  // The second box forces after it closes, so its 3 replaces the 40 written inside it.
  EXPECT_EQ(state_.silentPolls, 3);

  port_.writeErrors.push_back({PortError::Kind::IoPending, 0});  // last box forces before
  ops_.MessageForRemikont(&byte, 1);
  EXPECT_EQ(state_.silentPolls, 40);
  EXPECT_EQ(state_.replyStreak, 50);
  // The fake noted the counter before the hook ran, which shows the 3 was already there when the
  // box opened.
  EXPECT_EQ(boxes_.shown.back().silentPolls, 3);
}

TEST_F(PortOpsTest, BudgetAllowsNineBoxesPerRun) {
  ops_.EnsurePortForSelection();
  // Leaves room for one box: the first step raises the count to 9 and shows, the second raises it
  // to 10 and stays silent. The count moves on without a box, so the checks ask for at least 10,
  // not an exact value.
  state_.errorBoxCount = 8;
  const std::uint8_t byte = 0;
  port_.writeErrors.push_back(PortError::fromErrno(5));
  ops_.MessageForRemikont(&byte, 1);
  EXPECT_EQ(texts(), std::vector<std::string>{kSystemBox});  // step 9 shown, step 10 silent
  EXPECT_GE(state_.errorBoxCount, 10);

  // Spent: failures show nothing and force nothing, but still record the error.
  state_.silentPolls = 17;
  state_.replyStreak = 18;
  port_.writeErrors.push_back({PortError::Kind::IoPending, 0});
  ops_.MessageForRemikont(&byte, 1);
  port_.gateway = [](std::vector<std::uint8_t>&) {
    return PortError{PortError::Kind::HandleEof, 0};
  };
  std::uint8_t buffer[30] = {};
  ops_.ReadFromGateway(buffer, 30);
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(state_.silentPolls, 17);
  EXPECT_EQ(state_.replyStreak, 18);
  EXPECT_EQ(state_.lastError.kind, PortError::Kind::HandleEof);
  EXPECT_GE(state_.errorBoxCount, 10);
}

TEST_F(PortOpsTest, ReadFailures) {
  struct Case {
    const char* name;
    PortError error;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"HandleEof",
       {PortError::Kind::HandleEof, 0},
       {"dwError = ERROR_HANDLE_EOF | Не могу получить данные с Ремиконта"}},
      {"IoPending",
       {PortError::Kind::IoPending, 0},
       {"dwError = ERROR_IO_PENDING | Не могу получить данные с Ремиконта"}},
      {"OtherErrno", PortError::fromErrno(5), {}},
      {"ErrnoWithTheNumberOfHandleEof", PortError::fromErrno(38), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each row, so boxes, the budget count and forced counters do not carry over
    // to the next.
    OnFakes f;
    f.ops.EnsurePortForSelection();
    // Any value but 3 would do: a row without a box must leave this 1 in place.
    f.state.silentPolls = 1;
    f.port.gateway = [&](std::vector<std::uint8_t>&) { return c.error; };
    std::uint8_t buffer[30] = {};
    f.ops.ReadFromGateway(buffer, 30);
    std::vector<std::string> shown;
    for (const auto& b : f.boxes.shown) {
      shown.push_back(b.text + " | " + b.caption);
      EXPECT_EQ(b.owner, BoxOwner::Application);
      EXPECT_EQ(b.silentPolls, 3);  // forced before the box
    }
    EXPECT_EQ(shown, c.boxes);
    EXPECT_EQ(f.state.errorBoxCount, static_cast<int>(c.boxes.size()));
    EXPECT_EQ(f.state.silentPolls, c.boxes.empty() ? 1 : 3);
    // An errno that shows no box on a read is still recorded as the last error.
    EXPECT_EQ(f.state.lastError, c.error);
  }
}

TEST_F(PortOpsTest, SilentReadIsASuccess) {
  ops_.EnsurePortForSelection();
  std::uint8_t buffer[30] = {};
  // A mark that the read has to overwrite: ending at 0 proves the count was stored even though
  // nothing arrived.
  state_.bytesMoved = 99;
  ops_.ReadFromGateway(buffer, 30);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(state_.bytesMoved, 0u);
  EXPECT_EQ(state_.errorBoxCount, 0);
}

TEST_F(PortOpsTest, TransmitLampAlternatesWithEveryWrite) {
  ops_.EnsurePortForSelection();
  const std::uint8_t byte = 0;
  ops_.MessageForRemikont(&byte, 1);
  // The middle write fails, yet the lamp takes its turn as with the writes around it.
  port_.writeErrors.push_back(PortError::fromErrno(5));
  ops_.MessageForRemikont(&byte, 1);
  ops_.MessageForRemikont(&byte, 1);
  EXPECT_EQ(view_.peredKHistory, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(state_.txBlink, 1);
}

TEST_F(PortOpsTest, CaptionWithoutADescriptionIsTheBlankBuffer) {
  ops_.EnsurePortForSelection();
  port_.description = "";
  port_.writeErrors.push_back(PortError::fromErrno(5));
  const std::uint8_t byte = 0;
  ops_.MessageForRemikont(&byte, 1);
  ASSERT_FALSE(boxes_.shown.empty());
  // With no description the caption is 255 spaces, not an empty string.
  EXPECT_EQ(boxes_.shown[0].caption, std::string(255, ' '));

  // A long description is cut to what the caption buffer holds, whole characters only.
  OnFakes f;
  // Each "ж" takes two bytes in UTF-8, so this is 253 + 4 = 257 bytes. The limit of 255 leaves
  // room for one of them, and the result is 253 + 2 bytes.
  f.port.description = std::string(253, 'x') + "жж";
  f.port.writeErrors.push_back(PortError::fromErrno(5));
  f.ops.MessageForRemikont(&byte, 1);
  EXPECT_EQ(f.boxes.shown[0].caption, std::string(253, 'x') + "ж");
}

TEST_F(PortOpsTest, WriteToAFailedPortFails) {
  port_.openFails = true;
  ops_.EnsurePortForSelection();
  // Drops the boxes of the failed open, so that the two counted below belong to the write.
  boxes_.shown.clear();
  const std::uint8_t byte = 0;
  ops_.MessageForRemikont(&byte, 1);
  // The write is still handed to the port layer, with the no-port handle, and fails there like any
  // other write.
  EXPECT_EQ(port_.writes.back().handle, kNoPortHandle);
  EXPECT_EQ(texts().size(), 2u);
}

}  // namespace
}  // namespace brovik
