// The template scanners and CTemplateOverride, on templates built here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "policy/template_override.h"
#include "policy/template_scan.h"
#include "support/secure_buffer.h"

namespace {

// Builds small attribute arrays by hand and checks what the scanners answer for them and what
// CTemplateOverride changes in them. The flag cases are written once and retyped by WithType, so
// GetPrivateFlag and GetTokenFlag face the same expectations. The override tests copy a template
// before Apply and compare it afterwards, so that a change to the wrong entry shows. The last test
// needs the secure buffer heap to fail while the override is constructed, and puts the runtime
// heap back before it checks anything.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
CK_BBOOL kTwo = 2;  // any non-zero byte is true

// The length is whatever the case claims, not the size of the storage: with 4 or 8 the value still
// points at a single CK_BBOOL, so only its first byte may be read.
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value, CK_ULONG length = 1) { return {type, value, length}; }

// Values are compared by address, not by content, so an entry redirected to another byte of equal
// value counts as changed. A test that cares about the byte itself has to check it separately.
bool SameEntries(const std::vector<CK_ATTRIBUTE>& a, const std::vector<CK_ATTRIBUTE>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].pValue != b[i].pValue || a[i].ulValueLen != b[i].ulValueLen) return false;
  }
  return true;
}

// The pair of answers tells a found value from a missing one: false/true means the default came
// through, while two equal answers mean the template decided.
struct FlagCase {
  const char* name;
  std::vector<CK_ATTRIBUTE> attributes;
  bool whenDefaultFalse;  // the answer with default false
  bool whenDefaultTrue;   // and with default true
};

// Each case is written for CKA_PRIVATE and checked for CKA_TOKEN too, by swapping the types.
std::vector<FlagCase> FlagCases() {
  // Carries a true byte under another type, so a scanner that ignored the type would answer true
  // where the default false is expected.
  CK_ATTRIBUTE other = Flag(CKA_LABEL, &kTrue);
  return {
      {"empty template", {}, false, true},
      {"only other attributes", {other, Flag(CKA_CLASS, &kTrue)}, false, true},
      {"true", {other, Flag(CKA_PRIVATE, &kTrue)}, true, true},
      {"false", {Flag(CKA_PRIVATE, &kFalse), other}, false, false},
      {"non-zero byte other than 1", {Flag(CKA_PRIVATE, &kTwo)}, true, true},
      {"first one decides over a later false", {Flag(CKA_PRIVATE, &kTrue), Flag(CKA_PRIVATE, &kFalse)}, true, true},
      {"first one decides over a later true", {Flag(CKA_PRIVATE, &kFalse), Flag(CKA_PRIVATE, &kTrue)}, false, false},
      {"length 0 counts as absent, later ones unread",
       {Flag(CKA_PRIVATE, &kTrue, 0), Flag(CKA_PRIVATE, &kFalse), Flag(CKA_PRIVATE, &kTrue)}, false, true},
      {"null value counts as absent", {Flag(CKA_PRIVATE, nullptr, 1), Flag(CKA_PRIVATE, &kFalse)}, false, true},
      {"longer value: the first byte decides", {Flag(CKA_PRIVATE, &kFalse, 4)}, false, false},
  };
}

// Works on its own copy of the entries, so the caller's case keeps its types. The copied entries
// still point at the same value bytes.
std::vector<CK_ATTRIBUTE> WithType(std::vector<CK_ATTRIBUTE> attributes, CK_ATTRIBUTE_TYPE from, CK_ATTRIBUTE_TYPE to) {
  for (CK_ATTRIBUTE& a : attributes) {
    if (a.type == from) a.type = to;
  }
  return attributes;
}

