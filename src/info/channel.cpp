#include "info/channel.h"

#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace kc::info {
namespace {

// A word: every byte outside '!'..'~', and '%' and '=', as %XX; "=" alone is the empty text.
void PutWord(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += ' ';
  if (text.empty()) {
    out += '=';
    return;
  }
  for (unsigned char c : text) {
    if (c > ' ' && c < 0x7F && c != '%' && c != '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the fields in the order Fields lists them.
struct Writer {
  std::string out;
  void operator()(const std::string& text) { PutWord(out, text); }
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  void operator()(const T& value) {
    PutWord(out, std::is_signed_v<T> ? std::to_string(static_cast<long long>(value))
                                     : std::to_string(static_cast<unsigned long long>(value)));
  }
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  void operator()(const T& value) {
    (*this)(static_cast<std::underlying_type_t<T>>(value));
  }
  // The PKCS #11 records as their bytes: both ends are the same program.
  void operator()(const CK_INFO& info) { Bytes(&info, sizeof info); }
  void operator()(const CK_TOKEN_INFO& info) { Bytes(&info, sizeof info); }
  void Bytes(const void* data, size_t size) { PutWord(out, std::string(static_cast<const char*>(data), size)); }
  template <typename T>
  void operator()(const std::optional<T>& value) {
    (*this)(value.has_value());
    if (value) (*this)(*value);
  }
  template <typename T>
  void operator()(const std::vector<T>& values) {
    (*this)(values.size());
    for (const T& value : values) (*this)(value);
  }
  template <typename T, std::enable_if_t<std::is_class_v<T>, int> = 0>
  void operator()(const T& record) {
    Fields(*this, record);
  }
};

// Reads them back in the same order; ok turns false at the first word that does not fit.
struct Reader {
  std::vector<std::string> words;
  size_t next = 0;
  bool ok = true;

  bool Word(std::string& text) {
    if (next >= words.size()) return ok = false;
    const std::string& word = words[next++];
    text.clear();
    if (word == "=") return true;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        text += word[i];
        continue;
      }
      const int high = i + 2 < word.size() ? HexDigit(word[i + 1]) : -1;
      const int low = i + 2 < word.size() ? HexDigit(word[i + 2]) : -1;
      if (high < 0 || low < 0) return ok = false;
      text += static_cast<char>(high * 16 + low);
      i += 2;
    }
    return true;
  }
  void operator()(std::string& text) { Word(text); }
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  void operator()(T& value) {
    std::string text;
    if (!Word(text) || text.empty()) return void(ok = false);
    const bool negative = text[0] == '-';
    unsigned long long magnitude = 0;
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return void(ok = false);
      magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    }
    value = negative ? static_cast<T>(-static_cast<long long>(magnitude)) : static_cast<T>(magnitude);
  }
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  void operator()(T& value) {
    std::underlying_type_t<T> raw{};
    (*this)(raw);
    value = static_cast<T>(raw);
  }
  void operator()(CK_INFO& info) { Bytes(&info, sizeof info); }
  void operator()(CK_TOKEN_INFO& info) { Bytes(&info, sizeof info); }
  void Bytes(void* data, size_t size) {
    std::string text;
    if (!Word(text) || text.size() != size) return void(ok = false);
    std::memcpy(data, text.data(), size);
  }
  template <typename T>
  void operator()(std::optional<T>& value) {
    bool present = false;
    (*this)(present);
    if (!present) return value.reset();
    T read{};
    (*this)(read);
    value = read;
  }
  template <typename T>
  void operator()(std::vector<T>& values) {
    size_t count = 0;
    (*this)(count);
    // Each element takes a word at least: a count beyond the words left is no message.
    if (!ok || count > words.size() - next) return void(ok = false);
    values.assign(count, T{});
    for (T& value : values) (*this)(value);
  }
  template <typename T, std::enable_if_t<std::is_class_v<T>, int> = 0>
  void operator()(T& record) {
    Fields(*this, record);
  }
};

template <typename F, typename R>
std::enable_if_t<std::is_same_v<std::remove_const_t<R>, FileFacts>> Fields(F& f, R& r) {
  f(r.path), f(r.size), f(r.version);
}

template <typename F, typename R>
std::enable_if_t<std::is_same_v<std::remove_const_t<R>, SearchPlace>> Fields(F& f, R& r) {
  f(r.place), f(r.folder), f(r.entry), f(r.finding), f(r.why), f(r.copy), f(r.chosen);
}

template <typename F, typename R>
std::enable_if_t<std::is_same_v<std::remove_const_t<R>, ModuleReport>> Fields(F& f, R& r) {
  f(r.file), f(r.places), f(r.chosen), f(r.copiesFound), f(r.loadKnown), f(r.loaded), f(r.loadError),
      f(r.currentFolder), f(r.loaderPath), f(r.loaderError), f(r.surveyed), f(r.tableComplete), f(r.newTableEachCall);
}

template <typename F, typename R>
std::enable_if_t<std::is_same_v<std::remove_const_t<R>, SlotReport>> Fields(F& f, R& r) {
  f(r.id), f(r.slotInfoResult), f(r.description), f(r.manufacturer), f(r.slotFlags), f(r.tokenPresent),
      f(r.tokenInfoResult), f(r.tokenInfo), f(r.ownInfo), f(r.ownInfoResult), f(r.mechanismsResult), f(r.mechanisms);
}

// Every field of the report that the probe fills, the slots apart.
template <typename F, typename R>
std::enable_if_t<std::is_same_v<std::remove_const_t<R>, Report>> Fields(F& f, R& r) {
  f(r.wrapper), f(r.wrapperLoaded), f(r.wrapperError), f(r.wrapperVersion), f(r.wrapperDescription),
      f(r.wrapperIdentified), f(r.wrapperIsOurs), f(r.wrapperInfo), f(r.wrapperSanitizer), f(r.programPath),
      f(r.currentFolder), f(r.libraryPath), f(r.currentFolderSearched), f(r.currentFolderIsWrappers), f(r.token),
      f(r.dialog), f(r.initializeCalled), f(r.initializeResult), f(r.tokenTable), f(r.dialogTable),
      f(r.tokenInfoResult), f(r.tokenInfo), f(r.slotListResult), f(r.slotCount), f(r.exitCode), f(r.verdict),
      f(r.advice);
}

const char* const kKinds[] = {"enter", "leave", "known"};

}  // namespace

