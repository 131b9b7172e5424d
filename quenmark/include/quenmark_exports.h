// The exported C functions of the library through which a host reaches its
// business models and view models. Every text is NUL-terminated UTF-8; no
// exception leaves any of them.
//
// Callbacks have the shape `void (*)(const char* json, void* ctx)`: `ctx` is
// the context of the descriptor made by KEVDACreateArcDescriptor. A text
// handed to a callback, and the result text of KEVDABizModelCall, belong to
// the library and stay readable until the thread that received them has run
// one more task of its looper (on a thread without a looper: until that
// thread's next call that returns a text); copy them before then.
//
// A descriptor passed to an export that takes one belongs to the library from
// then on, whatever the call returns: its release function runs exactly once,
// on the thread that drops the library's last reference.
//
// Threads: the models and view models live on kevda's main looper, a thread
// of the library's own. The model and view-model exports (descriptor creation
// aside) do their work there: those that answer something post it and wait
// (KEVDABizModelAsyncCall and KEVDABizModelSubscribe wait only for the
// model's acceptance), while KEVDAViewModelHandle, KEVDAViewModelObserveState
// and KEVDAViewModelPageLifecycleChanged post it and return at once, in
// order with the calls that follow. Callbacks run on the library's threads;
// a host copies what they hand over and moves it to its own thread before
// doing more. Nothing on the main looper ever waits for the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenmark/include/memory_util.h"

#define QUENMARK_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef void (*KEVDAJsonCallback)(const char* json, void* ctx);

// Receives what a later start of the application hands over (its working
// directory and arguments), on the thread that called InitKevda.
typedef void (*KEVDASecondInstanceCallback)(const char* data, uint32_t size);

// Brings the library stack up; called once, on the shell's main thread, after
// the shell has written its data strings with SetDataString. When another
// instance is running, this start is handed over to it and the process ends
// with exit code 0. A second call while the stack runs is refused (logged).
QUENMARK_EXPORT void InitKevda(
    KEVDASecondInstanceCallback second_instance_callback);
// Takes the stack down again, on the same thread. Without a running stack it
// is refused (logged).
QUENMARK_EXPORT void UnInitKevda();

// The size in bytes of a global memory block of the host's clipboard. Linux
// has no global memory handles: every handle answers 0 and is not touched.
QUENMARK_EXPORT size_t SafeGlobalSize(void* handle);

// Synchronous call of `method` of the business model `model_name` with the
// JSON arguments `args_json` (null: none). On success and with `result` set,
// *result points at the answer as JSON text. False for an unknown model,
// arguments that are not JSON, or a call the model refuses.
QUENMARK_EXPORT bool KEVDABizModelCall(const char* model_name,
                                       int method,
                                       const char* args_json,
                                       const char** result);

// Asynchronous call; `callback` (may be null) receives the answer, on the
// thread where the model completes: once for most methods, every update for
// those that bind a callback (a red-dot path), until the model releases it
// and with it the descriptor. False (callback never called) when
// the call is refused.
QUENMARK_EXPORT bool KEVDABizModelAsyncCall(const char* model_name,
                                            int method,
                                            const char* args_json,
                                            KEVDAJsonCallback callback,
                                            tv::ArcDescriptor* descriptor);

// `callback` receives every firing of the event (an empty text for an event
// without a value) until the subscription is removed. False when the token
// already subscribed to that event.
QUENMARK_EXPORT bool KEVDABizModelSubscribe(const char* model_name,
                                            uint32_t event_id,
                                            uint64_t subscriber_token,
                                            KEVDAJsonCallback callback,
                                            tv::ArcDescriptor* descriptor);
QUENMARK_EXPORT bool KEVDABizModelUnSubscribe(const char* model_name,
                                              uint32_t event_id,
                                              uint64_t subscriber_token);
QUENMARK_EXPORT bool KEVDABizModelUnSubscribeAll(const char* model_name,
                                                 uint64_t subscriber_token);

// A new descriptor; the caller owns it until it passes it to an export.
QUENMARK_EXPORT tv::ArcDescriptor* KEVDACreateArcDescriptor(
    void* ctx,
    void (*release)(void* ctx));

// View models, by the handle that KEVDAViewModelOf gives (null when the type
// cannot be made). Page states: 1 hidden, 2 passive, 3 active.
QUENMARK_EXPORT void* KEVDAViewModelOf(int type, int page_state);
QUENMARK_EXPORT void KEVDAViewModelHandle(void* handle,
                                          int action_id,
                                          const char* params_json);
// `callback` receives the state as JSON for its present value and every
// change, on kevda's main looper.
QUENMARK_EXPORT void KEVDAViewModelObserveState(void* handle,
                                                int state_id,
                                                KEVDAJsonCallback callback,
                                                tv::ArcDescriptor* descriptor);
QUENMARK_EXPORT void KEVDAViewModelPageLifecycleChanged(void* handle,
                                                        int page_state);
QUENMARK_EXPORT bool KEVDAViewModelRelease(void* handle);

}  // extern "C"
