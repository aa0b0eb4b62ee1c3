// The frame of the login tests: the token model with one slot and one public read-write
// session, its PIN checked by C_Login, and the host's PIN bytes at the very end of readable
// memory, so that a read past them crashes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/auth_guarded_bytes.h"
#include "support/host_fixture.h"

namespace kctest {

constexpr CK_SLOT_ID kLoginSlot = 3;
constexpr CK_SESSION_HANDLE kLoginSession = 0x21;

// A login at the token's PIN pad: no PIN.
inline void ExpectPinPadLogin(const LoginSeen& login, CK_USER_TYPE userType) {
  EXPECT_EQ(login.session, kLoginSession);
  EXPECT_EQ(login.userType, userType);
  EXPECT_EQ(login.pointer, nullptr);
  EXPECT_EQ(login.length, 0u);
}

inline void ExpectLoginWith(const LoginSeen& login, CK_USER_TYPE userType, const std::string& pin) {
  EXPECT_EQ(login.session, kLoginSession);
  EXPECT_EQ(login.userType, userType);
  EXPECT_NE(login.pointer, nullptr);
  EXPECT_EQ(login.length, pin.size());
  EXPECT_EQ(login.pin, pin);
}

class AuthFixture : public HostFixture {
 protected:
  explicit AuthFixture(bool withDialog = true)
      : HostFixture(withDialog ? Setting() : Setting().WithoutDialogModule()) {}

  void SetUp() override {
    token.slots = {kLoginSlot};
    token.AddSession(kLoginSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, kLoginSession);
    HostFixture::SetUp();
  }
  void TearDown() override {
    EXPECT_TRUE(CallsTo(KCF_DLG_Reserved).empty());
    HostFixture::TearDown();
  }

  // The host's C_Login with the PIN's bytes at the end of readable memory.
  CK_RV Login(CK_USER_TYPE userType, const std::string& pin, CK_SESSION_HANDLE session = kLoginSession) {
    GuardedBytes bytes(pin);
    return wrapper->C_Login(session, userType, bytes.data(), static_cast<CK_ULONG>(pin.size()));
  }
  // The same with a length short of the bytes: those past it are readable but not the PIN.
  CK_RV LoginWithLength(CK_USER_TYPE userType, const std::string& bytes, CK_ULONG length) {
    GuardedBytes guarded(bytes);
    return wrapper->C_Login(kLoginSession, userType, guarded.data(), length);
  }
  CK_RV SetPin(const std::string& oldPin, const std::string& newPin) {
    GuardedBytes oldBytes(oldPin);
    GuardedBytes newBytes(newPin);
    return wrapper->C_SetPIN(kLoginSession, oldBytes.data(), static_cast<CK_ULONG>(oldPin.size()), newBytes.data(),
                             static_cast<CK_ULONG>(newPin.size()));
  }
};

}  // namespace kctest