TEST(PolicyTemplateScan, FlagsAnswerFromTheFirstReadableAttributeOfTheirTypeOrTheDefault) {
  for (const FlagCase& c : FlagCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<CK_ATTRIBUTE> priv = c.attributes;
    EXPECT_EQ(kc::GetPrivateFlag(priv.data(), priv.size(), false), c.whenDefaultFalse);
    EXPECT_EQ(kc::GetPrivateFlag(priv.data(), priv.size(), true), c.whenDefaultTrue);
    // The other flag does not see these attributes.
    EXPECT_FALSE(kc::GetTokenFlag(priv.data(), priv.size(), false));
    EXPECT_TRUE(kc::GetTokenFlag(priv.data(), priv.size(), true));

    const std::vector<CK_ATTRIBUTE> token = WithType(c.attributes, CKA_PRIVATE, CKA_TOKEN);
    EXPECT_EQ(kc::GetTokenFlag(token.data(), token.size(), false), c.whenDefaultFalse);
    EXPECT_EQ(kc::GetTokenFlag(token.data(), token.size(), true), c.whenDefaultTrue);
    // After the retyping no CKA_PRIVATE entry is left, so this flag has only its default to
    // return.
    EXPECT_FALSE(kc::GetPrivateFlag(token.data(), token.size(), false));
  }
}

// The count of 3 promises entries that do not exist; a scanner that looped on the count alone
// would dereference null. Each call must give the answer for an absent attribute.
TEST(PolicyTemplateScan, NullTemplateIsEmptyWhateverTheCount) {
  EXPECT_FALSE(kc::HasAttribute(nullptr, 3, CKA_PRIVATE));
  EXPECT_TRUE(kc::GetPrivateFlag(nullptr, 3, true));
  EXPECT_FALSE(kc::GetTokenFlag(nullptr, 3, false));
  EXPECT_EQ(kc::GetCertificateType(nullptr, 3, CKC_VENDOR_DEFINED), CKC_VENDOR_DEFINED);
}

TEST(PolicyTemplateScan, HasAttributeFindsTheTypeWhateverItsValue) {
  // The CKA_PRIVATE entry has neither value nor length. The flag scanners treat such an entry as
  // absent, but HasAttribute looks at the type alone and must find it.
  std::vector<CK_ATTRIBUTE> t = {Flag(CKA_CLASS, &kTrue), Flag(CKA_PRIVATE, nullptr, 0)};
  EXPECT_TRUE(kc::HasAttribute(t.data(), t.size(), CKA_PRIVATE));
  EXPECT_TRUE(kc::HasAttribute(t.data(), t.size(), CKA_CLASS));
  EXPECT_FALSE(kc::HasAttribute(t.data(), t.size(), CKA_TOKEN));
  // Only the first ulCount entries count.
  EXPECT_FALSE(kc::HasAttribute(t.data(), 1, CKA_PRIVATE));
}

TEST(PolicyTemplateScan, CertificateTypeIsReadWholeFromAnyAlignmentOrDefaults) {
  // The value sits one byte past an aligned address, followed by bytes that must not matter.
  unsigned char storage[1 + sizeof(CK_ULONG) + 4];
  // Surrounds the value with bytes that are not part of it, so a read from the wrong offset or of
  // too many bytes gives a number other than CKC_WTLS.
  std::memset(storage, 0xEE, sizeof(storage));
  const CK_ULONG wtls = CKC_WTLS;
  std::memcpy(storage + 1, &wtls, sizeof(wtls));
  CK_ULONG x509 = CKC_X_509;
  CK_ULONG vendor = CKC_VENDOR_DEFINED;
  // Differs from the certificate types used in the cases, so a result equal to def can only mean
  // that no value was taken.
  const CK_ULONG def = 0x1234;
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_ULONG expected;
  } cases[] = {
      {"absent", {Flag(CKA_TOKEN, &kTrue)}, def},
      {"unaligned", {{CKA_CERTIFICATE_TYPE, storage + 1, sizeof(CK_ULONG)}}, CKC_WTLS},
      {"longer than a CK_ULONG", {{CKA_CERTIFICATE_TYPE, storage + 1, sizeof(CK_ULONG) + 4}}, CKC_WTLS},
      {"one byte short", {{CKA_CERTIFICATE_TYPE, storage + 1, sizeof(CK_ULONG) - 1}}, def},
      {"null value", {{CKA_CERTIFICATE_TYPE, nullptr, sizeof(CK_ULONG)}}, def},
      {"first one decides", {{CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}, {CKA_CERTIFICATE_TYPE, &vendor, sizeof(vendor)}},
       CKC_X_509},
      {"short first one hides a later one",
       {{CKA_CERTIFICATE_TYPE, &x509, 1}, {CKA_CERTIFICATE_TYPE, &vendor, sizeof(vendor)}}, def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kc::GetCertificateType(c.attributes.data(), c.attributes.size(), def), c.expected);
  }
}

