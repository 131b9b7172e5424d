// A library with every export the shell binds but
// KEVDAViewModelPageLifecycleChanged, for the binding's missing-export path.
// None of them is meant to be called.
#include <cstddef>
#include <cstdint>

// C linkage keeps each name unmangled so a lookup by name finds it, and default visibility keeps
// it exported even under -fvisibility=hidden. Parameter types are not part of such a name, so a
// signature that drifts from the caller's still binds.
#define STUB extern "C" __attribute__((visibility("default")))

STUB void InitKevda(void (*)(const char*, uint32_t)) {}
STUB void UnInitKevda() {}
STUB void SetDataString(const char*, const char*) {}
// The literal has static storage, so the pointer stays valid while the library is loaded and must
// not be freed.
STUB const char* GetDataString(const char*) {
  return "";
}
STUB void WriteLog(uint16_t, const char*, uint32_t, const char*) {}
STUB void OnUserLogin(const char*) {}
STUB void OnUserLogout() {}
STUB void OnUserUnauthenticated() {}
STUB void LogEvent(const void*, const void*, const void*, uint32_t) {}
STUB bool ReportPanic(const char*, const char*, bool) {
  return false;
}
STUB size_t SafeGlobalSize(void*) {
  return 0;
}
// False comes back with the out pointer unwritten, so it keeps whatever the caller put there.
STUB bool KEVDABizModelCall(const char*, int, const char*, const char**) {
  return false;
}
STUB bool KEVDABizModelAsyncCall(const char*, int, const char*, void*, void*) {
  return false;
}
STUB bool KEVDABizModelSubscribe(const char*,
                                 uint32_t,
                                 uint64_t,
                                 void*,
                                 void*) {
  return false;
}
STUB bool KEVDABizModelUnSubscribe(const char*, uint32_t, uint64_t) {
  return false;
}
STUB bool KEVDABizModelUnSubscribeAll(const char*, uint64_t) {
  return false;
}
// The function pointer is neither kept nor run, so the first argument is not released here.
STUB void* KEVDACreateArcDescriptor(void*, void (*)(void*)) {
  return nullptr;
}
STUB void GetLocation(void*) {}
STUB void RestartApp(const char*) {}
STUB void* KEVDAViewModelOf(int, int) {
  return nullptr;
}
STUB bool KEVDAViewModelRelease(void*) {
  return false;
}
STUB void KEVDAViewModelHandle(void*, int, const char*) {}
STUB void KEVDAViewModelObserveState(void*, int, void*, void*) {}
