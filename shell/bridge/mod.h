// Shell-side calls of the library's exported interface: thin wrappers over
// single slots of the bound table (InitFailed "Get T function" while it is
// not bound), the calls that turn shell texts into C texts, and the
// per-thread registry of the view models each window's page created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/kevda_functions.h"
#include "bridge/shell_error.h"

namespace tavelin::bridge {

// --- Table wrappers
ShellResult<void> kevda_view_model_handle(void* handle,
                                          int32_t action_id,
                                          const char* params_json);
ShellResult<void> kevda_on_user_login(const char* user_info_json);
// OperationFailed "Failed to call async biz model method <n>" when the
// library refuses; the descriptor is the library's in every case once the
// table is bound.
ShellResult<void> kevda_biz_model_async_call(const char* model,
                                             int32_t method,
                                             const char* params_json,
                                             ArcDescriptor* descriptor);
// InitFailed with an empty operation when the library answers false.
ShellResult<void> kevda_report_panic(const char* text1,
                                     const char* text2,
                                     bool report);
ShellResult<void> kevda_on_user_unauthenticated();
ShellResult<void> kevda_on_user_logout();
ShellResult<void> kevda_uninit();
ShellResult<void> kevda_restart_app(const char* path);
ShellResult<size_t> kevda_safe_global_size(void* handle);

// --- Shell-level calls
// Stops the library stack; a failure is dropped.
void shutdown_kevda();
// InvalidParam when the path holds a NUL.
ShellResult<void> kevda_restart_with_path(const std::string& path);
// InvalidParam (nothing written) when either text holds a NUL.
ShellResult<void> report_panic(const std::string& description,
                               const std::string& backtrace,
                               bool report);
// Hands an error that the shell or a page caught, and went on from, to the
// crash agent: the performance model's method 1 with "message", "name",
// "call_stack" and "thread_name". OperationFailed when the model does not
// forward it (no library, no agent, a package type that keeps them back).
ShellResult<void> report_custom_error(const std::string& message,
                                      const std::string& name,
                                      const std::string& call_stack,
                                      const std::string& thread_name);
// OperationFailed "global size" for any failure.
ShellResult<size_t> safe_global_size(void* handle);

// --- View models of the windows (registry of the calling thread)
// A page names its view models by ids that the registry hands out from a
// counter and never hands out again in this run: an id that was released
// (or whose window was reloaded) stays refused even when the library reuses
// the address behind it.
//
// Makes a view model of `type` for the page of window `label`, records it
// and answers its id; InitFailed "Get T function" unbound, NotFound when the
// library makes none.
ShellResult<uint64_t> create_view_model(const std::string& label,
                                        int32_t type,
                                        int32_t page_state);
// The library's handle of view model `id` of window `label`; InvalidParam
// "handle" when that window holds no such id.
ShellResult<void*> view_model_of(const std::string& label, uint64_t id);
// Takes view model `id` out of window `label`'s records and releases it in
// the library; the library's answer, or view_model_of's error.
ShellResult<bool> release_view_model(const std::string& label, uint64_t id);
// Releases every view model of the window; failures are ignored.
void on_window_reloaded_or_destroyed(const std::string& label);
// Passes the page state (1 hidden, 2 passive, 3 active) to every view model
// of the window; failures are ignored.
void pass_page_lifecycle(const std::string& label, int32_t state);
// How many view models the calling thread's registry holds for `label`.
size_t view_model_count(const std::string& label);

}  // namespace tavelin::bridge