std::string EnterMessage(const std::string& call) {
  std::string line = kKinds[0];
  PutWord(line, call);
  return line + "\n";
}

std::string LeaveMessage() { return std::string(kKinds[1]) + "\n"; }

std::string KnownMessage(Part part, const Report& report, size_t firstSlot) {
  Writer writer;
  writer.out = kKinds[2];
  writer(part);
  Fields(writer, report);
  writer(report.slots.size());
  writer(report.slotsDone);
  writer(firstSlot);
  for (size_t i = firstSlot; i < report.slotsDone && i < report.slots.size(); ++i) writer(report.slots[i]);
  return writer.out + "\n";
}

bool ReadMessage(const std::string& line, Message& message, Report& report) {
  Reader reader;
  size_t start = 0;
  while (start < line.size()) {
    const size_t space = line.find(' ', start);
    const size_t end = space == std::string::npos ? line.size() : space;
    if (end > start) reader.words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (reader.words.empty()) return false;
  const std::string kind = reader.words[reader.next++];
  if (kind == kKinds[0]) {
    message.kind = Message::Kind::Enter;
    reader(message.call);
    return reader.ok && reader.next == reader.words.size();
  }
  if (kind == kKinds[1]) {
    message.kind = Message::Kind::Leave;
    return reader.next == reader.words.size();
  }
  if (kind != kKinds[2]) return false;
  message.kind = Message::Kind::Known;
  Report read = report;
  reader(message.part);
  Fields(reader, read);
  size_t slots = 0;
  size_t done = 0;
  size_t first = 0;
  reader(slots);
  reader(done);
  reader(first);
  if (!reader.ok || done > slots || first > done || slots > (size_t{1} << 24)) return false;
  read.slots.resize(slots);
  for (size_t i = first; i < done && reader.ok; ++i) reader(read.slots[i]);
  read.slotsDone = done;
  if (!reader.ok || reader.next != reader.words.size()) return false;
  report = std::move(read);
  return true;
}

}  // namespace kc::info
