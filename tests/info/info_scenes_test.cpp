// kcwrap-info in the scenes that every system shares, as a help desk runs it: the wrapper and
// the program in one folder, with a token module of the scene's own (tests/info/scene_token.cpp)
// beside them, where the wrapper finds it (beside the wrapper on Windows, the first library path
// folder on Linux). Each row runs the program twice, for its text and for its JSON, and checks
// the exit code of both and what each says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/json_read.h"
#include "support/test_os.h"

namespace kctest {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* kInfoFile = "kcwrap-info.exe";
constexpr const char* kScenePrefix = "";
constexpr const char* kSceneSuffix = ".dll";
#else
constexpr const char* kInfoFile = "kcwrap-info";
constexpr const char* kScenePrefix = "lib";
constexpr const char* kSceneSuffix = ".so";
#endif

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool HasName(const JsonValue& names, const std::string& wanted) {
  for (const JsonValue& name : names.elements) {
    if (name.text == wanted) return true;
  }
  return false;
}

// What a row runs: the scene's token module, and the arguments beyond --json. "{module}" in an
// argument stands for the scene module's copy, "{long}" for a path longer than the wrapper reads.
// told: what the told scene's module is to do (KC_SCENE_DO); dialog: a scene's dialog module.
struct Row {
  const char* name;
  const char* scene;
  std::vector<std::string> arguments;
  int exitCode;
  std::function<void(const std::string& text, const JsonValue& json)> check;
  const char* told = "";
  const char* dialog = nullptr;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"AnInitialisedTokenIsZeroAndEveryFlagIsNamed", "initialized", {}, 0,
     [](const std::string& text, const JsonValue& json) {
       const JsonValue& token = json["slots"].elements.at(0)["token"];
       EXPECT_TRUE(token["initialized"].boolean);
       for (const char* flag : {"token initialized", "user PIN initialized", "user PIN count low", "SO PIN locked",
                                "write protected", "login required"}) {
         EXPECT_TRUE(HasName(token["flag_names"], flag)) << flag;
         EXPECT_TRUE(Contains(text, flag)) << flag;
       }
       EXPECT_EQ(token["pin_length_told_to_hosts"]["max"].number, 8);
       EXPECT_EQ(token["pin_length_of_the_token"]["max"].number, 12);
       EXPECT_TRUE(Contains(text, "What to do: "));
     }},
    {"ASlotWithoutATokenIsSix", "no_token", {}, 6,
     [](const std::string&, const JsonValue& json) {
       EXPECT_FALSE(json["slots"].elements.at(0)["token_present"].boolean);
     }},
    {"ATokenNotInitialisedIsSeven", "uninitialized", {}, 7,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "Flags: token NOT initialized"));
       EXPECT_FALSE(json["slots"].elements.at(0)["token"]["initialized"].boolean);
     }},
    {"AFailingTokenInfoShowsNoLengthsNorFlags", "token_info_fails", {}, 7,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_FALSE(Contains(text, "hosts are told"));
       const JsonValue& token = json["slots"].elements.at(0)["token"];
       for (const char* key : {"flags", "pin_pad", "label", "pin_length_told_to_hosts"}) {
         EXPECT_TRUE(token[key].IsNull()) << key;
       }
     }},
    {"AFailingInitializeShowsNoCallThatWasNotMade", "initialize_fails", {}, 4,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_FALSE(Contains(text, "own C_GetInfo"));
       EXPECT_TRUE(json["token_module_get_info"].IsNull());
     }},
    {"ASlotListThatNeverAnswersIsNamedAfterWhatIsKnown", "slot_list_hangs", {"--timeout", "1"}, 8,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "Token module's own C_GetInfo:"));
       EXPECT_TRUE(Contains(text, "No answer: C_GetSlotList did not answer within 1 s"));
       EXPECT_EQ(json["unanswered_call"].text, "C_GetSlotList");
     }},
    {"ALibraryThatIsNotTheWrapperIsSaidToBeNone", "initialized", {"--wrapper", "{module}"}, 1,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "NOT this project's wrapper"));
       EXPECT_FALSE(json["wrapper"]["is_this_projects_wrapper"].boolean);
     }},
    {"AHostNameBeyondWhatTheWrapperReadsIsNoKnownHost", "initialized", {"--host", "{long}"}, 0,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(json["host"]["checked"].boolean);
       EXPECT_FALSE(json["host"]["known"].boolean);
       EXPECT_TRUE(Contains(text, ": not a known host"));
     }},
    {"ATableForEachCallIsInitialisedAndItsTokenShown", "new_table", {}, 0,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(json["token_module_new_table_each_call"].boolean);
       EXPECT_EQ(json["slots"].elements.at(0)["token"]["label"].text, "scene token");
       EXPECT_TRUE(Contains(text, "a function table of its own at each C_GetFunctionList call"));
     }},
    {"ACrashInInitializeIsNamedAfterWhatWasKnown", "told", {}, 9,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "<- the wrapper"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
       // The sanitizer catches the crash, reports it and ends the process itself.
       EXPECT_TRUE(Contains(text, "\nResult: the process was ended in C_Initialize (")) << text;
#else
       EXPECT_TRUE(Contains(text, "\nResult: the process crashed in C_Initialize (")) << text;
#endif
       EXPECT_EQ(json["ended_in_call"]["call"].text, "C_Initialize");
     },
     "crash-initialize"},
    {"AnEndOfTheProcessInSlotListIsNamed", "told", {}, 9,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "Token module's own C_GetInfo: manufacturer \"scene maker\""));
       EXPECT_TRUE(Contains(text, "\nResult: the process was ended in C_GetSlotList (exit code 0)")) << text;
       EXPECT_EQ(json["ended_in_call"]["call"].text, "C_GetSlotList");
     },
     "exit0-slot-list"},
    {"WhatTheModulePrintsStaysOutOfTheReport", "told", {}, 0,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_FALSE(Contains(text, "printed by the token module"));
       EXPECT_EQ(json["exit_code"].number, 0);
     },
     "print"},
    {"AHangInGetFunctionListIsNamedWithTheBound", "told", {"--timeout", "1"}, 8,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "No answer: C_GetFunctionList did not answer within 1 s"));
       EXPECT_EQ(json["unanswered_call"].text, "C_GetFunctionList");
       EXPECT_TRUE(json["token_module"]["loaded"].boolean) << "the module loaded before it hung";
       EXPECT_TRUE(Contains(json["what_to_do"].text, "--timeout"));
     },
     "hang-get-function-list"},
    {"ARefusedInitializeIsAModuleThatWillNotStart", "initialize_fails", {}, 4,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "Result: the token module loads, but refuses to start"));
       EXPECT_TRUE(Contains(json["what_to_do"].text, "configuration"));
     }},
    {"AFailingSlotListIsNamedWithItsCode", "told", {}, 5,
     [](const std::string&, const JsonValue& json) {
       EXPECT_EQ(json["result"].text, "the token module's C_GetSlotList failed: 0x00000030 (CKR_DEVICE_ERROR)");
       EXPECT_FALSE(Contains(json["what_to_do"].text, "attach"));
     },
     "slot-list-fails"},
    {"AFailingSlotInfoIsNamedWithItsCode", "told", {}, 6,
     [](const std::string&, const JsonValue& json) {
       EXPECT_TRUE(Contains(json["result"].text, "C_GetSlotInfo failed: 0x00000030 (CKR_DEVICE_ERROR)"));
       EXPECT_FALSE(Contains(json["what_to_do"].text, "insert"));
     },
     "slot-info-fails"},
    {"TerminalCommandsInTheTextsAreShownEscaped", "told", {}, 0,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_FALSE(Contains(text, "\x1b"));
       // A carriage return only as the line end of the system's text output.
       for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
         EXPECT_EQ(text.compare(at, 2, "\r\n"), 0) << "a carriage return reached the terminal at " << at;
       }
       EXPECT_TRUE(Contains(text, "label \"\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0aResult: all fine")) << text;
       EXPECT_EQ(json["slots"].elements.at(0)["token"]["label"].text.rfind("\x1b]0;owned", 0), 0u);
     },
     "escapes"},
    {"ALockedUserPinHasItsNextStep", "told", {}, 0,
     [](const std::string&, const JsonValue& json) {
       EXPECT_TRUE(Contains(json["what_to_do"].text, "user PIN is locked"));
     },
     "pin-locked"},
    {"AUserPinToBeChangedHasItsNextStep", "told", {}, 0,
     [](const std::string&, const JsonValue& json) {
       EXPECT_TRUE(Contains(json["what_to_do"].text, "user PIN must be changed"));
     },
     "pin-to-be-changed"},
    {"AMissingUserPinHasItsNextStep", "told", {}, 0,
     [](const std::string&, const JsonValue& json) {
       EXPECT_TRUE(Contains(json["what_to_do"].text, "no user PIN is set"));
     },
     "pin-not-set"},
    {"ADialogModuleWithoutAPromptCannotAskForAKnownHost", "initialized", {"--host", "/x/kvclient.exe/run"}, 0,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "Dialog module present: yes, but it cannot ask for a PIN"));
       EXPECT_TRUE(json["dialog_module_present"].boolean);
       EXPECT_FALSE(json["dialog_module_can_ask"].boolean);
       EXPECT_TRUE(json["known_host_logins_fail"].boolean);
     },
     "", "dialog_no_prompt"},
    {"TheJsonCarriesTheBoundAndTheModulesMakerAndVersion", "told", {"--timeout", "7"}, 0,
     [](const std::string&, const JsonValue& json) {
       EXPECT_EQ(json["timeout_seconds"].number, 7);
       EXPECT_EQ(json["token_module_info"]["manufacturer"].text, "scene maker");
       EXPECT_EQ(json["token_module_info"]["library_version"].text, "3.7");
     }},
    {"AWrapperThatIsNotThereIsSaidToBeMissing", "initialized", {"--wrapper", "{missing}"}, 1,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "NOT loaded: no such file (the path given with --wrapper)")) << text;
       EXPECT_FALSE(json["wrapper"]["loaded"].boolean);
     }},
    {"MoreSlotsThanTheWrapperTakesAreCounted", "told", {}, 0,
     [](const std::string& text, const JsonValue& json) {
       EXPECT_TRUE(Contains(text, "Slots: 5000 reported, more than the 4096"));
       EXPECT_EQ(json["slot_count"].number, 5000);
       EXPECT_EQ(json["slots"].elements.size(), 64u);
     },
     "many-slots"},
    // The scenes run in the wrapper's own folder: on Windows the copy there is the one beside the
    // wrapper, which is loaded, not one "in the current folder".
    {"RunFromTheWrappersFolderTheCurrentFolderIsSaidToBeItsOwn", "initialized", {}, 0,
     [](const std::string& text, const JsonValue& json) {
#if defined(_WIN32)
       EXPECT_TRUE(Contains(text, "(the wrapper's own folder: searched as \"beside the wrapper\""));
       EXPECT_FALSE(Contains(text, "In the current folder:"));
       EXPECT_TRUE(json["current_folder_is_the_wrappers"].boolean);
#else
       EXPECT_TRUE(Contains(text, "Current folder: ")) << "the folder is named on every system";
       (void)json;
#endif
     }},
};

