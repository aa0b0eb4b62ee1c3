// A strict reader of JSON text for the tests that check a program's JSON output: any text that
// is not one whole JSON value (RFC 8259) is refused.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kctest {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // String: the decoded UTF-8
  std::vector<JsonValue> elements;
  std::map<std::string, JsonValue> members;

  bool IsNull() const { return kind == Kind::Null; }
  // The member of an object; throws std::runtime_error when there is none.
  const JsonValue& operator[](const std::string& key) const;
  bool Has(const std::string& key) const { return kind == Kind::Object && members.count(key) != 0; }
};

// Throws std::runtime_error, naming the offset, for text that is not exactly one JSON value.
JsonValue ParseJson(const std::string& text);

}  // namespace kctest
