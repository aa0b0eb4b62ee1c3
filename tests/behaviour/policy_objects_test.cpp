// The object entry points: the automatic login of a known host before it works on token
// objects or searches for private ones, and the certificate privacy policy of every host.
// Each test states what a known and what an unknown host sees; the token has a PIN pad.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/policy_host.h"

namespace {

using kctest::CallsTo;
using kctest::ClearCalls;
using kctest::CopyTemplate;
using kctest::ReceivedTemplate;
using kctest::TokenCallNames;
using kctest::arg;
using L = CK_FUNCTION_LIST;
using Names = std::vector<std::string>;
using Template = std::vector<CK_ATTRIBUTE>;

// PKCS #11 refuses to open a session without CKF_SERIAL_SESSION, so both constants carry it. Only
// CKF_RW_SESSION differs: creating, changing or destroying token objects needs it, searching does
// not.
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// What the token module sees of a login at the PIN pad, from a public session.
const Names kLogin = {"C_GetSessionInfo", "C_GetTokenInfo", "C_Login"};

// Takes the first list by value, so appending to it leaves a shared constant such as kLogin as it
// was. Then(kLogin, {"C_CreateObject"}) gives four names, with the login's three in front.
Names Then(Names first, const Names& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Asked at run time, because the same tests serve both kinds of host: expectations that differ are
// written as pairs, the known host's value first.
bool Known() { return kctest::RunningAsKnownHost(); }

// The same bytes as the host's array: nothing of it was written.
bool SameRecords(const Template& a, const Template& b) {
  // Compares the attribute records (type, pointer and length), not the bytes that the pointers
  // lead to. A write through a pointer goes unnoticed here, so tests that care also compare
  // CopyTemplate results. The size is checked first, which keeps memcmp inside both arrays.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(CK_ATTRIBUTE)) == 0;
}

class PolicyObjects : public kctest::PolicyHostTest {
 protected:
  // The attribute holds the address of the value, not a copy, so the variable must outlive each
  // call that reads the template. That is why the common values are fixture members.
  CK_ATTRIBUTE Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) { return {type, value, sizeof(*value)}; }
  // The length can differ from the one byte of a CK_BBOOL, so that tests can describe a wider
  // buffer (4) or an empty value (0).
  CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value, CK_ULONG length = 1) { return {type, value, length}; }
  CK_ATTRIBUTE Class() { return Ulong(CKA_CLASS, &certificateClass); }
  CK_ATTRIBUTE X509() { return Ulong(CKA_CERTIFICATE_TYPE, &x509); }
  CK_ATTRIBUTE Label() { return {CKA_LABEL, label, sizeof(label)}; }

  // The template comes by reference, so the wrapper gets the address of the caller's own array,
  // which ExpectHostArrayForwarded compares later. The handle starts at 0 and stays so if the call
  // fails without writing one.
  CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE session, Template& t, CK_RV expected = CKR_OK) {
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(wrapper->C_CreateObject(session, t.data(), t.size(), &object), expected);
    return object;
  }

  // The token module's last C_CreateObject or C_FindObjectsInit got the host's own array.
  template <class Entry>
  void ExpectHostArrayForwarded(Entry L::*entry, Template& t, size_t templateArg) {
    // Compares addresses, so a copy with equal contents would fail. templateArg counts from zero
    // and the attribute count follows it: 1 for C_CreateObject and C_FindObjectsInit, 2 for
    // C_SetAttributeValue, where the object handle comes first. The ASSERT returns early, since
    // back() on an empty list is undefined.
    const auto calls = CallsTo(entry);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(arg<CK_ATTRIBUTE_PTR>(calls.back(), templateArg), t.data());
    EXPECT_EQ(arg<CK_ULONG>(calls.back(), templateArg + 1), t.size());
  }

  CK_ULONG certificateClass = CKO_CERTIFICATE;
  CK_ULONG x509 = CKC_X_509;
  CK_ULONG wtls = CKC_WTLS;
  // Token and private each have a byte of their own, so a write to one cannot show up in the
  // other. The test of a shared byte makes its own constant.
  CK_BBOOL tokenTrue = CK_TRUE;
  CK_BBOOL privateTrue = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  // Five characters without a terminating zero, so sizeof gives exactly the length of the label.
  char label[5] = {'c', 'e', 'r', 't', '1'};
};

