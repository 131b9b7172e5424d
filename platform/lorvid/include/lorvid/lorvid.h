// The device-identity library (liblorvid.so): a small shared object that
// kevda loads at run time by absolute path from its own folder. It gives the
// installation a 36-character identifier, a per-process token and per-request
// USKey texts. Only the C entry points below are visible; the bindings look
// each one up by name at the moment of use, through the pointer types here.
//
// Every text is NUL-terminated UTF-8. Pointers returned by "d" and "n" go back
// to "z"; the text of "e" is static.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The identity record: the 36-character identifier as a NUL-terminated text
// at its start (byte 36 is zero in a usable record); the rest is zero.
#define LORVID_RECORD_SIZE 70
typedef struct LORVID {
  char bytes[LORVID_RECORD_SIZE];
} LORVID;

// Receives an identity record; called on a thread of the library's own.
typedef void (*LorvidResultFunc)(LORVID* record);

// "a1": starts the library for the analytics client. 0 when started.
typedef int32_t (*LorvidStartFunc)(const char* app_key,
                                   int64_t reserved_number,
                                   const char* reserved_text,
                                   const char* properties,
                                   const char* reserved_text2,
                                   uint8_t flag);
// "a2": starts the library for the device-identity service. 0 when started.
typedef int32_t (*LorvidInitFunc)(const char* app_key,
                                  int64_t reserved_number,
                                  const char* reserved_text,
                                  const char* params_json,
                                  const char* reserved_text2,
                                  uint8_t enable_audit,
                                  const char* extra);
// "b": fills `size` (70) bytes at `record`; 0 when filled.
typedef int32_t (*LorvidRecordFunc)(const char* app_key,
                                    LORVID* record,
                                    int32_t size);
// "c": answers once, later, through `on_result`.
typedef int32_t (*LorvidRequestFunc)(const char* app_key,
                                     LorvidResultFunc on_result);
// "d": the token of this process and its length.
typedef char* (*LorvidTokenFunc)(const char* app_key, int32_t* length);
// "e": the library's version.
typedef const char* (*LorvidVersionFunc)(void);
// "m": prepares USKey answers for the application version.
typedef void (*LorvidPrepareFunc)(const char* app_key, const char* app_version);
// "n": the USKey of a business id, an identifier and a bus text: `*length`
// bytes of text.
typedef char* (*LorvidUSKeyFunc)(const char* business_id,
                                 const char* lorvid36,
                                 const char* bus_text,
                                 int32_t* length);
// "z": frees a pointer that "d" or "n" gave.
typedef void (*LorvidFreeFunc)(void* pointer);

#ifdef __cplusplus
}  // extern "C"
#endif
