#pragma once

#include <string_view>

// The error boxes of port 2 as the operator reads them, text and caption, written out
// here once for every test that looks for them. They are never taken from the program's
// constants, so that a wrong text in the program still fails.
namespace brovik::testing {

struct BoxText {
  std::string_view text;
  std::string_view caption;
};

inline constexpr BoxText kOpenFailedBoxText{" Нет доступа к СОМ порту № 2", "INVALID_HANDLE_VALUE"};
inline constexpr BoxText kTimeoutsFailedBoxText{" Ошибка инициализации СОМ порта № 2",
                                                " Не могу настроить порт"};
inline constexpr BoxText kLineSettingsFailedBoxText{
    " Ошибка инициализации СОМ порта № 2", " Порт отключен, отсутствует или уже в работе !"};
inline constexpr BoxText kWriteFailedBoxText{"Проблема", "Не могу отправить байт"};
inline constexpr BoxText kReadEofBoxText{"dwError = ERROR_HANDLE_EOF",
                                         "Не могу получить данные с Ремиконта"};
// The system-error box's caption is the system's description of the error.
inline constexpr std::string_view kSystemErrorBoxText =
    "Ошибка = GetLastError ( Возможно СОМ порт № 2 не настроен, отсутствует или уже подключен !!! "
    ")";

}  // namespace brovik::testing