// ---- C_CreateObject: the certificate privacy policy ----

TEST_F(PolicyObjects, PrivateX509TokenCertificateReachesTheTokenAsPublicAndTheHostTemplateStaysAsItWas) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  // Each of the four bytes is 1, so the value is true however much of it is read.
  CK_BBOOL wideTrue[4] = {1, 1, 1, 1};
  // CKA_PRIVATE of one byte, and of a wider buffer: either way the token reads one byte, false.
  for (CK_ATTRIBUTE isPrivate : {Bool(CKA_PRIVATE, &privateTrue), Bool(CKA_PRIVATE, wideTrue, 4)}) {
    Template host = {Class(), X509(), Bool(CKA_TOKEN, &tokenTrue), isPrivate, Label()};
    // Both snapshots must be taken before the call. The records share their pointers with the
    // host's template and show a changed pointer or length; the copied values show a changed byte.
    const Template records = host;
    const ReceivedTemplate values = CopyTemplate(host.data(), host.size());

    const CK_OBJECT_HANDLE object = Create(session, host);

    ReceivedTemplate expected = values;
    // Index 3 is the place of CKA_PRIVATE in the template. The wide case thus goes in with length
    // 4 and must arrive with length 1, while the other four attributes keep their order and bytes.
    expected[3] = {CKA_PRIVATE, 1, true, {CK_FALSE}};
    EXPECT_EQ(token.created.back(), expected);
    // A different address shows that the token got a separate array. The count stays 5: a creation
    // has its CKA_PRIVATE replaced, whereas a search has it removed.
    EXPECT_NE(arg<CK_ATTRIBUTE_PTR>(CallsTo(&L::C_CreateObject).back(), 1), host.data());
    EXPECT_EQ(arg<CK_ULONG>(CallsTo(&L::C_CreateObject).back(), 2), host.size());
    EXPECT_TRUE(SameRecords(host, records));
    EXPECT_EQ(CopyTemplate(host.data(), host.size()), values);
    EXPECT_TRUE(token.objects.at(object).token);
    EXPECT_FALSE(token.objects.at(object).isPrivate);
  }
}

// Hosts commonly point CKA_TOKEN and CKA_PRIVATE at one true byte, often a constant.
TEST_F(PolicyObjects, HostWhoseTokenAndPrivateShareOneReadOnlyTrueByteGetsATokenObjectAndKeepsItsByte) {
  // A constant with static storage commonly lies in read-only memory, where a write would fault.
  // The cast is needed because PKCS #11 declares the value pointer without const.
  static const CK_BBOOL kSharedTrue = CK_TRUE;
  CK_BBOOL* shared = const_cast<CK_BBOOL*>(&kSharedTrue);
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  Template host = {Class(), X509(), Bool(CKA_TOKEN, shared), Bool(CKA_PRIVATE, shared)};

  const CK_OBJECT_HANDLE object = Create(session, host);

  const ReceivedTemplate& received = token.created.back();
  ASSERT_EQ(received.size(), 4u);
  // Had the wrapper written false into the shared byte, CKA_TOKEN would read false as well and the
  // token would create a session object. CKA_PRIVATE must therefore get a byte of its own.
  EXPECT_EQ(received[2], (kctest::ReceivedAttribute{CKA_TOKEN, 1, true, {CK_TRUE}}));
  EXPECT_EQ(received[3], (kctest::ReceivedAttribute{CKA_PRIVATE, 1, true, {CK_FALSE}}));
  EXPECT_TRUE(token.objects.at(object).token);
  EXPECT_FALSE(token.objects.at(object).isPrivate);
  EXPECT_EQ(kSharedTrue, CK_TRUE);
}

