// The frame of the behaviour tests: the token module (and, unless told otherwise, the dialog
// module) installed, the token model answering for them, and the wrapper loaded and initialised
// as a host does it, with the call log cleared so that each test sees only the calls it caused.
// Whatever a test did, the modules must have been called as the wrapper promises: never two
// calls at once, never a call into a module that was unloaded.
#pragma once

#include <gtest/gtest.h>

#include "support/fake_script.h"
#include "support/harness.h"
#include "support/token_model.h"

namespace kctest {

// What the set-up does, all of it unless told otherwise.
struct HostSetting {
  bool dialogModule = true;
  bool tokenModel = true;  // off: the fakes' own answers, or the test's handlers
  bool load = true;
  LoadMode loadMode = LoadMode::Local;
  bool initialize = true;
  CK_VOID_PTR initializeArgs = NULL_PTR;

  HostSetting& WithoutDialogModule() { return dialogModule = false, *this; }
  HostSetting& WithoutTokenModel() { return tokenModel = false, *this; }
  HostSetting& NotLoaded() { return load = false, *this; }
  HostSetting& LoadedGlobally() { return loadMode = LoadMode::Global, *this; }
  HostSetting& NotInitialized() { return initialize = false, *this; }
  HostSetting& InitializedWith(CK_VOID_PTR args) { return initializeArgs = args, *this; }
};

class HostFixture : public ::testing::Test {
 protected:
  using Setting = HostSetting;

  explicit HostFixture(Setting setting = Setting()) : setting(setting) {}

  void SetUp() override {
    InstallTokenModule();
    if (setting.dialogModule) InstallDialogModule();
    if (setting.tokenModel) token.Install();
    if (!setting.load) return;
    wrapper = LoadWrapper(setting.loadMode);
    if (setting.initialize) {
      ASSERT_EQ(wrapper->C_Initialize(setting.initializeArgs), CKR_OK);
    }
    ClearCalls();
  }

  void TearDown() override {
    EXPECT_EQ(Overlaps(), 0u) << Describe(Calls());
    EXPECT_EQ(StaleCalls(), 0u) << Describe(Calls());
  }

  const Setting setting;
  TokenModel token;
  CK_FUNCTION_LIST* wrapper = nullptr;  // the wrapper's table, as the host has it
};

}  // namespace kctest
