// The crash-report agent of the application: a small shared library that the
// application loads at run time by absolute path. Once activated it catches
// the fatal signals of the process (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL)
// and writes a report (the key/value context set through the operations
// below, the attached file list and a backtrace) into "crashes" below its
// report folder, then lets the signal take its default action. Panics of the
// application's own code are reported through ReportException/ReportContext.
//
// Texts are UTF-8. The agent object lives until the process ends; it is
// reached only through the two C entry points at the end of this file.
#pragma once

#include <cstdint>

// The calling thread's return addresses, innermost first.
struct QuorvinContext {
  static constexpr uint32_t kMaxFrames = 64;
  uint32_t frame_count;
  void* frames[kMaxFrames];
};

struct QuorvinExceptionRecord {
  uint32_t code;
  uint32_t flags;  // 1: the program cannot go on
};

struct QuorvinExceptionPointers {
  const QuorvinExceptionRecord* record;
  const QuorvinContext* context;
};

// Setters of the C++ run time's handlers of the loading module, so that the
// agent installs its handlers in the run time the application uses. A null
// member is skipped.
struct QuorvinRuntimeHookSetters {
  using Handler = void (*)();
  using Setter = Handler (*)(Handler);
  Setter set_purecall_handler;
  Setter set_invalid_parameter_handler;
  Setter set_terminate;
};

class QuorvinAgent {
 public:
  // `report_dir` holds the reports ("crashes" below it); `work_dir` is the
  // agent's scratch folder. `app_key` is kept in memory only and never
  // written to a report. `handler_path` names the program that would present
  // a report; it is recorded, not started.
  virtual void InitializeAgent(const char* handler_path,
                               const char* report_dir,
                               const char* work_dir,
                               const char* app_id,
                               const char* app_key,
                               const char* version,
                               const char* bundle_id,
                               const char* product,
                               const char* display_name,
                               const char* channel,
                               uint32_t upload_timeout_ms,
                               bool pop_dialog,
                               bool catch_native,
                               bool catch_runtime,
                               bool upload,
                               bool verbose,
                               void* reserved1,
                               void* reserved2) = 0;
  // Writes the zero-terminated instance key into `buffer` (at most `capacity`
  // characters before the terminator); empty before InitializeAgent.
  virtual void GetInstanceKey(char* buffer, uint32_t capacity) = 0;
  // 0 on success; a wrong instance key or a missing text gives non-zero.
  // A later file under the same key replaces the earlier one.
  virtual int AddReportFile(const char* instance_key,
                            uint32_t process_id,
                            const char* key,
                            uint32_t key_length,
                            const char* path,
                            uint32_t path_length) = 0;
  virtual int SetVersionField(const char* key, const char* value) = 0;
  virtual int SetCustomValue(const char* key, const char* value) = 0;
  virtual int SetUserValue(const char* instance_key,
                           const char* name,
                           uint32_t name_length,
                           const char* value,
                           uint32_t value_length) = 0;
  // Called (outside any signal handler) before every report of a panic, so
  // that the application attaches its current files.
  virtual void SetReportCallback(bool (*callback)(QuorvinAgent* agent),
                                 void* context) = 0;
  // With `enabled`, a report's context section stops at `max_bytes`.
  virtual void ApplySizeOption(bool enabled, uint32_t max_bytes) = 0;
  virtual void ReportContext(const QuorvinContext* context) = 0;
  virtual void ReportException(const QuorvinExceptionPointers* pointers) = 0;
  virtual void SetBuildField(const char* key, const char* value) = 0;
  // Installs the fatal-signal handlers (unless switched off). Needs
  // InitializeAgent first.
  virtual void ActivateAgent() = 0;
  virtual void AddRuntimeHooks(const QuorvinRuntimeHookSetters* setters) = 0;
  // Whether ActivateAgent catches fatal signals (on by default).
  virtual void ApplySwitchOption(bool enabled) = 0;
  // Writes a report of an error the application caught itself (a script
  // error, a memory or processor alarm): `leading` (empty from the
  // application's own callers), the message, the error's name, its call
  // stack and the thread's name, with the context section. A null text is
  // written as empty. Needs InitializeAgent first; does nothing before.
  virtual void ReportCustomError(const char* leading,
                                 const char* message,
                                 const char* name,
                                 const char* call_stack,
                                 const char* thread_name) = 0;

 protected:
  ~QuorvinAgent() = default;
};

extern "C" {
// The one agent of the process (the same object on every call).
QuorvinAgent* CreateQuorvinAgent();
// Fills `out` with the calling thread's frames.
void QuorvinCaptureContext(QuorvinContext* out);
}

using CreateQuorvinAgentFn = QuorvinAgent* (*)();
using QuorvinCaptureContextFn = void (*)(QuorvinContext*);
