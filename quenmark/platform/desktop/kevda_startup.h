// The library's own start and stop, behind the exports InitKevda and
// UnInitKevda (quenmark_exports.h).
//
// Start, on the shell's main thread, after the shell has written its data
// strings:
//   1. single-instance guard (another instance: the process ends with 0),
//      then the network settings (a refused TAVELIN_NET_SETTINGS document:
//      the reason on standard error and, where the shell has a display, in
//      a window; the process ends with 78 once it is closed)
//   2. platform configuration store (device and build data strings)
//   3. crash agent
//   4. InitKEVDALibrary: prepare record -> PrepareKevda, start-up record ->
//      StartupKevda, stored interface language, login-status bridge,
//      developer-only log-flush timer
//   5. build-information line, then the models and services that must exist
//      from the start
// Stop runs the reverse: analytics off, UnInitKEVDALibrary (timer, bridge,
// monitors, runtime), the store's log handler, the single-instance guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

enum class LoginStatus : int32_t;

void InitKEVDALibrary();
void UnInitKEVDALibrary();

// Each one works on a fresh Application that lives for the call.
void PrepareKevda(const char* prepare_json);
void StartupKevda(const char* startup_json);
void ShutdownKevda();

// Hands a signed-in user (JSON) to kevda and starts the monitors that need
// one. Null does nothing; text that is not JSON is logged and changes
// nothing.
void KEVDALoginSucceed(const char* user_json);

// The listener registered as "login_status_update" in the store.
void OnLoginStatusUpdate(LoginStatus status, std::string_view name);

// Logs the interface language the localization service holds (or that the
// service is missing).
void LogInterfaceLanguage();
void PrintKevdaBuildInfo();

// The directory of the string-table resource ("resources.fb"): the folder
// of the library itself, where the build puts it; empty when it is not
// there.
std::string ExtractResources(const std::string& temp_dir);
// The folder of the file this code was loaded from (the library, or the
// program that links its objects); empty when it cannot be told.
std::string LibraryDirectory();

// Whether the developer-only flush timer exists (for tests).
bool HasLogFlushTimer();

}  // namespace tv