class InfoScene : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PrivateModuleDir().empty());
    folder_ = PrivateModuleDir();
    fs::copy_file(WrapperPath(), folder_ / os::kWrapperFile, fs::copy_options::overwrite_existing);
    fs::copy_file(BuildDir() / "bin" / kInfoFile, folder_ / kInfoFile, fs::copy_options::overwrite_existing);
    const std::string scene = std::string(kScenePrefix) + "kcscene_" + GetParam().scene + kSceneSuffix;
    fs::copy_file(BuiltModulesDir() / "scenes" / scene, folder_ / os::kTokenModuleFile,
                  fs::copy_options::overwrite_existing);
    if (GetParam().dialog != nullptr) {
      const std::string dialog = std::string(kScenePrefix) + "kcscene_" + GetParam().dialog + kSceneSuffix;
      fs::copy_file(BuiltModulesDir() / "scenes" / dialog, folder_ / os::kDialogModuleFile,
                    fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(os::SetEnv("KC_SCENE_DO", GetParam().told));
  }

  // Runs the program in the scene; its exit code, and its output in *output.
  int Run(std::vector<std::string> arguments, std::string* output) {
    const fs::path file = folder_ / "output.txt";
    std::vector<std::string> all = {"--wrapper", (folder_ / os::kWrapperFile).u8string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    for (std::string& argument : all) {
      if (argument == "{module}") argument = (folder_ / os::kTokenModuleFile).u8string();
      if (argument == "{missing}") argument = (folder_ / "none" / os::kWrapperFile).u8string();
      // The known name only after the first 260 characters, where the wrapper stops reading.
      if (argument == "{long}") argument = (folder_ / std::string(260, 'x') / "kvclient.exe").u8string();
    }
    const int code = os::RunProgram(folder_ / kInfoFile, all, folder_, os::GetEnv("PATH"), 60, file);
    std::ifstream in(file, std::ios::binary);
    output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return code;
  }

  fs::path folder_;
};

TEST_P(InfoScene, TellsTheSceneByItsExitCodeItsTextAndItsJson) {
  const Row& row = GetParam();
  std::string text;
  EXPECT_EQ(Run(row.arguments, &text), row.exitCode) << text;
  std::vector<std::string> json = row.arguments;
  json.push_back("--json");
  std::string output;
  EXPECT_EQ(Run(json, &output), row.exitCode) << output;
  JsonValue report;
  ASSERT_NO_THROW(report = ParseJson(output)) << output;
  EXPECT_EQ(report["exit_code"].number, row.exitCode);
  row.check(text, report);
}

INSTANTIATE_TEST_SUITE_P(Rows, InfoScene, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// --version answers alone, whatever else is there.
TEST(InfoProgram, PrintsItsVersion) {
  const fs::path output = PrivateModuleDir() / "version.txt";
  EXPECT_EQ(os::RunProgram(BuildDir() / "bin" / kInfoFile, {"--version"}, PrivateModuleDir(), os::GetEnv("PATH"), 60, output),
            0);
  std::ifstream in(output, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("kcwrap-info ", 0), 0u) << text;
}

}  // namespace
}  // namespace kctest
