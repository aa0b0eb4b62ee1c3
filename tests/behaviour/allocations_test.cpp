// A plain forward, and a policy-checked call whose template needs no change, allocate nothing:
// the wrapper's whole cost is its lock. The token module is the null module, which allocates
// nothing itself; the host is an unknown one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "support/harness.h"
#include "support/test_os.h"

namespace kctest {
namespace {

constexpr int kCalls = 1000;

class Allocations : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallModuleAs(os::kNullTokenModuleFile, os::kTokenModuleFile);
    f = LoadWrapper();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(CountWrapperAllocations(&counted)) << counted;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  }

  // How many allocations `calls` made, run kCalls times; every call must answer CKR_OK.
  template <typename Calls>
  uint64_t AllocationsOf(Calls&& calls) {
    bool allOk = true;
    const uint64_t before = AllocationsCounted();
    for (int i = 0; i < kCalls; ++i) allOk &= calls();
    const uint64_t made = AllocationsCounted() - before;
    EXPECT_TRUE(allOk);
    return made;
  }

  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  std::string counted;  // which calls are counted
  CK_ULONG dataClass = CKO_DATA, certificateClass = CKO_CERTIFICATE, x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
};

TEST_F(Allocations, PlainForwardsAllocateNothing) {
  CK_SLOT_INFO slotInfo;
  CK_SESSION_INFO sessionInfo;
  CK_BYTE data[32] = {1}, out[64];
  CK_MECHANISM mechanism = {0x1041, nullptr, 0};
  CK_OBJECT_HANDLE found[4];
  const uint64_t made = AllocationsOf([&] {
    CK_ULONG length = sizeof(out), count = 0;
    return f->C_GetSlotInfo(0, &slotInfo) == CKR_OK && f->C_GetSessionInfo(session, &sessionInfo) == CKR_OK &&
           f->C_GenerateRandom(session, out, 32) == CKR_OK && f->C_SignInit(session, &mechanism, 7) == CKR_OK &&
           f->C_Sign(session, data, sizeof(data), out, &length) == CKR_OK &&
           f->C_FindObjects(session, found, 4, &count) == CKR_OK && f->C_SeedRandom(session, data, 8) == CKR_OK;
  });
  EXPECT_EQ(made, 0u) << "in " << kCalls << " rounds of 7 plain forwards; counted: " << counted;
}

TEST_F(Allocations, PolicyCheckedCallsWhoseTemplateNeedsNoChangeAllocateNothing) {
  // Passed to the token as the host gave them: a search for token data objects, one for X.509
  // certificates without a privacy condition, a public X.509 certificate and a data object made.
  std::vector<CK_ATTRIBUTE> searchData = {{CKA_CLASS, &dataClass, sizeof(dataClass)}, {CKA_TOKEN, &yes, 1}};
  std::vector<CK_ATTRIBUTE> searchCertificates = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}};
  std::vector<CK_ATTRIBUTE> publicCertificate = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                                 {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                                                 {CKA_TOKEN, &yes, 1},
                                                 {CKA_PRIVATE, &no, 1}};
  std::vector<CK_ATTRIBUTE> privateData = {
      {CKA_CLASS, &dataClass, sizeof(dataClass)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  const uint64_t made = AllocationsOf([&] {
    CK_OBJECT_HANDLE object = 0;
    return f->C_FindObjectsInit(session, searchData.data(), searchData.size()) == CKR_OK &&
           f->C_FindObjectsInit(session, searchCertificates.data(), searchCertificates.size()) == CKR_OK &&
           f->C_CreateObject(session, publicCertificate.data(), publicCertificate.size(), &object) == CKR_OK &&
           f->C_CreateObject(session, privateData.data(), privateData.size(), &object) == CKR_OK &&
           f->C_SetAttributeValue(session, object, privateData.data(), privateData.size()) == CKR_OK &&
           f->C_DestroyObject(session, object) == CKR_OK;
  });
  EXPECT_EQ(made, 0u) << "in " << kCalls << " rounds of 6 policy-checked calls; counted: " << counted;
}

// The counter sees the wrapper's allocations: a private X.509 certificate goes to the token as a
// copy of the template (an array new) whose privacy flag is a byte of the wrapper's (a malloc,
// which a sanitizer keeps to itself, so that only the array new is counted there).
TEST_F(Allocations, TheCounterSeesWhatTheWrapperAllocates) {
  std::vector<CK_ATTRIBUTE> privateCertificate = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                                                  {CKA_TOKEN, &yes, 1},
                                                  {CKA_PRIVATE, &yes, 1}};
  const uint64_t before = AllocationsCounted();
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(f->C_CreateObject(session, privateCertificate.data(), privateCertificate.size(), &object), CKR_OK);
#if !defined(_WIN32) && (defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__))
  constexpr uint64_t kSeen = 1;
#else
  constexpr uint64_t kSeen = 2;
#endif
  EXPECT_GE(AllocationsCounted() - before, kSeen) << "counted: " << counted;
}

}  // namespace
}  // namespace kctest
