#include "log/cp1251.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace brovik {
namespace {

// The length of the source character at text[at]: one byte in a single-byte encoding, a
// lead byte and its continuation bytes in UTF-8.
using CharacterLength = std::size_t (*)(std::string_view text, std::size_t at);

std::size_t singleByte(std::string_view, std::size_t) {
  return 1;
}

std::size_t utf8Sequence(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

// Converts text with iconv. A character that the source does not define or the target
// cannot hold becomes mark. Without a converter, ASCII is kept and the rest marked.
std::string convert(const char* to, const char* from, std::string_view text, std::string_view mark,
                    CharacterLength length) {
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (std::size_t at = 0; at < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++at;
      } else {
        out += mark;
        at += length(text, at);
      }
    }
    return out;
  }
  std::vector<char> in(text.begin(), text.end());
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char chunk[256];
  while (inLeft > 0) {
    char* outPtr = chunk;
    std::size_t outLeft = sizeof chunk;
    std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: skip one character and mark it.
    out += mark;
    const std::size_t skip = std::min(inLeft, length(text, text.size() - inLeft));
    inPtr += skip;
    inLeft -= skip;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string toWindows1251(std::string_view utf8) {
  return convert("CP1251", "UTF-8", utf8, "?", utf8Sequence);
}

std::string fromWindows1251(std::string_view cp1251) {
  return convert("UTF-8", "CP1251", cp1251, "\uFFFD", singleByte);
}

}  // namespace brovik
