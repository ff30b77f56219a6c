/*
 * Writes JSON text by appending to strings, with no tree in between. Text passes through
 * jsonString, which decodes UTF-8 one code point at a time and escapes what is not printable
 * ASCII. JsonObject's typed methods turn their value into JSON and hand it to member(), which adds
 * it to members_; str() puts the braces round it. Values given to raw() and jsonRawArray() go in
 * unchanged, so the caller must pass valid JSON.
 */
#include "json.h"

#include <cstdint>
#include <cstdio>

namespace brovik::line {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[at], moving at past it; U+FFFD for a byte that starts no
// valid sequence.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this length; a smaller one is an overlong form, as C0 80 for
  // zero, and is replaced.
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  // A sequence cut off by the end of the text, or broken by a wrong byte below, moves on by one
  // byte only, so the characters after the bad lead byte are still read.
  if (at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  // The form was right but the value is not allowed, so the whole sequence becomes a single
  // U+FFFD.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kReplacement;
  }
  return value;
}

// unit must be at most 0xFFFF: six characters and the terminator then fit the buffer.
void appendEscape(std::string& out, unsigned unit) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", unit);
  out += escape;
}

}  // namespace

std::string jsonString(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t c = nextCodePoint(utf8, at);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x10000) {
      appendEscape(out, static_cast<unsigned>(c));
    } else {
      const char32_t v = c - 0x10000;
      appendEscape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      appendEscape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out + "\"";
}

// The comma depends on members_ being non-empty, so the first member gets none. Only the key is
// escaped here, and a repeated key is written twice.
JsonObject& JsonObject::member(std::string_view key, std::string_view json) {
  if (!members_.empty()) members_ += ",";
  members_ += jsonString(key);
  members_ += ":";
  members_ += json;
  return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  return member(key, jsonString(value));
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) {
  return member(key, value ? "true" : "false");
}

JsonObject& JsonObject::integer(std::string_view key, long long value) {
  return member(key, std::to_string(value));
}

JsonObject& JsonObject::number(std::string_view key, double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return member(key, text);
}

JsonObject& JsonObject::null(std::string_view key) {
  return member(key, "null");
}

JsonObject& JsonObject::optionalText(std::string_view key, std::string_view value) {
  return value.empty() ? null(key) : text(key, value);
}

JsonObject& JsonObject::optionalInteger(std::string_view key,
                                        const std::optional<long long>& value) {
  return value ? integer(key, *value) : null(key);
}

JsonObject& JsonObject::optionalNumber(std::string_view key, const std::optional<double>& value,
                                       int decimals) {
  return value ? number(key, *value, decimals) : null(key);
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  return member(key, json);
}

std::string jsonRawArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += values[i];
  }
  return out + "]";
}

std::string jsonArray(const std::vector<int>& values) {
  std::vector<std::string> items;
  for (const int v : values) items.push_back(std::to_string(v));
  return jsonRawArray(items);
}

std::string jsonArray(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  for (const std::string& t : texts) items.push_back(jsonString(t));
  return jsonRawArray(items);
}

}  // namespace brovik::line
