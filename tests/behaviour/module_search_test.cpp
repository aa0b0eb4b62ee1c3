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
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_os.h"

namespace kctest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPath = 260;  // Windows' MAX_PATH, terminating zero included
constexpr const char* kHostFile = "module_search_host.exe";
constexpr const char* kControlFile = "kcfakectl.dll";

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

// What the host wrote.
struct Report {
  CK_RV initialize = 0;
  unsigned tokenLoads = 0;
  unsigned dialogLoads = 0;
  std::string tokenFile;
  std::string dialogFile;
};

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
                        Place::QuotedPathFolder, Place::LongestPathFolder, Place::CurrentFolder,
                        Place::RelativePathFolder, Place::DriveRelativePathFolder}) {
      fs::create_directories(Folder(place));
    }
    CopyOver(WrapperPath(), Folder(Place::BesideWrapper) / os::kWrapperFile);
    CopyOver(BuiltModulesDir() / kHostFile, Folder(Place::HostFolder) / kHostFile);
    CopyOver(BuiltModulesDir() / kControlFile, Folder(Place::HostFolder) / kControlFile);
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
    }
  }

  // Places the row's copies, starts the host in the scene and reads its report.
  Report Run() const {
    const Row& row = GetParam();
    // A dialog case needs a token module that loads.
    if (row.module == Module::Dialog) Put({Place::BesideWrapper}, os::kTokenModuleFile);
    std::string path;
    for (const Copy& copy : row.copies) {
      Put(copy, ModuleFile());
      const std::string entry = PathEntry(copy.place);
      if (!entry.empty()) path += entry + ";";
    }
    path += os::GetEnv("PATH");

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
    report.initialize = static_cast<CK_RV>(initialize);
    return report;
  }

  void ExpectMappedFrom(const std::string& mapped) const {
    const Row& row = GetParam();
    if (!row.loaded) {
      EXPECT_EQ(mapped, "") << "mapped from a folder that is not searched";
      return;
    }
    EXPECT_EQ(Lower(mapped), Lower((Folder(*row.loaded) / ModuleFile()).u8string()));
  }

  fs::path root_;
  fs::path current_;
  fs::path longest_;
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

INSTANTIATE_TEST_SUITE_P(Rows, ModuleSearch, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kctest
