/*
 * Carries out the port steps for the window's handlers and turns failures into boxes, counters and
 * state instead of return values. EnsurePortForSelection leads to Nastrojka_COM when the selection
 * has changed; writes and reads then use the handle kept in the shared state. Boxes for failed
 * transfers draw on one count shared by writes and reads, while those for opening and setup are
 * not limited. Timers run on while a box is open, so a nested handler may change the shared state
 * in the middle of a method; the transfers therefore keep their own error in a local.
 */
#include "link/ops/port_ops.h"

#include <string>
#include <string_view>

namespace brovik {
namespace {

// Box texts and captions.
constexpr std::string_view kOpenFailedText = " Нет доступа к СОМ порту № ";
constexpr std::string_view kOpenFailedCaption = "INVALID_HANDLE_VALUE";
constexpr std::string_view kSetupFailedText = " Ошибка инициализации СОМ порта № ";
constexpr std::string_view kTimeoutsFailedCaption = " Не могу настроить порт";
constexpr std::string_view kLineSettingsFailedCaption =
    " Порт отключен, отсутствует или уже в работе !";
constexpr std::string_view kWriteFailedText = "Проблема";
constexpr std::string_view kWriteFailedCaption = "Не могу отправить байт";
constexpr std::string_view kAlreadyExistsText =
    "ERROR_ALREADY_EXISTS -> повторное открытие при OPEN_ALWAYS";
constexpr std::string_view kAlreadyExistsCaption = "Дважды открываешь СОМ порт";
constexpr std::string_view kWritePendingText = "dwError = ERROR_IO_PENDING ";
constexpr std::string_view kReadEofText = "dwError = ERROR_HANDLE_EOF";
constexpr std::string_view kReadPendingText = "dwError = ERROR_IO_PENDING";
constexpr std::string_view kReadFailedCaption = "Не могу получить данные с Ремиконта";
constexpr std::string_view kSystemErrorPrefix = "Ошибка = GetLastError ( Возможно СОМ порт № ";
constexpr std::string_view kSystemErrorSuffix = " не настроен, отсутствует или уже подключен !!! )";

// The system-error caption is a 255-character buffer of blanks that the description
// overwrites from its start; the caption is the description, or the blanks when the
// system has none. At most 254 characters fit before the ending zero.
constexpr std::size_t kSystemErrorTextSize = 255;

// Cuts UTF-8 text to at most max characters without splitting a character.
std::string firstCharacters(const std::string& text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls before the first byte of the character that would be one too many: with max 2, "Нет"
    // (6 bytes) gives its first 4 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

// A refusal without words (a handle that is not open) is not told.
void PortOperations::tellCause(const OpenFailure& failure) {
  if (!failure.message.empty()) boxes_.tellCause(failure.message);
}

// The number is the selector's position at the moment of the call, not the one in portName or
// openPortNumber.
std::string PortOperations::portNumberText() const {
  return std::to_string(view_.selectorPosition());
}

// Spends a step even when it refuses the box. From 0, nine calls return true; the tenth brings the
// count to 10 and returns false, as do later ones until the count is lowered, which nothing in
// this class does.
bool PortOperations::budgetStep() {
  // The count stops at the limit: only its comparison with the limit matters.
  if (state_.errorBoxCount < kErrorBoxLimit) ++state_.errorBoxCount;
  return state_.errorBoxCount < kErrorBoxLimit;
}

void PortOperations::forceCounters() {
  state_.silentPolls = kForcedCounter;
  state_.replyStreak = kForcedCounter;
}

void PortOperations::Nastrojka_COM() {
  // The boxes give no cause: standard error tells it.
  OpenFailure failure;
  state_.portHandle = port_.open(state_.portName, failure);
  if (state_.portHandle == kNoPortHandle) {
    tellCause(failure);
    // Set before the box opens, so that handlers running inside it already see the failed mode.
    state_.mode = PollMode::PortFailed;
    state_.messageText = std::string(kOpenFailedText) + portNumberText();
    boxes_.showErrorBox(BoxOwner::Application, state_.messageText, std::string(kOpenFailedCaption));
    port_.close(state_.portHandle);
  }

  if (!port_.applyTimeouts(state_.portHandle, failure)) {
    tellCause(failure);
    // Forced before the box, so that handlers nested in it find both counters at 3.
    forceCounters();
    state_.messageText = std::string(kSetupFailedText) + portNumberText();
    boxes_.showErrorBox(BoxOwner::Application, state_.messageText,
                        std::string(kTimeoutsFailedCaption));
  }

  if (!port_.applyLineSettings(state_.portHandle, failure)) {
    tellCause(failure);
    forceCounters();
    state_.messageText = std::string(kSetupFailedText) + portNumberText();
    boxes_.showErrorBox(BoxOwner::Application, state_.messageText,
                        std::string(kLineSettingsFailedCaption));
  }
}

void PortOperations::EnsurePortForSelection() {
  const std::int32_t p = view_.selectorPosition();
  if (p != state_.openPortNumber) {
    // A port still held (the selection changed in the moment before the refresh
    // disabled the selector) is released first, so that it is not held until exit.
    if (state_.portHandle != kNoPortHandle) {
      port_.close(state_.portHandle);
      state_.portHandle = kNoPortHandle;
    }
    state_.portName = "COM" + std::to_string(p);
    Nastrojka_COM();
  }
  // Recorded even when the open failed: another call at the same position does nothing, so the
  // boxes do not come back until the selector moves or ClosePort runs.
  state_.openPortNumber = p;
}

void PortOperations::ClosePort() {
  port_.close(state_.portHandle);
  state_.portHandle = kNoPortHandle;
  // 0 is no selector position, so the next EnsurePortForSelection opens even the same port again.
  state_.openPortNumber = 0;
}

void PortOperations::MessageForRemikont(const std::uint8_t* data, std::int32_t count) {
  // The counter alternates between 1 and 0, so PeredK is hidden on one write and shown on the
  // next.
  state_.txBlink = state_.txBlink + 1;
  if (state_.txBlink > 1) state_.txBlink = 0;
  view_.setPeredK(state_.txBlink == 0);

  PortError error;
  const bool ok =
      port_.write(state_.portHandle, data, count > 0 ? static_cast<std::size_t>(count) : 0,
                  state_.bytesMoved, error);
  if (ok) return;

  // This takes the first budget step and the box below the second, so a plain failed write costs
  // two. From a count of 0, four such writes show eight boxes; the fifth shows only the
  // system-error box, at count 9, and its second box is refused at 10.
  ShowLastError(error);
  state_.lastError = error;

  if (budgetStep()) {
    boxes_.showErrorBox(BoxOwner::Application, std::string(kWriteFailedText),
                        std::string(kWriteFailedCaption));
    // Forced after the box closes, which replaces whatever nested handlers left in the counters.
    forceCounters();
  }
  // Tests the local error, as a handler nested in an earlier box may have replaced
  // state_.lastError. The kind is compared first so that other errors spend no budget step.
  if (error.kind == PortError::Kind::AlreadyExists && budgetStep()) {
    boxes_.showErrorBox(BoxOwner::Application, std::string(kAlreadyExistsText),
                        std::string(kAlreadyExistsCaption));
    forceCounters();
  }
  if (error.kind == PortError::Kind::IoPending && budgetStep()) {
    forceCounters();
    boxes_.showErrorBox(BoxOwner::Application, std::string(kWritePendingText),
                        std::string(kWriteFailedCaption));
  }
}

std::uint32_t PortOperations::ReadFromGateway(std::uint8_t* buffer, std::int32_t count) {
  PortError error;
  ReadResult got;
  const bool ok = port_.read(state_.portHandle, buffer,
                             count > 0 ? static_cast<std::size_t>(count) : 0, got, error);
  state_.bytesMoved = got.moved;
  lastByte_ = got.lastByte;
  const std::uint32_t moved = state_.bytesMoved;
  if (ok) return moved;

  state_.lastError = error;
  // Only this kind and IoPending show a box; a read that fails otherwise leaves its trace in
  // lastError alone and spends no budget.
  if (error.kind == PortError::Kind::HandleEof && budgetStep()) {
    forceCounters();
    boxes_.showErrorBox(BoxOwner::Application, std::string(kReadEofText),
                        std::string(kReadFailedCaption));
  }
  if (error.kind == PortError::Kind::IoPending && budgetStep()) {
    forceCounters();
    boxes_.showErrorBox(BoxOwner::Application, std::string(kReadPendingText),
                        std::string(kReadFailedCaption));
  }
  return moved;
}

std::size_t PortOperations::WaitingBytes() {
  std::size_t count = 0;
  PortError ignored;
  return port_.waiting(state_.portHandle, count, ignored) ? count : 0;
}

std::optional<std::chrono::steady_clock::time_point> PortOperations::LastByteTime() const {
  return lastByte_;
}

bool PortOperations::TimedLine() const {
  return port_.timedLine(state_.portHandle);
}

void PortOperations::ShowLastError(const PortError& error) {
  // The blanks remain as the caption when the system gives no description.
  state_.systemErrorText.assign(kSystemErrorTextSize, ' ');
  const std::string description = firstCharacters(port_.describe(error), kSystemErrorTextSize - 1);
  if (!description.empty()) state_.systemErrorText = description;

  // When the budget refuses the box, the counters and messageText stay as they were.
  if (budgetStep()) {
    forceCounters();
    state_.messageText =
        std::string(kSystemErrorPrefix) + portNumberText() + std::string(kSystemErrorSuffix);
    boxes_.showErrorBox(BoxOwner::None, state_.messageText, state_.systemErrorText);
  }
  state_.systemErrorText.clear();
}

}  // namespace brovik
