// Where the wrapper looks for the token and dialog modules on Windows, and where it never looks.
// It takes the first copy of a module found in these folders, in order, and loads it by its full
// path: the wrapper's own folder, the host's folder, the system folder, the Windows folder, then
// the absolute folders on PATH. Never the current folder, nor a folder that a relative PATH entry
// names, since whoever can write there could plant a module.
//
// Each case builds a scene in the test's private folder: the wrapper in a folder of its own, a
// small host program in another, a current folder and PATH folders, and copies of the module in
// the case's folders only. The host reports what C_Initialize returned, the loads the control
// library recorded (a copy that is never loaded never runs its code) and the file each module is
// mapped from. The system and Windows folders belong to the Wine prefix that every test shares,
// so no case puts a copy there. Some scenes name their folders in Cyrillic or Chinese, letters
// outside the ANSI code page: the wrapper must find them all the same, and must not take a copy
// further down the search instead.
//
// The host also asks the platform layer's search for a survey of each module, with the
// wrapper's handle, as a diagnostic program does: it must name every place in order, say what
// each held, choose the copy that the wrapper tried, and load nothing. Every scene's PATH starts
// with an empty entry, which the search passes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/harness.h"
#include "support/json_read.h"
#include "support/test_os.h"

namespace kctest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPath = 260;  // Windows' MAX_PATH, terminating zero included
constexpr const char* kHostFile = "module_search_host.exe";
constexpr const char* kControlFile = "kcfakectl.dll";
constexpr const char* kInfoFile = "kcwrap-info.exe";

enum class Module { Token, Dialog };

// The letters of the scene's folder names (but for AsciiPathFolder's): ASCII, or a folder of
// that script at the end of each.
enum class Script { Latin, Cyrillic, Chinese };

// Where a copy lies, and the PATH entry, if any, that leads to it.
enum class Place {
  BesideWrapper,
  HostFolder,
  PathFolder,               // an absolute PATH entry
  AsciiPathFolder,          // an absolute PATH entry, named in ASCII in every scene
  QuotedPathFolder,         // an absolute PATH entry in double quotes, with a blank in it
  SlashedPathFolder,        // an absolute PATH entry written with forward slashes ("Z:/...")
  LongestPathFolder,        // an absolute PATH entry: the module's full path is MAX_PATH - 1 long
  CurrentFolder,            // the host's current folder; on no PATH entry
  RelativePathFolder,       // "relative", from the current folder
  DriveRelativePathFolder,  // "Z:drive-relative": a drive letter without a root
  CutPathFolder,            // the longest folder again, behind the entry "<it>\<module>\x": cut
                            // to MAX_PATH, the module's path there would name this copy
};

struct Copy {
  Place place;
  bool broken = false;  // a file of the module's name that is no module
};

