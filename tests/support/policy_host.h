// The frame of the session and object policy tests: the fake token module installed and
// answered by a PolicyTokenModel, the wrapper loaded and initialised as a host does it, and
// the call log cleared so that each test sees only the calls it caused.
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "support/harness.h"
#include "support/policy_token_model.h"

namespace kctest {

class PolicyHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTokenModule();
    model.Install();
    f = LoadWrapper();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ClearCalls();
  }

  // A session of the host; its handle is remembered as one the host holds.
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &handle), CKR_OK);
    hostSessions.insert(handle);
    return handle;
  }

  // The one session open on the token that the host was never given, or 0.
  CK_SESSION_HANDLE KeepAlive() const {
    CK_SESSION_HANDLE found = 0;
    for (const auto& s : model.sessions) {
      if (hostSessions.count(s.first)) continue;
      EXPECT_EQ(found, 0u) << "more than one session of the wrapper's own";
      found = s.first;
    }
    return found;
  }

  // A session of the host on slot 1 in which nobody is logged in.
  CK_SESSION_HANDLE PublicSession(CK_FLAGS flags) {
    const CK_SESSION_HANDLE handle = Open(1, flags);
    ClearCalls();
    return handle;
  }

  PolicyTokenModel model;
  CK_FUNCTION_LIST* f = nullptr;
  std::set<CK_SESSION_HANDLE> hostSessions;
};

}  // namespace kctest
