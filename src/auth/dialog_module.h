// The interface of the dialog module, the optional library that asks the user for the PIN.
// Its records have the same fixed layout on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define DLG_OK 0x00000000u
#define DLG_CANCELLED 0x80003001u

struct DLG_PIN_REQUEST {
  const char* pLabel;  // token label, trailing blanks removed, zero-terminated
  uint32_t ulMinLen;   // the token's own PIN limits
  uint32_t ulMaxLen;
  uint8_t bPinCountNotLow;
  uint8_t bPinFinalTry;
  uint8_t bFirstAttempt;
};

struct DLG_PIN_BUFFER {
  uint8_t* pPin;      // on entry the wrapper's PIN array
  uint32_t ulPinLen;  // on entry its capacity, after a PIN was entered the PIN's length
};

typedef uint32_t (*DLG_PROMPT_PIN)(const DLG_PIN_REQUEST* request, DLG_PIN_BUFFER* buffer);
typedef uint32_t (*DLG_SHOW_PIN_LOCKED)(const char* label);

// Three entries from offset 0, no header; entry 0 is never called.
struct DLG_FUNCTION_LIST {
  void* pReserved;
  DLG_PROMPT_PIN DLG_PromptPin;
  DLG_SHOW_PIN_LOCKED DLG_ShowPinLocked;
};

typedef DLG_FUNCTION_LIST* (*DLG_GET_FUNCTION_LIST)(void);

}  // extern "C"

static_assert(sizeof(DLG_PIN_REQUEST) == 24, "DLG_PIN_REQUEST is 24 bytes");
static_assert(offsetof(DLG_PIN_REQUEST, ulMinLen) == 8 && offsetof(DLG_PIN_REQUEST, ulMaxLen) == 12 &&
                  offsetof(DLG_PIN_REQUEST, bPinCountNotLow) == 16 &&
                  offsetof(DLG_PIN_REQUEST, bPinFinalTry) == 17 && offsetof(DLG_PIN_REQUEST, bFirstAttempt) == 18,
              "DLG_PIN_REQUEST layout");
static_assert(sizeof(DLG_PIN_BUFFER) == 16 && offsetof(DLG_PIN_BUFFER, ulPinLen) == 8, "DLG_PIN_BUFFER layout");
static_assert(sizeof(DLG_FUNCTION_LIST) == 24, "three entries");
