#pragma once

// The options of a command as one table, which both the parser and the help's option lines
// read: a command's options are named once.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::line {

// One row: an option ("--timeout", with its short form "-t" and the name of its value
// "SECONDS"; a flag has none), or a positional argument ("COMn", which the parser leaves
// to the command). A row without help text has no line in the help: a second short form
// of an option ("-vv" for --verbose), or an option that the help tells in its prose.
struct Option {
  std::string_view name;
  std::string_view shortName = {};
  std::string_view argument = {};
  const char* help = nullptr;  // marked with N_(), translated when the help is made

  bool positional() const { return !name.starts_with("-"); }
  bool takesValue() const { return !argument.empty(); }
};

// The options and positional arguments of one command line.
struct ParsedArgs {
  std::map<std::string, std::string> values;  // option -> its value ("" for a flag)
  std::vector<std::string> positional;
  bool help = false;  // --help or -h, which every command takes
  std::string error;

  bool has(const std::string& name) const { return values.contains(name); }
};

// Reads args against a command's table. "--name value", "--name=value" and a short
// option's value in the same argument ("-t5") all work; a later option of the same name
// wins; "--" ends the options.
ParsedArgs parseArgs(const std::vector<std::string>& args, std::span<const Option> options);

// The option lines of a help: each row with help text, its names in a column of
// kHelpColumn, its text (translated, then filled with args) beside them, further lines of
// the text under it. Names too long for the column stand on a line of their own.
inline constexpr std::size_t kHelpColumn = 25;
std::string optionLines(std::span<const Option> options,
                        std::initializer_list<std::string_view> args = {});

// A whole number from least to most, in digits only; nothing for any other text.
std::optional<long long> parseCount(const std::string& text, long long least, long long most);

// The folder an option names, made absolute; fallback when it is not given.
std::filesystem::path folderOption(const ParsedArgs& p, const std::string& name,
                                   const std::filesystem::path& fallback);

}  // namespace brovik::line
