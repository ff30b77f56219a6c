#pragma once

#include <string>
#include <string_view>

namespace brovik {

// Converts UTF-8 text to single-byte Windows-1251, the encoding of everything that goes
// to the gateway line and into the event log. Characters that Windows-1251 cannot hold
// become '?'. This is the one place in the program where that conversion happens.
std::string toWindows1251(std::string_view utf8);

// Converts Windows-1251 text, the log's encoding, to UTF-8. The one byte that
// Windows-1251 leaves undefined (0x98) becomes U+FFFD.
std::string fromWindows1251(std::string_view cp1251);

}  // namespace brovik