// The policy needs an X.509 type, a true CKA_TOKEN and a true CKA_PRIVATE together. Each case
// misses one of them, and that is enough to leave the template alone.
TEST_F(PolicyObjects, CreationOtherThanOfAPrivateX509TokenCertificateIsForwardedUnchanged) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  CK_BBOOL* t = &tokenTrue;
  CK_BBOOL* p = &privateTrue;
  CK_BYTE shortType = CKC_X_509;  // one byte of a certificate type reads as no type
  const struct {
    const char* name;
    Template host;
  } cases[] = {
      {"CKA_TOKEN absent", {Class(), X509(), Bool(CKA_PRIVATE, p)}},
      {"CKA_TOKEN false", {Class(), X509(), Bool(CKA_TOKEN, &no), Bool(CKA_PRIVATE, p)}},
      {"CKA_PRIVATE absent", {Class(), X509(), Bool(CKA_TOKEN, t)}},
      {"CKA_PRIVATE false", {Class(), X509(), Bool(CKA_TOKEN, t), Bool(CKA_PRIVATE, &no)}},
      {"CKA_CERTIFICATE_TYPE absent", {Class(), Bool(CKA_TOKEN, t), Bool(CKA_PRIVATE, p)}},
      {"CKC_WTLS", {Class(), Ulong(CKA_CERTIFICATE_TYPE, &wtls), Bool(CKA_TOKEN, t), Bool(CKA_PRIVATE, p)}},
      {"certificate type shorter than a CK_ULONG",
       {Class(), {CKA_CERTIFICATE_TYPE, &shortType, 1}, Bool(CKA_TOKEN, t), Bool(CKA_PRIVATE, p)}},
      {"CKA_PRIVATE of length 0 and no other", {Class(), X509(), Bool(CKA_TOKEN, t), Bool(CKA_PRIVATE, p, 0)}},
      {"first CKA_PRIVATE of length 0 decides over a later true one",
       {Class(), X509(), Bool(CKA_TOKEN, t), Bool(CKA_PRIVATE, p, 0), Bool(CKA_PRIVATE, p)}},
  };
  // The case is copied because the wrapper takes a non-const array. The copied attributes still
  // point at the same values, and the address check uses the copy's array, the one passed in.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const ReceivedTemplate values = CopyTemplate(c.host.data(), c.host.size());
    // Calls pile up over the cases, so the checks read the last one. A known host's login in
    // between does not disturb them.
    Create(session, c.host);
    ExpectHostArrayForwarded(&L::C_CreateObject, c.host, 1);
    EXPECT_EQ(token.created.back(), values);
  }
}

// ---- C_CreateObject: the automatic login ----

TEST_F(PolicyObjects, TokenObjectIsCreatedAfterAPinPadLoginInAKnownHostOnly) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  // A data object is outside the certificate policy, so this test sees the login alone. The
  // template has no CKA_PRIVATE either: a true CKA_TOKEN is enough to call for the login.
  CK_ULONG dataClass = CKO_DATA;
  Template host = {Ulong(CKA_CLASS, &dataClass), Bool(CKA_TOKEN, &tokenTrue)};

  Create(session, host);

  EXPECT_EQ(TokenCallNames(), Known() ? Then(kLogin, {"C_CreateObject"}) : Names{"C_CreateObject"});
  if (Known()) {
    const kcf_call login = CallsTo(&L::C_Login).at(0);
    EXPECT_EQ(arg<CK_SESSION_HANDLE>(login, 0), session);
    EXPECT_EQ(arg<CK_USER_TYPE>(login, 1), CKU_USER);
    // A null PIN is how PKCS #11 tells the token to take the PIN at its own pad.
    EXPECT_EQ(arg<CK_UTF8CHAR_PTR>(login, 2), nullptr);
  }
  ExpectHostArrayForwarded(&L::C_CreateObject, host, 1);
}

