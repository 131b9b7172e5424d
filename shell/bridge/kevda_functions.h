// The shell's only way into the library stack: the 24 exported functions of
// libquenmark, loaded from an absolute path and bound once per process into
// one table (bind_kevda), and the thin wrappers over its slots. Every wrapper
// answers InitFailed "Get T function" without calling anything while the
// table is not bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/shell_error.h"

// The records the exports take, named as the library declares them, so
// that a call through a bound slot has the exported function's exact type.
// The library's callback context record; the shell only passes it on.
namespace tv {
struct ArcDescriptor;
}  // namespace tv
// One parameter of an event.
struct LogEventRecord {
  const char* key;
  const char* value;
};

namespace tavelin::bridge {

using ArcDescriptor = ::tv::ArcDescriptor;

using JsonCallback = void (*)(const char* json, void* ctx);
using SecondInstanceCallback = void (*)(const char* data, uint32_t size);
using LocationCallback = void (*)(uint64_t access,
                                  double latitude,
                                  double longitude,
                                  uint64_t callback_type);
using LogEventRecord = ::LogEventRecord;

// Slots in binding order; X(slot name, C function type).
#define TAVELIN_KEVDA_FUNCTIONS(X)                                            \
  X(InitKevda, void (*)(SecondInstanceCallback))                              \
  X(UnInitKevda, void (*)())                                                  \
  X(SetDataString, void (*)(const char*, const char*))                        \
  X(GetDataString, const char* (*)(const char*))                              \
  X(WriteLog, void (*)(uint16_t, const char*, uint32_t, const char*))         \
  X(OnUserLogin, void (*)(const char*))                                       \
  X(OnUserLogout, void (*)())                                                 \
  X(OnUserUnauthenticated, void (*)())                                        \
  X(LogEvent,                                                                 \
    void (*)(const void*, const void*, const LogEventRecord*, uint32_t))      \
  X(ReportPanic, bool (*)(const char*, const char*, bool))                    \
  X(SafeGlobalSize, size_t (*)(void*))                                        \
  X(KEVDABizModelCall, bool (*)(const char*, int, const char*, const char**)) \
  X(KEVDABizModelAsyncCall,                                                   \
    bool (*)(const char*, int, const char*, JsonCallback, ArcDescriptor*))    \
  X(KEVDABizModelSubscribe,                                                   \
    bool (*)(const char*, uint32_t, uint64_t, JsonCallback, ArcDescriptor*))  \
  X(KEVDABizModelUnSubscribe, bool (*)(const char*, uint32_t, uint64_t))      \
  X(KEVDABizModelUnSubscribeAll, bool (*)(const char*, uint64_t))             \
  X(KEVDACreateArcDescriptor, ArcDescriptor* (*)(void*, void (*)(void*)))     \
  X(GetLocation, void (*)(LocationCallback))                                  \
  X(RestartApp, void (*)(const char*))                                        \
  X(KEVDAViewModelOf, void* (*)(int, int))                                    \
  X(KEVDAViewModelRelease, bool (*)(void*))                                   \
  X(KEVDAViewModelHandle, void (*)(void*, int, const char*))                  \
  X(KEVDAViewModelObserveState,                                               \
    void (*)(void*, int, JsonCallback, ArcDescriptor*))                       \
  X(KEVDAViewModelPageLifecycleChanged, void (*)(void*, int))

struct KevdaFunctions {
#define TAVELIN_KEVDA_SLOT(name, ...) \
  using name##Type = __VA_ARGS__;     \
  name##Type name = nullptr;
  TAVELIN_KEVDA_FUNCTIONS(TAVELIN_KEVDA_SLOT)
#undef TAVELIN_KEVDA_SLOT
};

inline constexpr size_t kKevdaFunctionCount = 24;

// What the binding writes and passes; filled by the start-up sequence.
struct KevdaBindInputs {
  // Absolute path of libquenmark.so; a relative one is refused, so that
  // neither the search path nor the working directory chooses the code.
  std::string library_path;
  std::string root_data_dir;
  std::string temp_dir;
  std::string app_publish_channel;
  std::string channel_id;
  std::string vorn_branch;
  std::string vorn_job_id;
  std::string vorn_build_id;
  std::string vorn_repo_commit;
  std::string app_version;
  std::string app_full_version;
  std::string app_short_version;
  std::string baseline;
  std::string package_type;
  // The login policy files (path::login_policy_file); empty when unknown.
  std::string login_policy_machine_file;
  std::string login_policy_user_file;
  // The call's background music in the installed content package; empty
  // when the package has none.
  std::string call_music_file;
  SecondInstanceCallback second_instance_callback = nullptr;
};

// Loads the library, binds the table, installs the log sink, writes the data
// strings, starts the library stack and reads the start-up switches; the
// first failure ends it. Once per process: a later call fails with
// InitFailed "Load library" while a library is held.
ShellResult<void> bind_kevda(const KevdaBindInputs& inputs);

// The bound table, or null.
const KevdaFunctions* kevda_functions();
// The table, or InitFailed "Get T function".
ShellResult<const KevdaFunctions*> kevda_table();

// The library's log sink: the file reduced to its last path component, an
// absent line as 0, an absent message as empty text; a line whose texts hold
// a NUL, or any line while unbound, is dropped.
void kevda_log_sink(uint16_t level,
                    std::optional<std::string_view> file,
                    std::optional<uint32_t> line,
                    std::optional<std::string_view> message);
ShellResult<void> kevda_write_log(uint16_t level,
                                  const std::string& file,
                                  uint32_t line,
                                  const std::string& message);

// Data strings. A text with a NUL gives InvalidParam.
ShellResult<void> set_data_string(std::string_view key, std::string_view value);
ShellResult<std::string> get_data_string(std::string_view key);

// The cached switch "infra.platform.auto_lanch_hide_main_switch": false
// until read_launch_ability_switch has read it.
ShellResult<void> read_launch_ability_switch();
bool launch_ability_switch_enabled();

// The text as a C string; nullopt when it holds a NUL.
std::optional<std::string> to_c_text(std::string_view text);
// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tavelin::bridge
