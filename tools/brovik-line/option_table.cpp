/*
 * Turns the argument list of a command into a ParsedArgs by looking options up in the command's
 * table, and writes help lines from the same kind of table. parseArgs stops at the first error and
 * leaves the values read so far in place, so a caller looks at help and error before the values.
 * parseCount and folderOption then turn the text of a value into a number or a path.
 */
#include "option_table.h"

#include <algorithm>

#include "port/process/language.h"

namespace brovik::line {
namespace {

// The row of an option by its long or short name; nullptr for one the command lacks.
const Option* findOption(std::span<const Option> options, std::string_view name) {
  for (const Option& o : options) {
    if (!o.positional() && (o.name == name || (!o.shortName.empty() && o.shortName == name))) {
      return &o;
    }
  }
  return nullptr;
}

}  // namespace

ParsedArgs parseArgs(const std::vector<std::string>& args, std::span<const Option> options) {
  ParsedArgs p;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size() && p.error.empty(); ++i) {
    std::string arg = args[i];
    // An empty argument and a lone "-" are too short to be options and count as positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      p.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    const Option* option = nullptr;
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
      option = findOption(options, arg);
    } else {
      option = findOption(options, arg);
      // The whole argument is looked up first, so a row named "-vv" matches as itself. Otherwise
      // "-t5" is cut into "-t" and the value "5", if the row of "-t" takes a value.
      if (!option && arg.size() > 2) {
        const Option* joined = findOption(options, arg.substr(0, 2));
        if (joined && joined->takesValue()) {
          option = joined;
          inlineValue = arg.substr(2);
        }
      }
      // Errors name the long form of a short option.
      if (option) arg = std::string(option->name);
    }
    if (!option) {
      p.error = fill(_("unknown option {1}"), {arg});
    } else if (!option->takesValue()) {
      if (inlineValue) {
        p.error = fill(_("{1} takes no value"), {arg});
      } else {
        p.values[arg] = "";
      }
    } else if (inlineValue) {
      p.values[arg] = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even if it starts with "-"; the
      // increment keeps it from being read again as an option.
      p.values[arg] = args[++i];
    } else {
      p.error = fill(_("{1} needs a value"), {arg});
    }
  }
  return p;
}

std::string optionLines(std::span<const Option> options,
                        std::initializer_list<std::string_view> args) {
  const std::string indent(kHelpColumn, ' ');
  std::string text;
  for (const Option& o : options) {
    if (!o.help) continue;
    std::string names = "  ";
    if (!o.shortName.empty()) names += std::string(o.shortName) + ", ";
    names += o.name;
    if (o.takesValue()) names += " " + std::string(o.argument);
    // Two spaces must fit after the names: with 25 columns, names of up to 23 characters, their
    // leading spaces included, share the line with their text.
    if (names.size() + 2 <= kHelpColumn) {
      names.resize(kHelpColumn, ' ');
    } else {
      names += "\n" + indent;
    }
    std::string body = fill(_(o.help), args);
    for (std::size_t nl = 0; (nl = body.find('\n', nl)) != std::string::npos; nl += 1) {
      // No indent follows the last line break, or the next option's line would start with it.
      if (nl + 1 == body.size()) break;
      body.insert(nl + 1, indent);
    }
    if (!body.ends_with('\n')) body += '\n';
    text += names + body;
  }
  return text;
}

std::optional<long long> parseCount(const std::string& text, long long least, long long most) {
  // Nine digits at most keep std::stoll within its range, so it cannot throw here.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const long long value = std::stoll(text);
  if (value < least || value > most) return std::nullopt;
  return value;
}

std::filesystem::path folderOption(const ParsedArgs& p, const std::string& name,
                                   const std::filesystem::path& fallback) {
  if (!p.has(name)) return fallback;
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(p.values.at(name), ec);
  return ec ? std::filesystem::path(p.values.at(name)) : path;
}

}  // namespace brovik::line