TEST_F(PolicyObjects, CancelOrLockAtTheLoginEndsTheCreationWithThatCodeInAKnownHost) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  for (CK_RV answer : {CKR_FUNCTION_CANCELED, CKR_PIN_LOCKED}) {
    SCOPED_TRACE(answer);
    token.padAnswer = answer;
    ClearCalls();
    // A template that the policy would rewrite, so the test also shows that a failed login leaves
    // the host's records and its true byte untouched.
    Template host = {Class(), X509(), Bool(CKA_TOKEN, &tokenTrue), Bool(CKA_PRIVATE, &privateTrue)};
    const Template records = host;

    Create(session, host, Known() ? answer : CKR_OK);

    EXPECT_EQ(TokenCallNames(), Known() ? kLogin : Names{"C_CreateObject"});
    EXPECT_EQ(token.objects.size(), Known() ? 0u : 1u);
    EXPECT_TRUE(SameRecords(host, records));
    EXPECT_EQ(privateTrue, CK_TRUE);
    // Without this an unknown host would have two objects in the second round, where one is
    // expected. No logout is needed, since no login succeeds here.
    token.objects.clear();
  }
}

TEST_F(PolicyObjects, SessionObjectIsCreatedWithoutLoginInAnyHost) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  token.padAnswer = CKR_FUNCTION_CANCELED;  // a login attempt would fail the creation
  // The first template has no CKA_TOKEN, which PKCS #11 takes as false, so it describes a session
  // object just as the second does.
  for (Template host : {Template{Class(), X509(), Bool(CKA_PRIVATE, &privateTrue)},
                        Template{Class(), X509(), Bool(CKA_TOKEN, &no), Bool(CKA_PRIVATE, &privateTrue)}}) {
    ClearCalls();
    Create(session, host);
    EXPECT_EQ(TokenCallNames(), Names{"C_CreateObject"});
  }
}

