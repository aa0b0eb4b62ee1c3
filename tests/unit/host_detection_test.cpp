// Which executables count as known hosts.
#include <gtest/gtest.h>

#include <string>

#include "support/secure_buffer.h"
#include "wrapper/host_detection.h"

namespace {

bool Known(const std::string& path) {
  kc::CSecureBuffer buffer(path.c_str());
  return kc::IsKnownHostPath(buffer);
}

TEST(HostDetection, KnownHostNamesCountInAnyLetterCaseAnywhereInThePath) {
  struct Case {
    const char* path;
    bool known;
  } cases[] = {
      {"E:\\Apps\\KVCLIENT.EXE", true},
      {"D:\\kelvoradm.exe.d\\run.exe", true},
      {"C:\\Program Files\\Kelvora\\KelvorAdm.exe", true},
      {"/opt/kv/kvclient.exe/bin/host", true},
      {"C:\\Apps\\client.exe", false},
      {"C:\\Apps\\kvclient.ex", false},
      {"C:\\Apps\\kv client.exe", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Known(c.path), c.known) << c.path;
}

TEST(HostDetection, PathIsLowerCasedInPlaceOverItsLength) {
  kc::CSecureBuffer buffer("C:\\APPS\\KVCLIENT.EXE");
  ASSERT_TRUE(kc::IsKnownHostPath(buffer));
  EXPECT_STREQ(buffer.CStr(), "c:\\apps\\kvclient.exe");
}

// The test executable is built into folders named after the host kinds; the wrapper reads the
// real path of the process, as it does when a host maps it.
TEST(HostDetection, ThisProcessIsRecognisedByTheFolderItRunsFrom) {
  EXPECT_EQ(kc::DetectKnownHost(), KC_EXPECT_KNOWN_HOST != 0);
}

}  // namespace
