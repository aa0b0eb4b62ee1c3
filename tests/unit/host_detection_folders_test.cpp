// Host detection from folders whose names are outside the ANSI code page (Windows): the rule
// stays the same (the executable's path contains a known name, ASCII letters compared without
// case), whatever letters the rest of the path has and however many bytes they take in UTF-8.
//
// Each case copies a small probe, which asks the product's host detection about itself, to a
// path of its own and runs it there. One probe declares UTF-8 as its ANSI code page, as a host
// may; the other takes the system's (Windows-1252 under the tests' Wine).
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "support/test_os.h"

namespace kctest {
namespace {

namespace fs = std::filesystem;

constexpr int kKnown = 10;
constexpr int kNotKnown = 20;

enum class CodePage { System, Utf8 };

struct Case {
  const char* where;  // the probe's path below the test's private folder, UTF-8
  CodePage codePage;
  bool known;
};

// 150 Chinese characters: in UTF-8 the path is far longer than MAX_PATH bytes, while it has
// far fewer than MAX_PATH characters.
std::string LongChineseFolder() {
  std::string folder;
  for (int i = 0; i < 30; ++i) folder += u8"测试文件夹";
  return folder;
}

TEST(HostDetectionFolders, AKnownHostIsDetectedInFoldersOfAnyScriptAndAnOtherIsNot) {
  ASSERT_FALSE(PrivateModuleDir().empty());
  const std::string longFolder = LongChineseFolder();
  const Case cases[] = {
      {u8"Тест/KVCLIENT.EXE/probe.exe", CodePage::System, true},
      {u8"测试文件夹/kelvoradm.exe", CodePage::System, true},
      {u8"Тест/Жkvclient.exe", CodePage::Utf8, true},
      {u8"Тест/client.exe", CodePage::System, false},
      {u8"测试文件夹/kvclient.ex/probe.exe", CodePage::Utf8, false},
  };
  const std::string longCases[] = {longFolder + u8"/kvclient.exe", longFolder + u8"/KelvorAdm.exe.d/probe.exe"};

  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const std::string& where : longCases) {
    all.push_back({where.c_str(), CodePage::System, true});
    all.push_back({where.c_str(), CodePage::Utf8, true});
  }
  int n = 0;
  for (const Case& c : all) {
    // A folder of its own for each case, so that no case sees another's files.
    const fs::path program = PrivateModuleDir() / std::to_string(n++) / fs::u8path(c.where);
    ASSERT_LT(program.wstring().size(), 260u) << "the private folder's path is too long for this test";
    fs::create_directories(program.parent_path());
    const char* probe = c.codePage == CodePage::Utf8 ? "host_detection_probe_utf8.exe" : "host_detection_probe.exe";
    fs::copy_file(BuiltModulesDir() / probe, program, fs::copy_options::overwrite_existing);
    const int exitCode = os::RunProgram(program, {}, program.parent_path(), os::GetEnv("PATH"), 60);
    EXPECT_EQ(exitCode, c.known ? kKnown : kNotKnown)
        << c.where << (c.codePage == CodePage::Utf8 ? " (UTF-8 code page)" : " (system code page)");
  }
}

}  // namespace
}  // namespace kctest
