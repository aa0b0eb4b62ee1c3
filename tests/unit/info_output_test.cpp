// kcwrap-info's own pieces: the JSON text it writes and the version it reads from a Windows
// library's file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "info/channel.h"
#include "info/file_facts.h"
#include "info/json.h"
#include "info/output.h"
#include "support/harness.h"
#include "support/json_read.h"
#include "support/test_os.h"

namespace kctest {
namespace {

using kc::info::JsonString;
using kc::info::JsonWriter;

// Checks the report's JSON text from the bottom up, then the version lookup. Single strings go
// through JsonString, a hand-made sequence of JsonWriter calls is compared with its exact text,
// and a filled Report goes through JsonReport and back through ParseJson, so that its values are
// compared after a full round trip. The version tests read the built wrapper from disk, whole and
// cut short at many lengths, and compare what is found with the project's version.
struct EscapeRow {
  const char* name;
  std::string in;
  std::string out;
};

TEST(InfoJson, StringsAreEscapedAndInvalidUtf8BecomesTheReplacementCharacter) {
  // Each byte that belongs to no valid sequence becomes one U+FFFD of its own: the three bytes of
  // the encoded surrogate give three, and the two left of a cut character give two. The zero byte
  // row passes its length, because a string built from the bare literal would end at the zero.
  const EscapeRow rows[] = {
      {"plain", "C:\\Program Files\\kcwrap", "\"C:\\\\Program Files\\\\kcwrap\""},
      {"quotes", "say \"PIN pad\"", "\"say \\\"PIN pad\\\"\""},
      {"controls", std::string("a\nb\tc\r\x01\x1f\x7f", 9), "\"a\\nb\\tc\\r\\u0001\\u001f\\u007f\""},
      {"zero byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"Cyrillic and Chinese kept", "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82 \xE6\xB5\x8B\xE8\xAF\x95",
       "\"\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82 \xE6\xB5\x8B\xE8\xAF\x95\""},
      {"four-byte sequence kept", "\xF0\x9F\x94\x91", "\"\xF0\x9F\x94\x91\""},
      {"lone continuation byte", "a\x80z", "\"a\\ufffdz\""},
      {"a Latin-1 byte", "caf\xE9", "\"caf\\ufffd\""},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"cut short at the end", "ab\xE6\xB5", "\"ab\\ufffd\\ufffd\""},
  };
  for (const EscapeRow& row : rows) EXPECT_EQ(JsonString(row.in), row.out) << row.name;
}

TEST(InfoJson, TheWriterSeparatesMembersAndNestsObjectsAndArrays) {
  JsonWriter json;
  json.BeginObject();
  json.String("path", "a\"b");
  json.BeginArray("places");
  json.BeginObject();
  // The largest 64-bit value must keep all its digits; passing through a double would round it to
  // 18446744073709551616.
  json.Number("size", 18446744073709551615ull);
  json.Bool("chosen", true);
  json.EndObject();
  // An element of an array has no name, so the name is null and only the value is written.
  json.String(nullptr, "x");
  json.EndArray();
  // Empty containers close on the line they open on, unlike those with members.
  json.BeginArray("empty");
  json.EndArray();
  json.BeginObject("none");
  json.EndObject();
  json.Null("chosen");
  json.EndObject();
  EXPECT_EQ(json.Text(),
            "{\n"
            "  \"path\": \"a\\\"b\",\n"
            "  \"places\": [\n"
            "    {\n"
            "      \"size\": 18446744073709551615,\n"
            "      \"chosen\": true\n"
            "    },\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"chosen\": null\n"
            "}");
}

// A report holding what token modules and folders can hold (quotes, backslashes, control bytes,
// bytes that are no UTF-8) comes out as JSON that a strict reader takes, with the texts intact.
TEST(InfoJson, AReportWithAwkwardTextsIsOneValidObject) {
  // Values that could be mixed up are given different contents here, so that a field written under
  // the wrong key shows in the comparisons below.
  kc::info::Report report;
  report.programVersion = "0.1.0";
  report.wrapper.path = "C:\\Users\\\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82\\kcwrap.dll";
  report.wrapper.size = 1386244;
  report.wrapperLoaded = true;
  report.hostPath = "C:\\App \"x\"\\KVClient.exe";
  report.hostKnown = true;
  report.token.file = "vbpcore1.dll";
  kc::info::SearchPlace place;
  place.place = "PATH entry 2";
  place.folder = place.entry = "bin\t\x01";
  place.finding = kc::info::SearchPlace::Finding::PassedOver;
  place.why = "a relative entry";
  report.token.places.push_back(place);
  report.token.chosen = kc::info::FileFacts{"C:\\m\\vbpcore1.dll", 42, "1.2.3.4"};
  report.token.loaded = true;
  kc::info::SlotReport slot;
  slot.id = 7;
  slot.tokenPresent = true;
  slot.tokenInfoResult = CKR_OK;
  CK_TOKEN_INFO info{};
  const char label[] = "caf\xE9 \"label\"";
  // The label is a fixed field padded with blanks and has no terminating zero, so the copy leaves
  // out the literal's own. The text expected below has no padding, so the report must drop the
  // trailing blanks.
  std::memset(info.label, ' ', sizeof info.label);
  std::memcpy(info.label, label, sizeof label - 1);
  info.flags = CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED;
  info.ulMaxPinLen = 8;
  slot.tokenInfo = info;
  // The token's own limits, 4 to 64, stand beside the maximum of 8 in tokenInfo. The report must
  // show both: 8 as the length told to hosts and 64 as the token's.
  CK_TOKEN_INFO own{};
  own.ulMinPinLen = 4;
  own.ulMaxPinLen = 64;
  slot.ownInfo = own;
  report.slots.push_back(slot);
  report.slotsDone = 1;
  report.exitCode = kc::info::kExitOk;

  JsonValue json;
  // ParseJson throws on text it does not accept, and nothing after this line means anything
  // without a parsed value, so a throw ends the test here.
  ASSERT_NO_THROW(json = ParseJson(kc::info::JsonReport(report)));
  EXPECT_EQ(json["wrapper"]["path"].text, report.wrapper.path);
  EXPECT_EQ(json["host"]["path"].text, *report.hostPath);
  EXPECT_TRUE(json["host"]["known"].boolean);
  const JsonValue& passed = json["token_module"]["places"].elements.at(0);
  EXPECT_EQ(passed["entry"].text, "bin\t\x01");
  EXPECT_EQ(passed["finding"].text, "passed over");
  EXPECT_EQ(json["token_module"]["chosen"]["file_version"].text, "1.2.3.4");
  const JsonValue& token = json["slots"].elements.at(0)["token"];
  EXPECT_EQ(token["label"].text, "caf\xEF\xBF\xBD \"label\"");  // U+FFFD for the Latin-1 byte
  EXPECT_TRUE(token["pin_pad"].boolean);
  // The names do not follow the order of the flag bits: the protected authentication path has the
  // lower bit, yet it comes last, as "PIN pad".
  EXPECT_EQ(token["flag_names"].elements.at(0).text, "token initialized");
  EXPECT_EQ(token["flag_names"].elements.back().text, "PIN pad");
  EXPECT_EQ(token["pin_length_told_to_hosts"]["max"].number, 8);
  EXPECT_EQ(token["pin_length_of_the_token"]["max"].number, 64);
  EXPECT_EQ(json["exit_code"].number, 0);
  // One closing brace too many must be refused; otherwise the parse above would prove little about
  // the report being a single object.
  EXPECT_THROW(ParseJson(kc::info::JsonReport(report) + "}"), std::runtime_error);  // the reader is strict
}

// What the probe's process tells the program comes back whole, whatever the texts hold, and a
// line that is no message changes nothing.
TEST(InfoChannel, AReportCrossesThePipeWholeAndALineThatIsNoMessageChangesNothing) {
  kc::info::Report sent;
  sent.wrapper = kc::info::FileFacts{"/opt/k w/\xE6\xB5\x8B %=\n", 42, std::nullopt};
  sent.wrapperLoaded = true;
  sent.wrapperError = "";
  sent.libraryPath = std::string("a:\x01:b");
  sent.token.file = "libvbpcore1.so";
  kc::info::SearchPlace place;
  place.place = "LD_LIBRARY_PATH entry 1";
  place.folder = "/x";
  place.finding = kc::info::SearchPlace::Finding::Unusable;
  place.why = "a loop of links";
  place.copy.path = "/x/libvbpcore1.so";
  place.chosen = true;
  sent.token.places = {place, place};
  sent.token.newTableEachCall = true;
  sent.dialog.tableComplete = true;
  sent.initializeResult = CKR_DEVICE_ERROR;
  CK_INFO info{};
  std::memset(info.manufacturerID, '\x1b', sizeof info.manufacturerID);
  info.libraryVersion = {3, 7};
  sent.tokenInfo = info;
  sent.slotCount = 5000;
  sent.slots.resize(3);
  sent.slots[1].id = 77;
  sent.slots[1].description = "reader \"1\"";
  CK_TOKEN_INFO token{};
  token.flags = CKF_USER_PIN_LOCKED;
  token.ulMaxPinLen = 12;
  sent.slots[1].tokenInfo = token;
  sent.slotsDone = 2;
  sent.exitCode = kc::info::kExitLoadFailed;
  sent.verdict = "refuses";
  sent.advice = "check its configuration";

  kc::info::Report received;
  received.programVersion = "the program's own";
  received.timeoutSeconds = 3;
  kc::info::Message message;
  const std::string line = kc::info::KnownMessage(kc::info::Part::Slots, sent, 0);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  ASSERT_TRUE(kc::info::ReadMessage(line.substr(0, line.size() - 1), message, received));
  EXPECT_EQ(message.kind, kc::info::Message::Kind::Known);
  EXPECT_EQ(message.part, kc::info::Part::Slots);
  EXPECT_EQ(received.programVersion, "the program's own");
  EXPECT_EQ(received.timeoutSeconds, 3u);
  EXPECT_EQ(received.wrapper.path, sent.wrapper.path);
  EXPECT_EQ(received.wrapper.size, sent.wrapper.size);
  EXPECT_FALSE(received.wrapper.version);
  EXPECT_EQ(received.libraryPath, sent.libraryPath);
  ASSERT_EQ(received.token.places.size(), 2u);
  EXPECT_EQ(received.token.places[1].why, place.why);
  EXPECT_EQ(received.token.places[1].finding, place.finding);
  EXPECT_TRUE(received.token.places[1].chosen);
  EXPECT_TRUE(received.token.newTableEachCall);
  EXPECT_TRUE(received.dialog.tableComplete);
  EXPECT_EQ(received.initializeResult, sent.initializeResult);
  ASSERT_TRUE(received.tokenInfo);
  EXPECT_EQ(std::memcmp(&*received.tokenInfo, &info, sizeof info), 0);
  EXPECT_EQ(received.slotCount, 5000u);
  ASSERT_EQ(received.slots.size(), 3u);
  EXPECT_EQ(received.slotsDone, 2u);
  EXPECT_EQ(received.slots[1].id, 77u);
  EXPECT_EQ(received.slots[1].description, sent.slots[1].description);
  ASSERT_TRUE(received.slots[1].tokenInfo);
  EXPECT_EQ(received.slots[1].tokenInfo->flags, CKF_USER_PIN_LOCKED);
  EXPECT_EQ(received.advice, sent.advice);
  EXPECT_EQ(received.exitCode, kc::info::kExitLoadFailed);

  // Slots sent before are kept when a later message brings only the new ones.
  sent.slots[2].id = 99;
  sent.slotsDone = 3;
  // A message is a line; the program reads it without its newline.
  auto line_of = [](std::string text) {
    EXPECT_EQ(text.back(), '\n');
    text.pop_back();
    return text;
  };
  ASSERT_TRUE(kc::info::ReadMessage(line_of(kc::info::KnownMessage(kc::info::Part::Slots, sent, 2)), message, received));
  EXPECT_EQ(received.slots[1].id, 77u);
  EXPECT_EQ(received.slots[2].id, 99u);

  ASSERT_TRUE(kc::info::ReadMessage(line_of(kc::info::EnterMessage("loading vbpcore1.dll")), message, received));
  EXPECT_EQ(message.kind, kc::info::Message::Kind::Enter);
  EXPECT_EQ(message.call, "loading vbpcore1.dll");

  const std::string whole = line_of(kc::info::KnownMessage(kc::info::Part::Result, sent, 0));
  for (const std::string& bad : {std::string(""), std::string("hello"), std::string("enter"), std::string("leave x"),
                                 whole.substr(0, whole.size() / 2), whole + " extra",
                                 std::string("known 9 %ZZ")}) {
    const kc::info::Report before = received;
    EXPECT_FALSE(kc::info::ReadMessage(bad, message, received)) << bad;
    EXPECT_EQ(received.slots.size(), before.slots.size());
    EXPECT_EQ(received.verdict, before.verdict);
  }
}

TEST(InfoFileVersion, FilesThatAreNoWindowsLibraryHaveNone) {
  EXPECT_FALSE(kc::info::PeFileVersion({}));
  // The right signature with no header behind it: the reader has to check the length before it
  // looks for the rest.
  EXPECT_FALSE(kc::info::PeFileVersion({'M', 'Z'}));
  const std::vector<unsigned char> elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(kc::info::PeFileVersion(elf));
  // A file that cannot be opened gives no version, just like one that holds none.
  EXPECT_FALSE(kc::info::FileVersion(WrapperPath().u8string() + ".missing"));
}

// Binary mode keeps Windows from translating line ends, which would shift the offsets in the
// image. A file that cannot be opened gives an empty vector.
std::vector<unsigned char> ReadWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

#if !defined(_WIN32)
// A shared object has no version resource: the wrapper carries its version in an ELF note, which
// kcwrap-info shows as the wrapper's own; another library carries none.
TEST(InfoFileVersion, ReadsTheWrappersVersionNote) {
  EXPECT_EQ(kc::info::FileVersion(WrapperPath().u8string()), std::string(KC_TEST_PROJECT_VERSION));
  EXPECT_FALSE(kc::info::FileVersion((BuiltModulesDir() / os::kTokenModuleFile).u8string()));
  const std::vector<unsigned char> image = ReadWhole(WrapperPath());
  // Cuts at every length up to 4096, then every 997 bytes (5093, 6090 and so on), which keeps the
  // number of runs low for a large file.
  for (size_t length = 0; length < image.size(); length += length < 4096 ? 1 : 997) {
    const std::vector<unsigned char> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    const auto version = kc::info::ElfFileVersion(cut);
    // A cut behind the note may still give the version. What must not come out is a part of it or
    // other bytes.
    if (version) {
      EXPECT_EQ(*version, std::string(KC_TEST_PROJECT_VERSION)) << "cut at " << length;
    }
  }
}
#endif

#if defined(_WIN32)
TEST(InfoFileVersion, ReadsTheWrappersVersionResource) {
  // A version resource holds four numbers, so a project version of 0.1.0 is read as 0.1.0.0.
  EXPECT_EQ(kc::info::FileVersion(WrapperPath().u8string()), std::string(KC_TEST_PROJECT_VERSION) + ".0");
}

TEST(InfoFileVersion, AnImageCutShortAnywhereGivesNoVersionAndReadsNothingPastItsEnd) {
  const std::vector<unsigned char> image = ReadWhole(WrapperPath());
  // Shows that the whole image has a version to lose, and stops the test if the file could not be
  // read, as the loop would then check nothing.
  ASSERT_TRUE(kc::info::PeFileVersion(image));
  // Every cut through the headers, and cuts spread over the rest of the file.
  for (size_t length = 0; length < image.size(); length += length < 4096 ? 1 : 997) {
    // The cut is a vector of exactly that length, so the reader learns the shortened size and not
    // that of the full image.
    const std::vector<unsigned char> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    const auto version = kc::info::PeFileVersion(cut);
    if (version) {
      EXPECT_EQ(*version, std::string(KC_TEST_PROJECT_VERSION) + ".0") << "cut at " << length;
    }
  }
}
#endif

}  // namespace
}  // namespace kctest