struct Row {
  const char* name;
  Module module;
  std::vector<Copy> copies;     // PATH lists their entries in this order, before the usual PATH
  std::optional<Place> loaded;  // where the copy that loads lies; none: the module does not load
  Script script = Script::Latin;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"TokenBesideTheWrapperLoads", Module::Token, {{Place::BesideWrapper}}, Place::BesideWrapper},
    {"TokenInTheHostsFolderLoads", Module::Token, {{Place::HostFolder}}, Place::HostFolder},
    {"TokenOnAnAbsolutePathFolderLoads", Module::Token, {{Place::PathFolder}}, Place::PathFolder},
    {"TokenOnAQuotedPathFolderLoads", Module::Token, {{Place::QuotedPathFolder}}, Place::QuotedPathFolder},
    // Loaded by its path with backslashes, as LoadLibraryEx asks.
    {"TokenOnAPathFolderWrittenWithForwardSlashesLoadsFromThere", Module::Token, {{Place::SlashedPathFolder}},
     Place::SlashedPathFolder},
    {"TokenOnAPathFolderWithTheLongestPathThatFitsLoads", Module::Token, {{Place::LongestPathFolder}},
     Place::LongestPathFolder},
    {"TokenOnlyInTheCurrentFolderIsNotLoaded", Module::Token, {{Place::CurrentFolder}}, std::nullopt},
    {"TokenOnlyThroughARelativePathEntryIsNotLoaded", Module::Token, {{Place::RelativePathFolder}}, std::nullopt},
    {"TokenOnlyThroughADriveRelativePathEntryIsNotLoaded", Module::Token, {{Place::DriveRelativePathFolder}},
     std::nullopt},
    {"TokenBehindAPathEntryTooLongForItsNameIsNotLoaded", Module::Token, {{Place::CutPathFolder}}, std::nullopt},
    {"TokenBesideTheWrapperWinsOverTheHostsFolder", Module::Token, {{Place::HostFolder}, {Place::BesideWrapper}},
     Place::BesideWrapper},
    {"TokenInTheHostsFolderWinsOverPath", Module::Token, {{Place::PathFolder}, {Place::HostFolder}},
     Place::HostFolder},
    {"TokenOnPathWinsOverTheCurrentFolder", Module::Token, {{Place::CurrentFolder}, {Place::PathFolder}},
     Place::PathFolder},
    {"TokenOnAnAbsolutePathEntryWinsOverAnEarlierRelativeOne", Module::Token,
     {{Place::RelativePathFolder}, {Place::PathFolder}}, Place::PathFolder},
    {"TokenOnTheFirstPathFolderWins", Module::Token, {{Place::QuotedPathFolder}, {Place::PathFolder}},
     Place::QuotedPathFolder},
    {"TokenFoundButNotLoadableEndsTheSearch", Module::Token, {{Place::BesideWrapper, true}, {Place::PathFolder}},
     std::nullopt},
    {"DialogBesideTheWrapperLoads", Module::Dialog, {{Place::BesideWrapper}}, Place::BesideWrapper},
    {"DialogInTheHostsFolderLoads", Module::Dialog, {{Place::HostFolder}}, Place::HostFolder},
    {"DialogOnAnAbsolutePathFolderLoads", Module::Dialog, {{Place::PathFolder}}, Place::PathFolder},
    {"DialogOnAPathFolderWrittenWithForwardSlashesLoadsFromThere", Module::Dialog, {{Place::SlashedPathFolder}},
     Place::SlashedPathFolder},
    {"DialogOnlyInTheCurrentFolderIsNotLoaded", Module::Dialog, {{Place::CurrentFolder}}, std::nullopt},
    {"DialogOnlyThroughARelativePathEntryIsNotLoaded", Module::Dialog, {{Place::RelativePathFolder}}, std::nullopt},
    {"DialogBesideTheWrapperWinsOverPath", Module::Dialog, {{Place::PathFolder}, {Place::BesideWrapper}},
     Place::BesideWrapper},
    {"DialogOnPathWinsOverTheCurrentFolder", Module::Dialog, {{Place::CurrentFolder}, {Place::PathFolder}},
     Place::PathFolder},
    {"DialogFoundButNotLoadableEndsTheSearch", Module::Dialog, {{Place::HostFolder, true}, {Place::PathFolder}},
     std::nullopt},
    // Folders whose names the ANSI calls cannot carry.
    {"TokenBesideTheWrapperInACyrillicFolderLoads", Module::Token, {{Place::BesideWrapper}}, Place::BesideWrapper,
     Script::Cyrillic},
    {"TokenBesideTheWrapperInAChineseFolderLoads", Module::Token, {{Place::BesideWrapper}}, Place::BesideWrapper,
     Script::Chinese},
    {"TokenBesideTheWrapperInACyrillicFolderWinsOverAnAsciiPathFolder", Module::Token,
     {{Place::AsciiPathFolder}, {Place::BesideWrapper}}, Place::BesideWrapper, Script::Cyrillic},
    {"TokenInACyrillicHostFolderLoads", Module::Token, {{Place::HostFolder}}, Place::HostFolder, Script::Cyrillic},
    {"TokenInAChineseHostFolderWinsOverAnAsciiPathFolder", Module::Token,
     {{Place::AsciiPathFolder}, {Place::HostFolder}}, Place::HostFolder, Script::Chinese},
    {"TokenOnACyrillicPathFolderLoads", Module::Token, {{Place::PathFolder}}, Place::PathFolder, Script::Cyrillic},
    {"TokenOnAQuotedChinesePathFolderLoads", Module::Token, {{Place::QuotedPathFolder}}, Place::QuotedPathFolder,
     Script::Chinese},
    // MAX_PATH counts UTF-16 characters: this path takes far more bytes in UTF-8.
    {"TokenOnAChinesePathFolderWithTheLongestPathThatFitsLoads", Module::Token, {{Place::LongestPathFolder}},
     Place::LongestPathFolder, Script::Chinese},
    {"TokenBehindAChinesePathEntryTooLongForItsNameIsNotLoaded", Module::Token, {{Place::CutPathFolder}},
     std::nullopt, Script::Chinese},
    {"TokenOnlyInACyrillicCurrentFolderIsNotLoaded", Module::Token, {{Place::CurrentFolder}}, std::nullopt,
     Script::Cyrillic},
    {"TokenFoundButNotLoadableInAChineseFolderEndsTheSearch", Module::Token,
     {{Place::BesideWrapper, true}, {Place::AsciiPathFolder}}, std::nullopt, Script::Chinese},
    {"DialogBesideTheWrapperInACyrillicFolderLoads", Module::Dialog, {{Place::BesideWrapper}}, Place::BesideWrapper,
     Script::Cyrillic},
    {"DialogInAChineseHostFolderLoads", Module::Dialog, {{Place::HostFolder}}, Place::HostFolder, Script::Chinese},
    {"DialogOnAChinesePathFolderWinsOverAnAsciiPathFolderAfterIt", Module::Dialog,
     {{Place::PathFolder}, {Place::AsciiPathFolder}}, Place::PathFolder, Script::Chinese},
};

