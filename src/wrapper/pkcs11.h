// Cryptoki 2.x declarations, written for this project.
//
// CK_ULONG is `unsigned long` as the standard defines it: 32 bits on Windows x64, 64 bits on
// Linux x86-64. Structures are packed to one byte on Windows and naturally aligned elsewhere,
// which is what token modules and hosts on each platform expect.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#pragma pack(push, 1)
#endif

extern "C" {

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
// An attribute holding a CK_BBOOL has a ulValueLen of 1, so the type must stay a one-byte integer.
// A C++ bool has an implementation-defined size and is no substitute.
typedef CK_BYTE CK_BBOOL;
// Its width follows the platform, so a value moved into a fixed 32-bit field needs a bound first.
// On Linux x86-64 a plain cast would turn 0x100000006 into 6.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_NOTIFICATION;

typedef void* CK_VOID_PTR;
typedef CK_VOID_PTR* CK_VOID_PTR_PTR;
typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;
typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;

#define NULL_PTR nullptr
#define CK_TRUE 1
#define CK_FALSE 0
// The UL suffix gives constants the type behind CK_ULONG, so comparisons with handles, flags and
// result codes mix no signed and unsigned operands.
#define CK_INVALID_HANDLE 0UL

// Two bytes with an alignment of one. Where a wider field follows, natural alignment inserts
// padding after it and the packed layout none, which is why the tables and records below differ
// between the platforms.
struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

// Packed, flags lies at 34 and libraryDescription at 38. With 64-bit CK_ULONG and natural
// alignment flags moves up to 40 and libraryDescription to 48.
struct CK_INFO {
  CK_VERSION cryptokiVersion;
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};
typedef CK_INFO* CK_INFO_PTR;

struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};
typedef CK_SLOT_INFO* CK_SLOT_INFO_PTR;

struct CK_TOKEN_INFO {
  // The text fields are blank-padded and carry no terminating zero. A label of 32 characters fills
  // the array completely, so readers must go by the field size and not search for a zero.
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  // The maximum comes before the minimum, and both have the same type, so a swap would compile.
  // The Windows offset checks at the end of the declarations hold the order.
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_CHAR utcTime[16];
};
typedef CK_TOKEN_INFO* CK_TOKEN_INFO_PTR;

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};
typedef CK_SESSION_INFO* CK_SESSION_INFO_PTR;

// Templates are arrays of this record, so a wrong element size would shift each entry after the
// first. It takes 4 + 8 + 4 = 16 bytes packed on Windows x64 and 24 bytes on Linux x86-64.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  CK_VOID_PTR pValue;
  // Counts bytes, not elements: a class attribute has sizeof(CK_OBJECT_CLASS) here, which is 4 on
  // Windows and 8 on Linux x86-64.
  CK_ULONG ulValueLen;
};
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};
typedef CK_MECHANISM* CK_MECHANISM_PTR;

struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
typedef CK_MECHANISM_INFO* CK_MECHANISM_INFO_PTR;

typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR pApplication);

typedef CK_RV (*CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV (*CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  CK_VOID_PTR pReserved;
};

// Declared ahead because of a circle: C_GetFunctionList takes a pointer to a table pointer, while
// the table's members need the entry types, which are generated first.
struct CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

// One pointer type per entry (CK_C_Initialize, ...) and the exported prototypes.
#define KC_FUNCTION(name, params, args) typedef CK_RV(*CK_##name) params;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

// The order of entries in the .inc file is the binary interface: a host calls by position, so
// inserting, removing or moving an entry there breaks compiled hosts and modules. Entry n lies at
// 2 + 8n on Windows x64 and at 8 + 8n on Linux x86-64.
struct CK_FUNCTION_LIST {
  CK_VERSION version;
// Yields one member per entry, for example "CK_C_Initialize C_Initialize;". The args parameter is
// unused in this expansion, but each definition of the macro must accept it.
#define KC_FUNCTION(name, params, args) CK_##name name;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
};

// The exported entry points of a Cryptoki library.
#define KC_FUNCTION(name, params, args) CK_RV name params;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

}  // extern "C"

