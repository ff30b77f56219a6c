/*
 * Builds the whole report as one string, then writes and flushes it, so that the output does not
 * linger in the stream's buffer.
 */
#include "check_print.h"

#include <string>

#include "check_json.h"
#include "check_text.h"

namespace brovik::line {

std::string reportText(const CheckReport& report, const CheckOptions& options) {
  // JSON goes first: quiet and verbose shape only the text lines.
  if (options.json) return jsonDocument(report) + "\n";
  std::string text;
  for (const std::string& line : textOutput(report, options.quiet, options.verbose))
    text += line + "\n";
  return text;
}

void printReport(const CheckReport& report, const CheckOptions& options, std::FILE* out) {
  const std::string text = reportText(report, options);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace brovik::line
