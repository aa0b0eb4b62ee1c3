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
// so no case puts a copy there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

// Where a copy lies, and the PATH entry, if any, that leads to it.
enum class Place {
  BesideWrapper,
  HostFolder,
  PathFolder,               // an absolute PATH entry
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
};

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
    current_ = root_ / "current";
    // The longest folder that still leaves room for "\<module file>" and the terminating zero.
    const fs::path stem = root_ / "long-";
    const size_t folderLength = kMaxPath - 1 - 1 - ModuleFile().size();
    ASSERT_LT(stem.string().size(), folderLength) << "the private folder's path is too long for this test";
    longest_ = root_ / ("long-" + std::string(folderLength - stem.string().size(), 'x'));
    ASSERT_EQ((longest_ / ModuleFile()).string().size(), kMaxPath - 1);

    for (Place place : {Place::BesideWrapper, Place::HostFolder, Place::PathFolder, Place::QuotedPathFolder,
                        Place::LongestPathFolder, Place::CurrentFolder, Place::RelativePathFolder,
                        Place::DriveRelativePathFolder}) {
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

  fs::path Folder(Place place) const {
    switch (place) {
      case Place::BesideWrapper: return root_ / "wrapper";
      case Place::HostFolder: return root_ / "host";
      case Place::PathFolder: return root_ / "path";
      case Place::QuotedPathFolder: return root_ / "quoted path";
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
      case Place::LongestPathFolder: return Folder(place).string();
      case Place::QuotedPathFolder: return "\"" + Folder(place).string() + "\"";
      case Place::RelativePathFolder: return "relative";
      case Place::DriveRelativePathFolder: return current_.root_name().string() + "drive-relative";
      case Place::CutPathFolder: return (longest_ / ModuleFile() / "x").string();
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
    std::string path;
    for (const Copy& copy : row.copies) {
      Put(copy, ModuleFile());
      const std::string entry = PathEntry(copy.place);
      if (!entry.empty()) path += entry + ";";
    }
    path += os::GetEnv("PATH");
    path_ = path;

    const fs::path reportFile = root_ / "report.txt";
    const int exitCode = os::RunProgram(Folder(Place::HostFolder) / kHostFile,
                                        {(Folder(Place::BesideWrapper) / os::kWrapperFile).string(),
                                         reportFile.string()},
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

  // kcwrap-info in the scene Run() made, beside the host, with the same current folder and PATH.
  JsonValue RunInfo(int* exitCode) const {
    const fs::path output = root_ / "info.json";
    *exitCode = os::RunProgram(Folder(Place::HostFolder) / kInfoFile,
                               {"--json", "--wrapper", (Folder(Place::BesideWrapper) / os::kWrapperFile).string()},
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
    EXPECT_EQ(Lower(mapped), Lower((Folder(*row.loaded) / ModuleFile()).string()));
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

INSTANTIATE_TEST_SUITE_P(Rows, ModuleSearch, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kctest