#if defined(_WIN32)
#pragma pack(pop)
#endif

// Number of entries in a CK_FUNCTION_LIST.
constexpr std::size_t kFunctionCount = (sizeof(CK_FUNCTION_LIST) - sizeof(CK_VERSION)) / sizeof(void*);
// The division also absorbs alignment padding. Packed on Windows x64, (546 - 2) / 8 is exactly 68;
// on Linux x86-64, (552 - 2) / 8 is 68.75 and truncates to 68.
static_assert(kFunctionCount == 68, "the Cryptoki 2.x table has 68 entries");
static_assert(sizeof(CK_BBOOL) == 1, "CK_BBOOL is one byte");

#if defined(_WIN32)
// The Windows Cryptoki layout: 32-bit CK_ULONG and one-byte packing.
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits on Windows");
static_assert(sizeof(CK_ATTRIBUTE) == 16, "packed CK_ATTRIBUTE");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4 && offsetof(CK_ATTRIBUTE, ulValueLen) == 12,
              "packed CK_ATTRIBUTE fields");
// 2 bytes of version, 32 of manufacturer and 4 of flags make 38. An unpacked build would fail
// here, since flags would then start at 36.
static_assert(offsetof(CK_INFO, libraryDescription) == 38, "CK_INFO.libraryDescription");
// The four text fields take 32 + 32 + 16 + 16 = 96 bytes; the flags and four session counts add 5
// * 4, which gives 116.
static_assert(offsetof(CK_TOKEN_INFO, ulMaxPinLen) == 116, "CK_TOKEN_INFO.ulMaxPinLen");
static_assert(offsetof(CK_TOKEN_INFO, ulMinPinLen) == 120, "CK_TOKEN_INFO.ulMinPinLen");
static_assert(sizeof(CK_SESSION_INFO) == 16, "CK_SESSION_INFO");
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2, "table entry 0");
// The last entry starts at 2 + 536 = 538. Together with entry 0 this fixes both ends of the table.
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 2 + 8 * 67, "table entry 67");
#endif

// Result codes.
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
// Needs the unsigned type: the value has the top bit of a 32-bit CK_RV set and would be negative
// in a signed long on Windows.
#define CKR_VENDOR_DEFINED 0x80000000UL

// Flags.
#define CKF_TOKEN_PRESENT 0x00000001UL
// Flag values repeat across fields: 1 is also CKF_TOKEN_PRESENT, 2 serves three names and 4 serves
// two. A flag has its meaning only in the field or argument it belongs to.
#define CKF_DONT_BLOCK 0x00000001UL
#define CKF_RW_SESSION 0x00000002UL
#define CKF_SERIAL_SESSION 0x00000004UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
// A bit apart from the low-count one. A token may report either alone or both, 0x00030000, so test
// each by itself.
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL
#define CKF_OS_LOCKING_OK 0x00000002UL

// User types and session states.
#define CKU_SO 0UL
#define CKU_USER 1UL
#define CKU_CONTEXT_SPECIFIC 2UL
#define CKS_RO_PUBLIC_SESSION 0UL
// The states are consecutive numbers and not bits: 3 is not a combination of 1 and 2. Compare them
// with ==, never with a mask.
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL

// Objects and attributes.
#define CKO_DATA 0x00000000UL
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
// Classes, attribute types and certificate types are numbered separately, and each has a valid 0:
// CKO_DATA, CKA_CLASS and CKC_X_509. Zero therefore cannot stand for "not given".
#define CKA_CLASS 0x00000000UL
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_VALUE 0x00000011UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKC_X_509 0x00000000UL
#define CKC_WTLS 0x00000002UL
#define CKC_VENDOR_DEFINED 0x80000000UL
