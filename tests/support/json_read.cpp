/*
 * Turns JSON text into a tree of JsonValue by recursive descent, in one pass with a read position
 * that only moves forward. ParseJson makes a Parser for the one call, and Whole reads a value and
 * then insists that only blanks are left. Value chooses a branch by the first character and calls
 * itself for members and elements, so nested text uses call stack by its depth. A syntax error
 * leaves through the exception in Fail, so no half-built tree reaches the caller.
 */
#include "support/json_read.h"

#include <cstdlib>

namespace kctest {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  JsonValue Whole() {
    JsonValue value = Value();
    Blanks();
    if (at_ != text_.size()) Fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("not JSON: ") + what + " at offset " + std::to_string(at_));
  }
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) ++at_;
  }
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail("a missing punctuation mark");
  }
  // Near the end of the text compare sees a shorter piece, so a cut "tru" is refused without
  // reading past the end. What follows the word is left to the caller: in "truex" the x fails as
  // text after the value.
  void Word(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) Fail("an unknown word");
    at_ += w.size();
  }

  JsonValue Value() {
    Blanks();
    if (at_ >= text_.size()) Fail("the end of the text");
    JsonValue value;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = JsonValue::Kind::Object;
      // The empty object is settled before the loop, because after a comma the loop demands
      // another key; {"a":1,} is therefore refused.
      if (Take('}')) return value;
      do {
        Blanks();
        if (at_ >= text_.size() || text_[at_] != '"') Fail("a key that is no string");
        const std::string key = String();
        Expect(':');
        // Value() runs before emplace looks for the key, so a repeated key is reported at the
        // offset after its second value.
        if (!value.members.emplace(key, Value()).second) Fail("a key given twice");
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++at_;
      value.kind = JsonValue::Kind::Array;
      if (Take(']')) return value;
      do value.elements.push_back(Value());
      while (Take(','));
      Expect(']');
    } else if (c == '"') {
      value.kind = JsonValue::Kind::String;
      value.text = String();
    } else if (c == 't' || c == 'f') {
      value.kind = JsonValue::Kind::Bool;
      value.boolean = c == 't';
      Word(value.boolean ? "true" : "false");
    } else if (c == 'n') {
      Word("null");
    } else {
      value.kind = JsonValue::Kind::Number;
      value.number = Number();
    }
    return value;
  }

  // Checks the grammar by hand, since strtod alone would also take forms that JSON forbids, such
  // as 0x10, inf or .5. Value has already made sure that there is a character to read.
  double Number() {
    const size_t start = at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == from) Fail("a number without digits");
    };
    if (text_[at_] == '-') ++at_;
    // A leading zero ends the integer part: 012 gives 0, and the caller then refuses the 1.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else {
      digits();
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      digits();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      digits();
    }
    return std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
  }

  unsigned Hex4() {
    if (at_ + 4 > text_.size()) Fail("a cut \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
      else Fail("a bad \\u escape");
    }
    return code;
  }

  // Encodes one code point as UTF-8 in one to four bytes: 0x20AC falls in the three-byte branch
  // and gives E2 82 AC.
  static void Append(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string String() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) Fail("an unterminated string");
      // Unsigned, because in a signed char the UTF-8 bytes from 0x80 up would be negative and fail
      // the control-character test below.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) Fail("a control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) Fail("a cut escape");
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = Hex4();
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.compare(at_, 2, "\\u") != 0) Fail("a lone high surrogate");
            at_ += 2;
            const unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("a high surrogate without its low one");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            Fail("a lone low surrogate");
          }
          Append(out, code);
          break;
        }
        default: Fail("an unknown escape");
      }
    }
  }

  // Held by reference, so the text must outlive the parser; ParseJson keeps to that by using the
  // parser within one expression.
  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // Uses find because the map's own operator[] would insert a missing key and cannot be called on
  // a const map.
  const auto found = members.find(key);
  if (kind != Kind::Object || found == members.end()) throw std::runtime_error("no member \"" + key + "\"");
  return found->second;
}

JsonValue ParseJson(const std::string& text) { return Parser(text).Whole(); }

}  // namespace kctest
