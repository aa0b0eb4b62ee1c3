/*
 * Builds JSON as plain text in the order of the calls, with no tree held in between. Calls that
 * add a value go through Member first, which settles the comma, the line break and the key, and
 * then append the value. Nested objects and arrays share one indent and one flag, so the caller
 * must close each one it opens, innermost first. Strings are read one UTF-8 sequence at a time and
 * copied, escaped or replaced.
 */
#include "info/json.h"

namespace kc::info {
namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is not a valid one (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, and ED A0 80 to the
  // surrogate D800.
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      // Moves on by one byte only, so C3 28 gives one replacement and then a plain "(", which a
      // longer skip would lose.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void JsonWriter::Member(const char* key) {
  if (!first_) text_ += ',';
  first_ = false;
  // Only the very first value has neither indent nor text before it, and so starts without a line
  // break.
  if (!indent_.empty() || !text_.empty()) text_ += '\n';
  text_ += indent_;
  if (key != nullptr) {
    text_ += JsonString(key);
    text_ += ": ";
  }
}

void JsonWriter::Open(const char* key, char bracket) {
  Member(key);
  text_ += bracket;
  indent_ += "  ";
  first_ = true;
}

void JsonWriter::Close(char bracket) {
  indent_.resize(indent_.size() >= 2 ? indent_.size() - 2 : 0);
  // An empty object or array keeps both brackets on one line.
  if (!first_) {
    text_ += '\n';
    text_ += indent_;
  }
  text_ += bracket;
  // The enclosing level now holds at least this value, which is why one flag serves every depth
  // without a stack.
  first_ = false;
}

void JsonWriter::BeginObject(const char* key) { Open(key, '{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray(const char* key) { Open(key, '['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::String(const char* key, const std::string& value) {
  Member(key);
  text_ += JsonString(value);
}

void JsonWriter::Number(const char* key, uint64_t value) {
  Member(key);
  text_ += std::to_string(value);
}

void JsonWriter::Bool(const char* key, bool value) {
  Member(key);
  text_ += value ? "true" : "false";
}

void JsonWriter::Null(const char* key) {
  Member(key);
  text_ += "null";
}

}  // namespace kc::info