// A null pointer is refused only together with a count: a search with null and 0 is valid and
// matches everything. The refusal comes before the login too, so a known host's user is not asked
// for a PIN in vain.
TEST_F(PolicyObjects, NullTemplateWithACountIsRejectedBeforeAnyCall) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  CK_OBJECT_HANDLE object = 0;
  EXPECT_EQ(wrapper->C_CreateObject(session, nullptr, 2, &object), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(wrapper->C_FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(TokenCallNames(), Names{});
}

// ---- C_FindObjectsInit ----

TEST_F(PolicyObjects, SearchForPrivateX509CertificatesReachesTheTokenWithoutAnyPrivateCondition) {
  const CK_SESSION_HANDLE session = PublicSession(kReadOnly);
  // A CKA_PRIVATE without a value is a condition too and must go with the others, though it has no
  // byte to read.
  CK_ATTRIBUTE emptyPrivate = Bool(CKA_PRIVATE, nullptr, 0);
  const struct {
    const char* name;
    Template host;
  } cases[] = {
      {"three attributes", {Class(), X509(), Bool(CKA_PRIVATE, &privateTrue)}},
      {"several CKA_PRIVATE",
       {Bool(CKA_PRIVATE, &privateTrue), Class(), Bool(CKA_PRIVATE, &no), X509(), emptyPrivate}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // A login outlasts the case that made it. Without the logout a known host would already be
    // logged in for the second case, and C_Login would be missing from its calls.
    token.LogOut();
    ClearCalls();
    const Template records = c.host;
    const ReceivedTemplate values = CopyTemplate(c.host.data(), c.host.size());

    EXPECT_EQ(wrapper->C_FindObjectsInit(session, c.host.data(), c.host.size()), CKR_OK);

    // A read-only public session is logged in too, since the search can match private objects.
    EXPECT_EQ(TokenCallNames(), Known() ? Then(kLogin, {"C_FindObjectsInit"}) : Names{"C_FindObjectsInit"});
    // Three attributes lose one and five lose three, so both cases leave these two, in the host's
    // order. The false CKA_PRIVATE in the second case goes as well, since the true one before it
    // decides.
    const Template kept = {Class(), X509()};
    EXPECT_EQ(token.searched.back(), CopyTemplate(kept.data(), kept.size()));
    EXPECT_EQ(arg<CK_ULONG>(CallsTo(&L::C_FindObjectsInit).back(), 2), 2u);
    EXPECT_TRUE(SameRecords(c.host, records));
    EXPECT_EQ(CopyTemplate(c.host.data(), c.host.size()), values);
  }
}

TEST_F(PolicyObjects, SearchExcludingPrivateOrTokenObjectsIsForwardedUnchangedWithoutLogin) {
  const CK_SESSION_HANDLE session = PublicSession(kReadOnly);
  token.padAnswer = CKR_FUNCTION_CANCELED;  // a login attempt would fail the search
  const struct {
    const char* name;
    Template host;
  } cases[] = {
      {"CKA_PRIVATE false", {Class(), X509(), Bool(CKA_PRIVATE, &no)}},
      {"CKA_TOKEN false", {Class(), X509(), Bool(CKA_PRIVATE, &privateTrue), Bool(CKA_TOKEN, &no)}},
  };
  // The second case keeps its true CKA_PRIVATE: with CKA_TOKEN false the search reaches session
  // objects only, and the condition is dropped only from searches that can reach token objects.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ClearCalls();
    const ReceivedTemplate values = CopyTemplate(c.host.data(), c.host.size());
    EXPECT_EQ(wrapper->C_FindObjectsInit(session, c.host.data(), c.host.size()), CKR_OK);
    EXPECT_EQ(TokenCallNames(), Names{"C_FindObjectsInit"});
    ExpectHostArrayForwarded(&L::C_FindObjectsInit, c.host, 1);
    EXPECT_EQ(token.searched.back(), values);
  }
}

// An attribute that a search template leaves out sets no condition, so the first two cases can
// match private objects without naming CKA_PRIVATE. The last two ask for private objects but are
// not X.509 certificate searches, so their condition stays.
TEST_F(PolicyObjects, OtherSearchThatCanMatchPrivateTokenObjectsLogsAKnownHostInAndIsForwardedUnchanged) {
  const CK_SESSION_HANDLE session = PublicSession(kReadOnly);
  CK_ULONG keyClass = CKO_PRIVATE_KEY;
  const struct {
    const char* name;
    Template host;
  } cases[] = {
      {"empty template", {}},
      {"X.509 certificates without CKA_PRIVATE", {Class(), X509()}},
      {"private keys", {Ulong(CKA_CLASS, &keyClass), Bool(CKA_PRIVATE, &privateTrue)}},
      {"private WTLS certificates", {Class(), Ulong(CKA_CERTIFICATE_TYPE, &wtls), Bool(CKA_PRIVATE, &privateTrue)}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    token.LogOut();
    ClearCalls();
    const ReceivedTemplate values = CopyTemplate(c.host.data(), c.host.size());
    // data() of an empty vector need not be null, so null is passed explicitly. The address is
    // then compared with this pointer, not through ExpectHostArrayForwarded.
    CK_ATTRIBUTE_PTR pTemplate = c.host.empty() ? nullptr : c.host.data();

    EXPECT_EQ(wrapper->C_FindObjectsInit(session, pTemplate, c.host.size()), CKR_OK);

    EXPECT_EQ(TokenCallNames(), Known() ? Then(kLogin, {"C_FindObjectsInit"}) : Names{"C_FindObjectsInit"});
    const kcf_call search = CallsTo(&L::C_FindObjectsInit).back();
    EXPECT_EQ(arg<CK_ATTRIBUTE_PTR>(search, 1), pTemplate);
    EXPECT_EQ(arg<CK_ULONG>(search, 2), c.host.size());
    EXPECT_EQ(token.searched.back(), values);
  }
}

TEST_F(PolicyObjects, SearchCancelledAtTheLoginIsNotInitialisedInAKnownHost) {
  const CK_SESSION_HANDLE session = PublicSession(kReadOnly);
  token.padAnswer = CKR_FUNCTION_CANCELED;
  Template host = {Class(), X509(), Bool(CKA_PRIVATE, &privateTrue)};
  EXPECT_EQ(wrapper->C_FindObjectsInit(session, host.data(), host.size()), Known() ? CKR_FUNCTION_CANCELED : CKR_OK);
  // The token never sees the search start, so a known host has no active search to finish after
  // the error.
  EXPECT_EQ(TokenCallNames(), Known() ? kLogin : Names{"C_FindObjectsInit"});
}

// ---- C_DestroyObject and C_SetAttributeValue ----

enum class Operation { Destroy, SetAttribute };

class PolicyObjectChange : public PolicyObjects {
 protected:
  CK_RV Run(Operation op, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return op == Operation::Destroy ? wrapper->C_DestroyObject(session, object)
                                    : wrapper->C_SetAttributeValue(session, object, change.data(), change.size());
  }
  static const char* NameOf(Operation op) {
    return op == Operation::Destroy ? "C_DestroyObject" : "C_SetAttributeValue";
  }
  // Holds the address of the base class's label, which exists by then because base members are
  // initialised first.
  Template change = {Label()};
};

constexpr Operation kOperations[] = {Operation::Destroy, Operation::SetAttribute};

TEST_F(PolicyObjectChange, TokenObjectIsDestroyedOrChangedAfterAPinPadLoginInAKnownHostOnly) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  for (Operation op : kOperations) {
    SCOPED_TRACE(NameOf(op));
    token.LogOut();
    ClearCalls();
    // The object is put straight into the fake token, which leaves no call in the record. Each
    // round adds its own, so destroying one does not affect the next operation.
    const CK_OBJECT_HANDLE object = token.AddObject(true, false);

    EXPECT_EQ(Run(op, session, object), CKR_OK);

    // A handle does not tell whether its object lies on the token, so a known host must ask before
    // it decides on the login. That makes five calls in a known host and one in an unknown host.
    EXPECT_EQ(TokenCallNames(), Known() ? Then(Then({"C_GetAttributeValue"}, kLogin), {NameOf(op)}) : Names{NameOf(op)});
    if (Known()) {
      const kcf_call probe = CallsTo(&L::C_GetAttributeValue).at(0);
      EXPECT_EQ(arg<CK_SESSION_HANDLE>(probe, 0), session);
      EXPECT_EQ(arg<CK_OBJECT_HANDLE>(probe, 1), object);
      EXPECT_EQ(arg<CK_ULONG>(probe, 3), 1u);
    }
    if (op == Operation::SetAttribute) ExpectHostArrayForwarded(&L::C_SetAttributeValue, change, 2);
    EXPECT_EQ(token.objects.count(object), op == Operation::Destroy ? 0u : 1u);
  }
}

TEST_F(PolicyObjectChange, TokenObjectWhoseLoginIsCancelledIsNeitherDestroyedNorChangedInAKnownHost) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  token.padAnswer = CKR_FUNCTION_CANCELED;
  for (Operation op : kOperations) {
    SCOPED_TRACE(NameOf(op));
    ClearCalls();
    const CK_OBJECT_HANDLE object = token.AddObject(true, false);

    EXPECT_EQ(Run(op, session, object), Known() ? CKR_FUNCTION_CANCELED : CKR_OK);

    EXPECT_EQ(TokenCallNames(), Known() ? Then({"C_GetAttributeValue"}, kLogin) : Names{NameOf(op)});
    // The object goes only when an unknown host destroys it; a change leaves it in place in either
    // host.
    EXPECT_EQ(token.objects.count(object), Known() || op == Operation::SetAttribute ? 1u : 0u);
  }
  // Counted over both rounds: an unknown host's one change comes from C_SetAttributeValue, as a
  // destruction records none.
  EXPECT_EQ(token.changed.size(), Known() ? 0u : 1u);
}