// The folder name that a scene of the script adds to each of its folders, and the letter that
// fills its longest folder's name.
std::string ScriptFolder(Script script) {
  switch (script) {
    case Script::Latin: return {};
    case Script::Cyrillic: return u8"Тест";
    case Script::Chinese: return u8"测试文件夹";
  }
  return {};
}

wchar_t ScriptLetter(Script script) {
  switch (script) {
    case Script::Latin: return L'x';
    case Script::Cyrillic: return L'Ж';
    case Script::Chinese: return L'测';
  }
  return L'x';
}

using kc::os::LoadOutcome;
using kc::os::SearchFinding;
using kc::os::SearchPlace;

// One step of the platform layer's search, as the host wrote it.
struct Step {
  SearchPlace place = SearchPlace::LoaderSearch;
  SearchFinding finding = SearchFinding::Nothing;
  unsigned entry = 0;
  bool chosen = false;
  LoadOutcome load = LoadOutcome::NotTried;
  std::string folder;
  std::string path;
};

struct Searches {
  std::vector<Step> survey;
  std::optional<Step> lastLoadStep;  // the last step of a search in load mode
};

// What the host wrote.
struct Report {
  CK_RV initialize = 0;
  unsigned tokenLoads = 0;
  unsigned dialogLoads = 0;
  std::string tokenFile;
  std::string dialogFile;
  Searches token;
  Searches dialog;
};

std::optional<Step> ParseStep(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 7) return std::nullopt;
  Step step;
  step.place = static_cast<SearchPlace>(std::stoi(fields[0]));
  step.finding = static_cast<SearchFinding>(std::stoi(fields[1]));
  step.entry = static_cast<unsigned>(std::stoul(fields[2]));
  step.chosen = fields[3] == "1";
  step.load = static_cast<LoadOutcome>(std::stoi(fields[4]));
  step.folder = fields[5];
  step.path = fields[6];
  return step;
}

