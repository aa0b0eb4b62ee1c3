// The platform layer's search as a diagnostic program sees it, on both systems: what each mode
// tells its visitor of a copy that loads, a copy that is no module, and no copy, and that a
// survey leaves nothing loaded. Here the copies lie in the process's private module folder,
// which the system's search reaches: the library path on Linux, the first PATH entry on Windows.
// (The Windows places one by one are the module-search scenes' concern.) The process uses the
// control library itself, so that the fake module's import of it is met on Windows too, where
// the module's folder, not the program's, is searched for its imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_control.h"
#include "platform/os.h"
#include "support/harness.h"
#include "support/test_os.h"

namespace kctest {
namespace {

namespace fs = std::filesystem;
using kc::os::LoadOutcome;
using kc::os::SearchFinding;
using kc::os::SearchMode;
using kc::os::SearchPlace;

constexpr const char* kModule = "vbpcore1.dll";  // the name the wrapper asks for on both systems

struct Step {
  SearchPlace place;
  SearchFinding finding;
  unsigned entry;
  bool chosen;
  LoadOutcome load;
  std::string path;
  std::string message;
  unsigned long error;
};

void Record(const kc::os::SearchStep& step, void* context) {
  static_cast<std::vector<Step>*>(context)->push_back(
      {step.place, step.finding, step.entry, step.chosen, step.load, step.path, step.message, step.error});
}

// The step where the search meets the private folder.
const Step* PrivateFolderStep(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
#if defined(_WIN32)
    if (step.place == SearchPlace::PathEntry && step.entry == 1) return &step;
#else
    // The private folder leads the library path; with no copy there only the loader's answer.
    if (step.place == SearchPlace::LibraryPathEntry && step.entry == 1) return &step;
    if (step.place == SearchPlace::LoaderSearch && step.finding == SearchFinding::Nothing) return &step;
#endif
  }
  return nullptr;
}

const Step* ChosenStep(const std::vector<Step>& steps) {
  const Step* chosen = nullptr;
  for (const Step& step : steps) {
    if (!step.chosen) continue;
    EXPECT_EQ(chosen, nullptr) << "two copies chosen";
    chosen = &step;
  }
  return chosen;
}

bool SameFile(const std::string& utf8Path, const fs::path& expected) {
  std::error_code ec;
  return !utf8Path.empty() && fs::equivalent(fs::u8path(utf8Path), expected, ec);
}

class ModuleSearchSteps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(PrivateModuleDir().empty()); }
  fs::path Installed() const { return PrivateModuleDir() / os::kTokenModuleFile; }

  std::vector<Step> Search(SearchMode mode, kc::os::ModuleHandle* result = nullptr) {
    std::vector<Step> steps;
    kc::os::ModuleHandle module = kc::os::SearchModule(kModule, mode, nullptr, Record, &steps);
    if (result != nullptr) {
      *result = module;
    } else {
      kc::os::UnloadModule(module);
    }
    return steps;
  }
};

TEST_F(ModuleSearchSteps, ACopyThatLoadsIsChosenByTheSurveyWhichLoadsNothingAndLoadedByTheLoadMode) {
  InstallTokenModule();
  const unsigned loadsBefore = kcf_loads(KCF_MODULE_TOKEN);

  const std::vector<Step> survey = Search(SearchMode::Survey);
  const Step* chosen = ChosenStep(survey);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen, PrivateFolderStep(survey));
  EXPECT_EQ(chosen->finding, SearchFinding::Copy);
  EXPECT_TRUE(SameFile(chosen->path, Installed())) << chosen->path;
  EXPECT_EQ(chosen->load, LoadOutcome::NotTried);
  EXPECT_FALSE(os::LibraryMapped(os::kTokenModuleFile)) << "the survey left the module loaded";
#if defined(_WIN32)
  EXPECT_EQ(kcf_loads(KCF_MODULE_TOKEN), loadsBefore) << "the survey loaded the module";
#else
  (void)loadsBefore;  // the loader's search can only be asked by loading
#endif

  kc::os::ModuleHandle module = nullptr;
  const std::vector<Step> load = Search(SearchMode::Load, &module);
  ASSERT_FALSE(load.empty());
  ASSERT_NE(module, nullptr) << "error " << load.back().error << " " << load.back().message << " " << load.back().path;
  EXPECT_TRUE(load.back().chosen) << "the load mode goes on after the copy it loaded";
  EXPECT_EQ(load.back().load, LoadOutcome::Loaded);
  EXPECT_TRUE(SameFile(load.back().path, Installed())) << load.back().path;
  EXPECT_NE(kc::os::FindSymbol(module, "C_GetFunctionList"), nullptr);
  EXPECT_GT(kcf_loads(KCF_MODULE_TOKEN), loadsBefore);
  EXPECT_TRUE(os::LibraryMapped(os::kTokenModuleFile));
  kc::os::UnloadModule(module);
  EXPECT_FALSE(os::LibraryMapped(os::kTokenModuleFile));
}

