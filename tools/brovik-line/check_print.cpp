#include "check_print.h"

#include <string>

#include "check_json.h"
#include "check_text.h"
#include "port/process/diagnostics.h"

namespace brovik::line {

void printReport(const CheckReport& report, const CheckOptions& options, std::FILE* out) {
  if (options.json) {
    writeLine(out, jsonDocument(report));
    return;
  }
  std::string text;
  for (const std::string& line : textOutput(report, options.quiet, options.verbose))
    text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace brovik::line