bool ReadSearches(std::istream& in, Searches* searches) {
  std::string line;
  if (!std::getline(in, line) || line.rfind("steps ", 0) != 0) return false;
  const unsigned count = static_cast<unsigned>(std::stoul(line.substr(6)));
  for (unsigned i = 0; i < count; ++i) {
    if (!std::getline(in, line)) return false;
    const std::optional<Step> step = ParseStep(line);
    if (!step) return false;
    searches->survey.push_back(*step);
  }
  if (!std::getline(in, line) || line != "load" || !std::getline(in, line)) return false;
  if (!line.empty()) {
    searches->lastLoadStep = ParseStep(line);
    if (!searches->lastLoadStep) return false;
  }
  return true;
}

// The copy that the wrapper tries: the one that loads or, in a row whose first copy is broken,
// that copy (each such row lists no copy that the search meets earlier).
std::optional<Place> Tried(const Row& row) {
  if (row.loaded) return row.loaded;
  for (const Copy& copy : row.copies) {
    if (copy.broken) return copy.place;
  }
  return std::nullopt;
}

// What the search finds at the place of a copy.
SearchFinding FindingAt(Place place) {
  switch (place) {
    case Place::RelativePathFolder:
    case Place::DriveRelativePathFolder: return SearchFinding::RelativeEntry;
    case Place::CutPathFolder: return SearchFinding::TooLong;
    default: return SearchFinding::Copy;
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void CopyOver(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class ModuleSearch : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PrivateModuleDir().empty());
    root_ = PrivateModuleDir() / "scene";
    current_ = Named(root_ / "current");
    // The longest folder that still leaves room for "\<module file>" and the terminating zero,
    // counted in UTF-16 characters as the system counts them.
    const fs::path stem = root_ / "long-";
    const size_t folderLength = kMaxPath - 1 - 1 - ModuleFile().size();
    ASSERT_LT(stem.wstring().size(), folderLength) << "the private folder's path is too long for this test";
    longest_ = root_ / (L"long-" + std::wstring(folderLength - stem.wstring().size(), ScriptLetter(GetParam().script)));
    ASSERT_EQ((longest_ / ModuleFile()).wstring().size(), kMaxPath - 1);

    for (Place place : {Place::BesideWrapper, Place::HostFolder, Place::PathFolder, Place::AsciiPathFolder,
                        Place::QuotedPathFolder, Place::SlashedPathFolder, Place::LongestPathFolder,
                        Place::CurrentFolder, Place::RelativePathFolder, Place::DriveRelativePathFolder}) {
      fs::create_directories(Folder(place));
    }
    CopyOver(WrapperPath(), Folder(Place::BesideWrapper) / os::kWrapperFile);
    CopyOver(BuiltModulesDir() / kHostFile, Folder(Place::HostFolder) / kHostFile);
    CopyOver(BuiltModulesDir() / kControlFile, Folder(Place::HostFolder) / kControlFile);
    CopyOver(BuildDir() / "bin" / kInfoFile, Folder(Place::HostFolder) / kInfoFile);
  }

  std::string ModuleFile() const {
    return GetParam().module == Module::Token ? os::kTokenModuleFile : os::kDialogModuleFile;
  }

  // The folder, with the scene's script folder at its end.
  fs::path Named(const fs::path& folder) const {
    const std::string name = ScriptFolder(GetParam().script);
    return name.empty() ? folder : folder / fs::u8path(name);
  }

  fs::path Folder(Place place) const {
    switch (place) {
      case Place::BesideWrapper: return Named(root_ / "wrapper");
      case Place::HostFolder: return Named(root_ / "host");
      case Place::PathFolder: return Named(root_ / "path");
      case Place::AsciiPathFolder: return root_ / "ascii path";
      case Place::QuotedPathFolder: return Named(root_ / "quoted path");
      case Place::SlashedPathFolder: return Named(root_ / "slashed");
      case Place::LongestPathFolder:
      case Place::CutPathFolder: return longest_;
      case Place::CurrentFolder: return current_;
      case Place::RelativePathFolder: return current_ / "relative";
      case Place::DriveRelativePathFolder: return current_ / "drive-relative";
    }
    return {};
  }

  // The PATH entry that leads to the place, or "" for none.
  std::string PathEntry(Place place) const {
    switch (place) {
      case Place::PathFolder:
      case Place::AsciiPathFolder:
      case Place::LongestPathFolder: return Folder(place).u8string();
      case Place::QuotedPathFolder: return "\"" + Folder(place).u8string() + "\"";
      case Place::SlashedPathFolder: {
        std::string entry = Folder(place).u8string();
        std::replace(entry.begin(), entry.end(), '\\', '/');
        return entry;
      }
      case Place::RelativePathFolder: return "relative";
      case Place::DriveRelativePathFolder: return current_.root_name().u8string() + "drive-relative";
      case Place::CutPathFolder: return (longest_ / ModuleFile() / "x").u8string();
      default: return {};
    }
  }

  void Put(const Copy& copy, const std::string& file) const {
    const fs::path target = Folder(copy.place) / file;
    if (copy.broken) {
      std::ofstream(target) << "not a module\n";
    } else {
      CopyOver(BuiltModulesDir() / file, target);
      // kcwrap-info, unlike the host, does not link the control library: the module's own
      // folder is where the system looks for it first. The host keeps the one it has loaded.
      const fs::path control = Folder(copy.place) / kControlFile;
      if (!fs::exists(control)) CopyOver(BuiltModulesDir() / kControlFile, control);
    }
  }

  // Places the row's copies, starts the host in the scene and reads its report.
  Report Run() {
    const Row& row = GetParam();
    // A dialog case needs a token module that loads.
    if (row.module == Module::Dialog) Put({Place::BesideWrapper}, os::kTokenModuleFile);
    std::string path = ";";
    for (const Copy& copy : row.copies) {
      Put(copy, ModuleFile());
      const std::string entry = PathEntry(copy.place);
      if (!entry.empty()) path += entry + ";";
    }
    path += os::GetEnv("PATH");
    path_ = path;

    const fs::path reportFile = root_ / "report.txt";
    const int exitCode = os::RunProgram(Folder(Place::HostFolder) / kHostFile,
                                        {(Folder(Place::BesideWrapper) / os::kWrapperFile).u8string(),
                                         reportFile.u8string()},
                                        current_, path, 60);
    Report report;
    EXPECT_EQ(exitCode, 0) << "the host failed; PATH was " << path;
    std::ifstream in(reportFile);
    unsigned long initialize = 0;
    in >> initialize >> report.tokenLoads >> report.dialogLoads;
    in.ignore(1);
    std::getline(in, report.tokenFile);
    std::getline(in, report.dialogFile);
    EXPECT_FALSE(in.fail()) << "the host's report is incomplete";
    EXPECT_TRUE(ReadSearches(in, &report.token) && ReadSearches(in, &report.dialog))
        << "the host's report of the searches is incomplete";
    report.initialize = static_cast<CK_RV>(initialize);
    return report;
  }

  // kcwrap-info in the scene Run() made, beside the host, with the same current folder and PATH.
  JsonValue RunInfo(int* exitCode) const {
    const fs::path output = root_ / "info.json";
    *exitCode = os::RunProgram(Folder(Place::HostFolder) / kInfoFile,
                               {"--json", "--wrapper", (Folder(Place::BesideWrapper) / os::kWrapperFile).u8string()},
                               current_, path_, 60, output);
    std::ifstream in(output, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseJson(text);
  }

  void ExpectMappedFrom(const std::string& mapped) const {
    const Row& row = GetParam();
    if (!row.loaded) {
      EXPECT_EQ(mapped, "") << "mapped from a folder that is not searched";
      return;
    }
    EXPECT_EQ(Lower(mapped), Lower((Folder(*row.loaded) / ModuleFile()).u8string()));
  }

  // The copy's path there, as the search names it.
  std::string CopyPath(Place place) const { return Lower((Folder(place) / ModuleFile()).u8string()); }

  // The survey's step for a place of the row's copies: PATH entries are met in the order the
  // row lists them, after the empty first entry.
  const Step* StepOf(const std::vector<Step>& survey, Place place) const {
    SearchPlace wanted = SearchPlace::PathEntry;
    unsigned entry = 0;
    if (place == Place::BesideWrapper) wanted = SearchPlace::BesideWrapper;
    if (place == Place::HostFolder) wanted = SearchPlace::HostFolder;
    if (place == Place::CurrentFolder) wanted = SearchPlace::CurrentFolder;
    if (wanted == SearchPlace::PathEntry) {
      entry = 1;
      for (const Copy& copy : GetParam().copies) {
        if (!PathEntry(copy.place).empty()) ++entry;
        if (copy.place == place) break;
      }
    }
    for (const Step& step : survey) {
      if (step.place == wanted && step.entry == entry) return &step;
    }
    return nullptr;
  }

  fs::path root_;
  fs::path current_;
  fs::path longest_;
  std::string path_;  // the scene's PATH, once Run() made it
};

TEST_P(ModuleSearch, LoadsTheFirstCopyInItsFoldersAndNoOther) {
  const Row& row = GetParam();
  const Report report = Run();
  const unsigned expectedLoads = row.loaded ? 1u : 0u;
  if (row.module == Module::Token) {
    EXPECT_EQ(report.initialize, row.loaded ? CKR_OK : CKR_GENERAL_ERROR);
    EXPECT_EQ(report.tokenLoads, expectedLoads);
    ExpectMappedFrom(report.tokenFile);
  } else {
    // The dialog module is optional: its absence is no error.
    EXPECT_EQ(report.initialize, CKR_OK);
    EXPECT_EQ(report.tokenLoads, 1u);
    EXPECT_EQ(report.dialogLoads, expectedLoads);
    ExpectMappedFrom(report.dialogFile);
  }
}

// kcwrap-info, run in the scene after the host, names as loaded the very copy that the wrapper
// loaded for the host, shows each PATH entry that the search passes over, and names a copy in the
// current folder without loading it; its exit code tells the case apart.
TEST_P(ModuleSearch, KcwrapInfoNamesTheCopyTheWrapperLoaded) {
  const Row& row = GetParam();
  const Report report = Run();
  int exitCode = -1;
  JsonValue info;
  ASSERT_NO_THROW(info = RunInfo(&exitCode)) << "kcwrap-info --json gave no JSON";
  const bool token = row.module == Module::Token;
  const JsonValue& module = info[token ? "token_module" : "dialog_module"];
  const std::string mapped = token ? report.tokenFile : report.dialogFile;
  const bool broken = std::any_of(row.copies.begin(), row.copies.end(), [](const Copy& c) { return c.broken; });

  EXPECT_EQ(module["loaded"].boolean, row.loaded.has_value());
  if (row.loaded) {
    EXPECT_EQ(Lower(module["chosen"]["path"].text), Lower(mapped)) << "not the copy the wrapper loaded";
  } else if (broken) {
    EXPECT_EQ(Lower(module["chosen"]["path"].text), Lower((Folder(row.copies.front().place) / ModuleFile()).string()));
  } else {
    EXPECT_TRUE(module["chosen"].IsNull());
  }
  // The test token module reports no slot; without it loaded the code says why.
  const int expectedExit = !token || row.loaded ? 5 : broken ? 4 : 3;
  EXPECT_EQ(exitCode, expectedExit);
  EXPECT_EQ(info["exit_code"].number, expectedExit);

  // The places in the search's order, the first four fixed; every copy but the current folder's
  // listed, each PATH entry that leads nowhere searched shown as passed over.
  const std::vector<JsonValue>& places = module["places"].elements;
  ASSERT_GE(places.size(), 4u);
  EXPECT_EQ(places[0]["place"].text, "beside the wrapper");
  EXPECT_EQ(places[1]["place"].text, "the host's folder (this program's)");
  size_t chosen = 0;
  for (const JsonValue& place : places) chosen += place["chosen"].boolean ? 1 : 0;
  EXPECT_EQ(chosen, row.loaded || broken ? 1u : 0u);
  for (const Copy& copy : row.copies) {
    if (copy.place == Place::CurrentFolder) {
      ASSERT_FALSE(module["current_folder_copy"].IsNull());
      EXPECT_EQ(Lower(module["current_folder_copy"]["path"].text), Lower((current_ / ModuleFile()).string()));
      continue;
    }
    const bool passedOver = copy.place == Place::RelativePathFolder || copy.place == Place::DriveRelativePathFolder ||
                            copy.place == Place::CutPathFolder;
    const std::string wanted = passedOver ? "passed over" : "copy";
    const std::string copyPath = Lower((Folder(copy.place) / ModuleFile()).string());
    const bool listed = std::any_of(places.begin(), places.end(), [&](const JsonValue& place) {
      if (place["finding"].text != wanted) return false;
      return passedOver ? Lower(place["folder"].text) == Lower(PathEntry(copy.place))
                        : Lower(place["copy"]["path"].text) == copyPath;
    });
    EXPECT_TRUE(listed) << "no place shows the copy or entry for " << copyPath << " as " << wanted;
  }
}

TEST_P(ModuleSearch, TheSurveyNamesEveryPlaceInOrderAndChoosesTheCopyTheWrapperTries) {
  const Row& row = GetParam();
  const Report report = Run();
  const Searches& searches = row.module == Module::Token ? report.token : report.dialog;
  const std::vector<Step>& survey = searches.survey;

  // The four folders, each PATH entry from the first on, then the current folder, once each.
  ASSERT_GE(survey.size(), 6u);
  const SearchPlace fixed[] = {SearchPlace::BesideWrapper, SearchPlace::HostFolder, SearchPlace::SystemFolder,
                               SearchPlace::WindowsFolder};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(survey[i].place, fixed[i]) << "step " << i;
  for (size_t i = 4; i + 1 < survey.size(); ++i) {
    EXPECT_EQ(survey[i].place, SearchPlace::PathEntry) << "step " << i;
    EXPECT_EQ(survey[i].entry, i - 3) << "step " << i;
  }
  EXPECT_EQ(survey.back().place, SearchPlace::CurrentFolder);
  EXPECT_EQ(survey[4].finding, SearchFinding::EmptyEntry);
  EXPECT_EQ(Lower(survey[0].folder), Lower(Folder(Place::BesideWrapper).u8string() + "\\"));
  EXPECT_EQ(Lower(survey[1].folder), Lower(Folder(Place::HostFolder).u8string() + "\\"));
  EXPECT_EQ(Lower(survey.back().folder), Lower(current_.u8string()));

  // What lay at each of the row's places.
  for (const Copy& copy : row.copies) {
    const Step* step = StepOf(survey, copy.place);
    ASSERT_NE(step, nullptr) << "no step for a copy of the row";
    EXPECT_EQ(step->finding, FindingAt(copy.place)) << "at entry " << step->entry;
    if (step->finding == SearchFinding::Copy) {
      EXPECT_EQ(Lower(step->path), CopyPath(copy.place));
    }
    EXPECT_EQ(step->load, LoadOutcome::NotTried);
  }

  // One chosen copy, the one that the wrapper tried; none when it found none.
  const std::optional<Place> tried = Tried(row);
  unsigned chosen = 0;
  for (const Step& step : survey) {
    if (!step.chosen) continue;
    ++chosen;
    ASSERT_TRUE(tried) << "chose " << step.path;
    EXPECT_EQ(step.finding, SearchFinding::Copy);
    EXPECT_EQ(Lower(step.path), CopyPath(*tried));
  }
  EXPECT_EQ(chosen, tried ? 1u : 0u);

  // The same search in load mode ends at that copy, with the wrapper's outcome.
  ASSERT_TRUE(searches.lastLoadStep);
  const Step& last = *searches.lastLoadStep;
  EXPECT_EQ(last.chosen, tried.has_value());
  if (tried) {
    EXPECT_EQ(Lower(last.path), CopyPath(*tried));
    EXPECT_EQ(last.load, row.loaded ? LoadOutcome::Loaded : LoadOutcome::Failed);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ModuleSearch, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kctest
