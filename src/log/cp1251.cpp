#include "log/cp1251.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace brovik {

std::string toWindows1251(std::string_view utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: keep the plain ASCII bytes, mark the rest.
    std::string out;
    for (unsigned char c : utf8) {
      if (c < 0x80)
        out.push_back(static_cast<char>(c));
      else if ((c & 0xC0) != 0x80)
        out.push_back('?');
    }
    return out;
  }
  std::string out;
  std::vector<char> in(utf8.begin(), utf8.end());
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
    // EILSEQ or EINVAL: skip one UTF-8 sequence and mark it.
    out.push_back('?');
    do {
      ++inPtr;
      --inLeft;
    } while (inLeft > 0 && (static_cast<unsigned char>(*inPtr) & 0xC0) == 0x80);
  }
  iconv_close(cd);
  return out;
}

}  // namespace brovik
