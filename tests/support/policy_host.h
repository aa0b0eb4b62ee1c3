// The frame of the session and object policy tests: the token model with two slots and a PIN
// pad, no dialog module, and the sessions the host was given, so that the wrapper's own
// keep-alive session can be told apart.
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "support/host_fixture.h"

namespace kctest {

class PolicyHostTest : public HostFixture {
 protected:
  PolicyHostTest() : HostFixture(Setting().WithoutDialogModule()) {
    token.slots = {1, 2};
    token.infos = {
        TokenInfo{"policy", CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH, 8, 4}};
  }

  // A session of the host; its handle is remembered as one the host holds.
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(wrapper->C_OpenSession(slot, flags, nullptr, nullptr, &handle), CKR_OK);
    hostSessions.insert(handle);
    return handle;
  }

  // The one session open on the token that the host was never given, or 0.
  CK_SESSION_HANDLE KeepAlive() const {
    CK_SESSION_HANDLE found = 0;
    for (const auto& s : token.sessions) {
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

  std::set<CK_SESSION_HANDLE> hostSessions;
};

}  // namespace kctest
