#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::line {

// A JSON string: quoted, with every character outside printable ASCII escaped, so that
// the text is ASCII whatever the input. Bytes that are no UTF-8 become U+FFFD.
std::string jsonString(std::string_view utf8);

// A JSON object written member by member in the order given.
class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& integer(std::string_view key, long long value);
  // A number with a fixed count of decimals.
  JsonObject& number(std::string_view key, double value, int decimals);
  JsonObject& null(std::string_view key);
  // The value, or null when there is none (an empty text counts as none).
  JsonObject& optionalText(std::string_view key, std::string_view value);
  JsonObject& optionalInteger(std::string_view key, const std::optional<long long>& value);
  JsonObject& optionalNumber(std::string_view key, const std::optional<double>& value,
                             int decimals);
  // A value that is JSON already (an array, an object).
  JsonObject& raw(std::string_view key, std::string_view json);

  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject& member(std::string_view key, std::string_view json);
  std::string members_;
};

std::string jsonArray(const std::vector<int>& values);
std::string jsonArray(const std::vector<std::string>& texts);
// An array of values that are JSON already.
std::string jsonRawArray(const std::vector<std::string>& values);

}  // namespace brovik::line