TEST(PolicyTemplateOverride, ApplyPointsTheFirstRoomyAttributeAtItsOwnByteAndLeavesTheRest) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "flag true" : "flag false");
    // Neither 0 nor 1, so a write of either flag through the host's pointer would show in the
    // check at the end.
    CK_BBOOL hostByte = 0x5A;
    CK_BBOOL later = CK_TRUE;
    // Entry 0 has another type and entry 1 has no room, so entry 2 is the first that qualifies.
    // Entry 3 would qualify too, but must stay as it is.
    std::vector<CK_ATTRIBUTE> t = {Flag(CKA_TOKEN, &hostByte), Flag(CKA_PRIVATE, &hostByte, 0),
                                   Flag(CKA_PRIVATE, &hostByte, 8), Flag(CKA_PRIVATE, &later)};
    const std::vector<CK_ATTRIBUTE> before = t;
    const kc::CTemplateOverride override(CKA_PRIVATE, flag);
    ASSERT_TRUE(override.IsReady());
    EXPECT_TRUE(override.Apply(t.data(), t.size()));

    ASSERT_NE(t[2].pValue, nullptr);
    EXPECT_NE(t[2].pValue, static_cast<void*>(&hostByte));
    // The entry claimed 8 bytes before; Apply must shorten it to the one byte that the override
    // supplies.
    EXPECT_EQ(t[2].ulValueLen, 1u);
    EXPECT_EQ(*static_cast<const CK_BBOOL*>(t[2].pValue), flag ? 1 : 0);
    // Puts the one expected change back, so that a single comparison covers all the other entries.
    t[2] = before[2];
    EXPECT_TRUE(SameEntries(t, before));
    EXPECT_EQ(hostByte, 0x5A);
    EXPECT_EQ(later, CK_TRUE);
  }
}

TEST(PolicyTemplateOverride, ApplyWithoutRoomyAttributeOfItsTypeChangesNothing) {
  CK_BBOOL byte = CK_TRUE;
  const std::vector<std::vector<CK_ATTRIBUTE>> templates = {
      {},
      {Flag(CKA_TOKEN, &byte), Flag(CKA_CLASS, &byte)},
      {Flag(CKA_TOKEN, &byte), Flag(CKA_PRIVATE, &byte, 0)},
  };
  const kc::CTemplateOverride override(CKA_PRIVATE, false);
  // Iterates by value because Apply writes into the entries and the list itself is const.
  for (std::vector<CK_ATTRIBUTE> t : templates) {
    const std::vector<CK_ATTRIBUTE> before = t;
    EXPECT_FALSE(override.Apply(t.data(), t.size()));
    EXPECT_TRUE(SameEntries(t, before));
  }
  EXPECT_FALSE(override.Apply(nullptr, 2));
}

void* FailAllocation(size_t) { return nullptr; }

TEST(PolicyTemplateOverride, WithoutItsValueItIsNotReadyAndApplyChangesNothing) {
  // Setting null selects the runtime heap and returns the heap that was set before. Its reallocate
  // and release are reused, so allocation is the only operation that fails.
  const kc::SecureBufferHeap* runtime = kc::SetSecureBufferHeap(nullptr);
  const kc::SecureBufferHeap failing = {FailAllocation, runtime->reallocate, runtime->release};
  kc::SetSecureBufferHeap(&failing);
  const kc::CTemplateOverride override(CKA_PRIVATE, false);
  // Has to come after the construction, which is where the value's allocation must fail, and
  // before the local table named failing goes out of scope.
  kc::SetSecureBufferHeap(nullptr);

  CK_BBOOL byte = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = {Flag(CKA_PRIVATE, &byte)};
  EXPECT_FALSE(override.IsReady());
  EXPECT_FALSE(override.Apply(t.data(), t.size()));
  EXPECT_EQ(t[0].pValue, static_cast<void*>(&byte));
  EXPECT_EQ(t[0].ulValueLen, 1u);
}

}  // namespace
