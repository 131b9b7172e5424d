// Started by the crash-agent tests as a real process: sets the agent up from
// a small configuration store, signs a user in, then does what argv[1] says:
//   segv | abort | fpe | bus | ill   dies of that signal
//   panic                            reports a panic and prints the result
//   terminate                        throws an exception nobody catches
// $PROBE_LOG_DIR is the log folder; $PROBE_PROGRAM_DIR, when set, replaces
// the program's folder (where the agent library is looked for).
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "quenmark/platform/desktop/crash_agent.h"
#include "quenmark/platform/desktop/crash_agent_for_test.h"

namespace {

class ProbeConfig : public tv::CrashAgentConfig {
 public:
  std::string GetDataString(const std::string& key) override {
    auto it = strings_.find(key);
    return it != strings_.end() ? it->second : std::string();
  }
  std::string GetLogDir() override {
    const char* dir = std::getenv("PROBE_LOG_DIR");
    return dir != nullptr ? dir : "";
  }
  void SubscribeLoginStatusUpdate(const std::string&,
                                  LoginListener listener) override {
    login_ = std::move(listener);
  }
  void SubscribeStringConfigUpdate(const std::string& key,
                                   const std::string&,
                                   StringListener listener) override {
    if (key == "dkey_app_full_version")
      version_ = std::move(listener);
  }

  std::map<std::string, std::string> strings_ = {
      {"dkey_vorn_branch", "release/2.1"},
      {"dkey_vorn_build_id", "4711"},
      {"dkey_vorn_job_id", "815"},
      {"dkey_channel_id", "stable"},
  };
  LoginListener login_;
  StringListener version_;
};

}  // namespace

volatile int g_after_call = 0;

// Outside the anonymous namespace so that the backtrace can name it. No call
// here is a tail call, so that this frame stays on the stack.
__attribute__((noinline)) void ProbeCrashHere(const char* how) {
  if (std::strcmp(how, "segv") == 0) {
    // An unmapped address that is not null, so that the sanitizers' null
    // check lets the store through to the fault.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (std::strcmp(how, "abort") == 0) {
    // Through a pointer: a call known not to return may leave a return
    // address that already belongs to the next function.
    void (*volatile abort_now)() = &std::abort;
    abort_now();
  } else if (std::strcmp(how, "fpe") == 0) {
    raise(SIGFPE);
  } else if (std::strcmp(how, "bus") == 0) {
    raise(SIGBUS);
  } else if (std::strcmp(how, "ill") == 0) {
    raise(SIGILL);
  } else if (std::strcmp(how, "terminate") == 0) {
    throw std::runtime_error("nobody catches this");
  }
  g_after_call = 1;
}

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  if (const char* dir = std::getenv("PROBE_PROGRAM_DIR"))
    tv::SetProgramDirForTesting(dir);
  static ProbeConfig config;
  tv::SetCrashAgentConfig(&config);
  bool ok = tv::InitQuorvin();
  std::printf("init:%d\n", ok ? 1 : 0);
  if (config.login_) {
    config.login_(2, "ignored-logout");
    config.login_(1, "user-42");
  }
  if (config.version_)
    config.version_("2.1.0.7");
  std::fflush(stdout);
  if (std::strcmp(argv[1], "panic") == 0) {
    bool reported = ReportPanic("panicked at main.rs:1", "stack line", true);
    std::printf("reported:%d\n", reported ? 1 : 0);
    return 0;
  }
  ProbeCrashHere(argv[1]);
  return 9;  // not reached for a crash
}