#if !defined(_WIN32)
// The survey names each copy the loader meets, by its full path, and whether the loader can use
// it: a copy for another architecture is passed over (the loader goes on to the next), a copy
// that is no library ends the search, and a copy whose own dependency is missing is named with it.
TEST_F(ModuleSearchSteps, TheSurveyTellsOfEachCopyWhetherTheLoaderCanUseIt) {
  std::vector<unsigned char> header(4096, 0);
  const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), header.begin());
  header[16] = 3;  // ET_DYN
  header[18] = 3;  // EM_386
  {
    std::ofstream out(Installed(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  const std::vector<Step> survey = Search(SearchMode::Survey);
  const Step* own = PrivateFolderStep(survey);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->finding, SearchFinding::WrongClass);
  EXPECT_FALSE(own->chosen) << "the loader passes a 32-bit copy over";
  EXPECT_TRUE(SameFile(own->path, Installed())) << own->path;
  EXPECT_EQ(own->path.front(), '/');
  EXPECT_NE(own->message.find("ELFCLASS32"), std::string::npos) << own->message;
  for (const Step& step : survey) EXPECT_NE(step.place, SearchPlace::LoaderSearch) << "the survey asked the loader";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What the loader does with each kind of file of the module's name, from the file alone: it
// passes over a dangling link; a loop of links, a folder and a file cut short end its search.
// (A file this user may not read is passed over too; the tests run as root, who reads every
// file: kcwrap-info's scenes show it as another user.)
TEST_F(ModuleSearchSteps, TheSurveyTellsFromTheFileAloneWhereTheLoadersSearchEnds) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    SearchFinding finding;
    bool chosen;
    const char* said;
  };
  const Row rows[] = {
      {"a dangling link", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "gone.so", at); },
       SearchFinding::DanglingLink, false, "gone.so"},
      {"a loop of links", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }, SearchFinding::LinkLoop,
       true, "loop"},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, SearchFinding::Folder, true, "folder"},
      {"a library cut short",
       [](const fs::path& at) {
         const std::string image = ReadAll(BuiltModulesDir() / os::kTokenModuleFile);
         std::ofstream(at, std::ios::binary) << image.substr(0, 8192);  // the headers whole, not the code
       },
       SearchFinding::NotALibrary, true, "cut short"},
      {"a library", [](const fs::path& at) { fs::copy_file(BuiltModulesDir() / os::kTokenModuleFile, at); },
       SearchFinding::Copy, true, ""},
  };
  for (const Row& row : rows) {
    std::error_code ignored;
    fs::remove_all(Installed(), ignored);
    row.make(Installed());
    const std::vector<Step> survey = Search(SearchMode::Survey);
    const Step* own = PrivateFolderStep(survey);
    ASSERT_NE(own, nullptr) << row.name;
    EXPECT_EQ(own->finding, row.finding) << row.name;
    EXPECT_EQ(own->chosen, row.chosen) << row.name;
    EXPECT_NE(own->message.find(row.said), std::string::npos) << row.name << ": " << own->message;
    EXPECT_FALSE(os::LibraryMapped(os::kTokenModuleFile)) << row.name << ": the survey loaded the copy";
  }
}
#endif

TEST_F(ModuleSearchSteps, ACopyThatIsNoModuleIsChosenAndFailsToLoad) {
  std::ofstream(Installed()) << "not a module\n";

  kc::os::ModuleHandle module = nullptr;
  const std::vector<Step> load = Search(SearchMode::Load, &module);
  EXPECT_EQ(module, nullptr);
  ASSERT_FALSE(load.empty());
  const Step& last = load.back();
  EXPECT_TRUE(last.chosen);
  EXPECT_EQ(last.finding, SearchFinding::Copy);
  EXPECT_EQ(last.load, LoadOutcome::Failed);
#if defined(_WIN32)
  EXPECT_TRUE(SameFile(last.path, Installed())) << last.path;
  EXPECT_NE(last.error, 0u);
#else
  // The loader names the file in its message, not to the caller.
  EXPECT_NE(last.message.find(Installed().string()), std::string::npos) << last.message;
#endif

  const std::vector<Step> survey = Search(SearchMode::Survey);
  const Step* chosen = ChosenStep(survey);
  ASSERT_NE(chosen, nullptr);
#if defined(_WIN32)
  EXPECT_EQ(chosen->finding, SearchFinding::Copy);
#else
  // The survey says why: the loader takes it and stops there.
  EXPECT_EQ(chosen->finding, SearchFinding::NotALibrary);
  EXPECT_TRUE(SameFile(chosen->path, Installed())) << chosen->path;
#endif
}

TEST_F(ModuleSearchSteps, NoCopyIsNothingChosenInEitherMode) {
  for (SearchMode mode : {SearchMode::Survey, SearchMode::Load}) {
    kc::os::ModuleHandle module = nullptr;
    const std::vector<Step> steps = Search(mode, &module);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(ChosenStep(steps), nullptr);
#if !defined(_WIN32)
    // The survey reads the folders and names only the files it finds; the loader is not asked.
    if (mode == SearchMode::Survey) {
      EXPECT_TRUE(steps.empty() || steps.back().place != SearchPlace::LoaderSearch);
      continue;
    }
#endif
    const Step* own = PrivateFolderStep(steps);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->finding, SearchFinding::Nothing);
#if !defined(_WIN32)
    EXPECT_EQ(own, &steps.back());
    EXPECT_EQ(own->message.rfind("libvbpcore1.so: ", 0), 0u) << own->message;
#endif
  }
}

#if defined(_WIN32)
// A PATH entry that the system cannot look into is told with the system's error, and the
// search goes on past it.
TEST_F(ModuleSearchSteps, APathEntryTheSystemCannotReadIsToldAndPassed) {
  InstallTokenModule();
  const std::string path = os::GetEnv("PATH");
  ASSERT_TRUE(os::SetEnv("PATH", "Z:\\no<such>folder;" + path));
  const std::vector<Step> survey = Search(SearchMode::Survey);
  os::SetEnv("PATH", path);

  const Step* unreadable = nullptr;
  const Step* chosen = ChosenStep(survey);
  for (const Step& step : survey) {
    if (step.place == SearchPlace::PathEntry && step.entry == 1) unreadable = &step;
  }
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->finding, SearchFinding::Unreadable);
  EXPECT_NE(unreadable->error, 0u);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->entry, 2u);
  EXPECT_TRUE(SameFile(chosen->path, Installed())) << chosen->path;
}
#endif

}  // namespace
}  // namespace kctest
