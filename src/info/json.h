// A small writer of JSON text: enough for one report object, no parsing.
#pragma once

#include <cstdint>
#include <string>

namespace kc::info {

// text as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD, so the
// output always parses, whatever a token module or a folder name holds.
std::string JsonString(const std::string& text);

// Builds one JSON value in order: objects and arrays open and close, members and elements are
// separated by the writer. Keys are the program's own and need no escaping beyond JsonString.
class JsonWriter {
 public:
  void BeginObject(const char* key = nullptr);
  void EndObject();
  void BeginArray(const char* key = nullptr);
  void EndArray();
  void String(const char* key, const std::string& value);
  void Number(const char* key, uint64_t value);
  void Bool(const char* key, bool value);
  void Null(const char* key);
  const std::string& Text() const { return text_; }

 private:
  void Member(const char* key);
  void Open(const char* key, char bracket);
  void Close(char bracket);

  std::string text_;
  std::string indent_;
  bool first_ = true;  // no member yet in the innermost object or array
};

}  // namespace kc::info