TEST_F(PolicyObjectChange, SessionObjectOrUnreadableObjectIsDestroyedOrChangedWithoutLogin) {
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  token.padAnswer = CKR_FUNCTION_CANCELED;  // a login attempt would fail the operation
  for (Operation op : kOperations) {
    SCOPED_TRACE(NameOf(op));
    // Built anew for each operation, because the first one destroys its session object.
    const struct {
      const char* name;
      CK_OBJECT_HANDLE object;
      CK_RV expected;
    } cases[] = {{"session object", token.AddObject(false, false), CKR_OK},
                 {"unknown handle", 0x999, CKR_OBJECT_HANDLE_INVALID}};
    for (auto c : cases) {
      SCOPED_TRACE(c.name);
      ClearCalls();
      // For the unknown handle the question about the object fails, yet the wrapper still forwards
      // the operation, so the host gets the token's own error code and no login is tried.
      EXPECT_EQ(Run(op, session, c.object), c.expected);
      // Only a known host asks whether the object is a token object.
      EXPECT_EQ(TokenCallNames(), Known() ? Then({"C_GetAttributeValue"}, {NameOf(op)}) : Names{NameOf(op)});
    }
  }
}

// ---- A known host's login with neither a PIN pad nor a dialog module ----

TEST_F(PolicyObjectChange, TokenObjectWorkBeforeALoginFailsInAKnownHostWithoutPinPadOrDialog) {
  // The flags leave out CKF_PROTECTED_AUTHENTICATION_PATH, the sign of a PIN pad. This is set
  // before the session is opened, so the wrapper finds no pad at any point.
  token.infos = {kctest::TokenInfo{"policy", CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED, 8, 4}};
  const CK_SESSION_HANDLE session = PublicSession(kReadWrite);
  const CK_OBJECT_HANDLE object = token.AddObject(true, false);
  // Taken after the object was added, so it counts that one too and only the creation below can
  // raise it.
  const size_t objects = token.objects.size();
  // What the wrapper asks before it finds that nobody could be asked for the PIN.
  const Names query = {"C_GetSessionInfo", "C_GetTokenInfo"};
  CK_ULONG dataClass = CKO_DATA;
  Template creation = {Ulong(CKA_CLASS, &dataClass), Bool(CKA_TOKEN, &tokenTrue)};

  Create(session, creation, Known() ? CKR_FUNCTION_FAILED : CKR_OK);
  EXPECT_EQ(TokenCallNames(), Known() ? query : Names{"C_CreateObject"});
  EXPECT_EQ(token.objects.size(), Known() ? objects : objects + 1);

  for (Operation op : {Operation::SetAttribute, Operation::Destroy}) {  // the object stays for the change
    SCOPED_TRACE(NameOf(op));
    ClearCalls();
    EXPECT_EQ(Run(op, session, object), Known() ? CKR_FUNCTION_FAILED : CKR_OK);
    // The question about the object needs no login and still comes first. C_Login is absent: the
    // wrapper gives up once the token info shows no pad.
    EXPECT_EQ(TokenCallNames(), Known() ? Then({"C_GetAttributeValue"}, query) : Names{NameOf(op)});
  }
  EXPECT_EQ(token.objects.count(object), Known() ? 1u : 0u);
  EXPECT_EQ(token.changed.size(), Known() ? 0u : 1u);

  ClearCalls();
  // A null template with count 0 matches private objects too, so even this search needs the login
  // that cannot take place.
  EXPECT_EQ(wrapper->C_FindObjectsInit(session, nullptr, 0), Known() ? CKR_FUNCTION_FAILED : CKR_OK);
  EXPECT_EQ(TokenCallNames(), Known() ? query : Names{"C_FindObjectsInit"});
  EXPECT_FALSE(token.LoggedIn());
}

}  // namespace
