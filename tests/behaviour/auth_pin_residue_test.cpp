// The PIN leaves no copy: a known host logs in with its own PIN, with the sentinel, with a wrong
// PIN and then the dialog's PIN, and changes its PIN; afterwards no readable byte of the process
// holds any of these PINs (nor the lower-cased copy the sentinel test makes of the host's PIN).
//
// The test holds each PIN only XOR-masked, builds it in a buffer of its own at the moment it is
// needed and wipes that buffer itself; the fakes record pointers only, and the scripted token and
// dialog compare or write PIN bytes without keeping them. So every copy that the scan finds is
// one that the wrapper left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_script.h"
#include "support/harness.h"

namespace kctest {
namespace {

constexpr unsigned char kMask = 0xC3;

// A PIN as the test keeps it: masked.
struct MaskedPin {
  std::vector<unsigned char> masked;
  explicit MaskedPin(std::vector<unsigned char> bytes) : masked(std::move(bytes)) {}
  size_t size() const { return masked.size(); }
  unsigned char At(size_t i) const { return static_cast<unsigned char>(masked[i] ^ kMask); }
  void BuildInto(volatile unsigned char* out) const {
    for (size_t i = 0; i < size(); ++i) out[i] = At(i);
  }
  bool Equals(const unsigned char* bytes, size_t length) const {
    if (length != size()) return false;
    for (size_t i = 0; i < length; ++i)
      if (bytes[i] != At(i)) return false;
    return true;
  }
};

// Masked forms of "Kq7Zx2Wm", its lower-cased form, "9fUr4TcX1e" and "Jp3Vn8Qs".
const MaskedPin kHostPin({0x88, 0xb2, 0xf4, 0x99, 0xbb, 0xf1, 0x94, 0xae});
const MaskedPin kHostPinLower({0xa8, 0xb2, 0xf4, 0xb9, 0xbb, 0xf1, 0xb4, 0xae});
const MaskedPin kDialogPin({0xfa, 0xa5, 0x96, 0xb1, 0xf7, 0x97, 0xa0, 0x9b, 0xf2, 0xa6});
const MaskedPin kNewPin({0x89, 0xb3, 0xf0, 0x95, 0xad, 0xfb, 0x92, 0xb0});

void Wipe(volatile unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Where in the process's readable memory one of the PINs occurs ("" when nowhere). Read through
// /proc/self/mem, which reports an unreadable page instead of faulting.
std::string FindAnyPin(const std::vector<const MaskedPin*>& pins) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  const int mem = open("/proc/self/mem", O_RDONLY);
  std::string found;
  std::vector<unsigned char> chunk(1 << 20);
  char line[4096];
  while (maps != nullptr && mem >= 0 && found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    if (std::strstr(line, "[vvar]") != nullptr || std::strstr(line, "[vsyscall]") != nullptr) continue;
    for (unsigned long at = start; at < end && found.empty();) {
      const size_t want = std::min<unsigned long>(chunk.size(), end - at);
      const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (const MaskedPin* const& pin : pins) {
        for (ssize_t i = 0; i + static_cast<ssize_t>(pin->size()) <= got; ++i) {
          if (chunk[i] == pin->At(0) && pin->Equals(&chunk[i], pin->size())) {
            found = std::string(line) + " at offset " + std::to_string(at + i - start) + ", PIN " +
                    std::to_string(&pin - &pins[0]);
            break;
          }
        }
      }
      // Keeps the last bytes of this read for the next, so that no PIN is missed across the seam.
      const size_t overlap = 16;
      at += static_cast<size_t>(got) > overlap && at + got < end ? got - overlap : got;
    }
  }
  std::memset(chunk.data(), 0, chunk.size());
  if (mem >= 0) close(mem);
  if (maps != nullptr) std::fclose(maps);
  return found;
}

// The steps, each on a thread of its own: a thread's stack stays mapped after it ends (the C
// library keeps it for the next thread) and nothing else runs on it, so what the wrapper's frames
// left there is still there when the test scans after the step.
bool padLogin = false;
CK_SESSION_HANDLE session = 0;

void LogInWith(CK_FUNCTION_LIST* f, const MaskedPin& masked) {
  volatile unsigned char buffer[32] = {};
  masked.BuildInto(buffer);
  EXPECT_EQ(f->C_Login(session, CKU_USER, const_cast<unsigned char*>(buffer), masked.size()), CKR_OK);
  Wipe(buffer, sizeof(buffer));
}

void LogInWithSentinel(CK_FUNCTION_LIST* f) {
  CK_UTF8CHAR sentinel[] = {'P', 'a', 'd', 'M', 'o', 'd', 'e'};
  EXPECT_EQ(f->C_Login(session, CKU_USER, sentinel, sizeof(sentinel)), CKR_OK);
}

void ChangePin(CK_FUNCTION_LIST* f) {
  volatile unsigned char oldPin[32] = {}, newPin[32] = {};
  kHostPin.BuildInto(oldPin);
  kNewPin.BuildInto(newPin);
  EXPECT_EQ(f->C_SetPIN(session, const_cast<unsigned char*>(oldPin), kHostPin.size(),
                        const_cast<unsigned char*>(newPin), kNewPin.size()),
            CKR_OK);
  Wipe(oldPin, sizeof(oldPin));
  Wipe(newPin, sizeof(newPin));
}

const std::vector<const MaskedPin*> kAllPins = {&kHostPin, &kHostPinLower, &kDialogPin, &kNewPin};

TEST(PinResidue, NoCopyOfAnyPinIsLeftAfterTheLoginsAndThePinChange) {
  if (!RunningAsKnownHost()) GTEST_SKIP() << "a known host's logins";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory is terabytes of reserved address space: a scan would not end.
  // The plain builds run it.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  InstallTokenModule();
  InstallDialogModule();
  bool loggedIn = false;
  FakeToken::On(&CK_FUNCTION_LIST::C_GetSessionInfo, [&](const kcf_call& call) {
    CK_SESSION_INFO* info = arg<CK_SESSION_INFO*>(call, 1);
    *info = {};
    info->slotID = 1;
    info->state = loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    return CKR_OK;
  });
  FakeToken::On(&CK_FUNCTION_LIST::C_GetTokenInfo, [&](const kcf_call& call) {
    CK_TOKEN_INFO* info = arg<CK_TOKEN_INFO*>(call, 1);
    std::memset(info, ' ', sizeof(*info));
    info->flags = padLogin ? CKF_PROTECTED_AUTHENTICATION_PATH : 0;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 16;
    return CKR_OK;
  });
  // The host's PIN is taken once, then refused; the dialog's PIN is taken.
  int hostLogins = 0;
  FakeToken::On(&CK_FUNCTION_LIST::C_Login, [&](const kcf_call& call) {
    const auto* pin = arg<const unsigned char*>(call, 2);
    const CK_ULONG length = arg<CK_ULONG>(call, 3);
    bool right = pin == nullptr ? padLogin : kDialogPin.Equals(pin, length);
    if (pin != nullptr && kHostPin.Equals(pin, length)) right = ++hostLogins == 1;
    loggedIn = right;
    return right ? CKR_OK : CKR_PIN_INCORRECT;
  });
  FakeToken::On(&CK_FUNCTION_LIST::C_Logout, [&](const kcf_call&) {
    loggedIn = false;
    return CKR_OK;
  });
  FakeToken::On(&CK_FUNCTION_LIST::C_SetPIN, [&](const kcf_call& call) {
    const bool right = kHostPin.Equals(arg<const unsigned char*>(call, 1), arg<CK_ULONG>(call, 2)) &&
                       kNewPin.Equals(arg<const unsigned char*>(call, 3), arg<CK_ULONG>(call, 4));
    return right ? CKR_OK : CKR_PIN_INCORRECT;
  });
  FakeDialog::On(KCF_DLG_PromptPin, [&](const kcf_call& call) {
    DLG_PIN_BUFFER* buffer = arg<DLG_PIN_BUFFER*>(call, 1);
    if (buffer->ulPinLen < kDialogPin.size()) return static_cast<CK_RV>(DLG_CANCELLED);
    kDialogPin.BuildInto(buffer->pPin);
    buffer->ulPinLen = static_cast<uint32_t>(kDialogPin.size());
    return static_cast<CK_RV>(DLG_OK);
  });

  CK_FUNCTION_LIST* f = LoadWrapper();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);

  // The host's own PIN.
  std::thread([&] { LogInWith(f, kHostPin); }).join();
  EXPECT_EQ(FindAnyPin(kAllPins), "") << "after the host's PIN";
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  // The sentinel, at the PIN pad.
  padLogin = true;
  std::thread([&] { LogInWithSentinel(f); }).join();
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  padLogin = false;
  // The host's PIN again, now refused: the dialog's PIN logs in.
  std::thread([&] { LogInWith(f, kHostPin); }).join();
  EXPECT_EQ(CallsTo(KCF_DLG_PromptPin).size(), 1u);
  EXPECT_EQ(FindAnyPin(kAllPins), "") << "after the dialog's PIN";
  // A PIN change, from the host's PIN to a new one.
  std::thread([&] { ChangePin(f); }).join();
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_SetPIN).size(), 1u);
  EXPECT_EQ(FindAnyPin(kAllPins), "") << "after the PIN change";
}

}  // namespace
}  // namespace kctest
