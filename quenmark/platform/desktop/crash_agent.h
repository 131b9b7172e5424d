// Set-up of the crash-report agent (libquorvext.so, loaded at run time by
// absolute path from the version folder beside the program, where the build
// and the installation put it) and the panic reports of the shell.
//
// The agent reads its identity, version and build fields from the platform
// configuration store, reached through CrashAgentConfig until that store
// exists in this library. Diagnostic lines go to standard output and error;
// nothing here writes the library log.
//
// Files: panic logs ("panics") and shortened log copies ("shortlogs") below
// the agent data folder, $XDG_CACHE_HOME/Halvenor/tavelin (default
// ~/.cache/...), created private to the user; the agent writes its reports to
// "crashes" there. Nothing here deletes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QuorvinAgent;

namespace tv {

// What the crash agent needs of the platform configuration store.
class CrashAgentConfig {
 public:
  using LoginListener =
      std::function<void(int status, std::string_view user_id)>;
  using StringListener = std::function<void(std::string_view value)>;

  virtual ~CrashAgentConfig() = default;
  virtual std::string GetDataString(const std::string& key) = 0;
  virtual std::string GetLogDir() = 0;
  virtual void SubscribeLoginStatusUpdate(const std::string& name,
                                          LoginListener listener) = 0;
  virtual void SubscribeStringConfigUpdate(const std::string& key,
                                           const std::string& name,
                                           StringListener listener) = 0;
};

// Installs the store the crash agent reads (not owned; it must stay alive
// while reports can happen). Null: every data string reads as empty.
void SetCrashAgentConfig(CrashAgentConfig* config);

// Loads and sets up the agent, subscribes to login and version changes.
// True when the agent runs. Called once during library start-up.
bool InitQuorvin();

// ---- Pieces of the above, public for their tests.

struct QuorvinIdentity {
  std::string app_id;
  std::string app_key;  // a build setting; never printed
  std::string bundle_id;
};
// The developer identity exactly when `has_devtools` is "true".
QuorvinIdentity ChooseQuorvinIdentity(const std::string& has_devtools);

// "<version>(<branch>)": `version`, else "dkey_app_full_version", else
// "1.0.0"; the branch "dkey_vorn_branch" or "local" with "/" and "\" as "_".
std::string MakeQuorvinVersion(const std::string& version);

// The one agent of the process, loaded on first use from the agent folder
// (GetAgentModuleDir of "dkey_app_full_version"); null when there is none.
// A failed load is tried again on the next call. Given `missing`, it says
// whether a null answer came from a missing library or export (true) or from
// the export's own null answer (false).
QuorvinAgent* GetQuorvinAgent(bool* missing = nullptr);

// The program's folder, then "/<version>" when `version` is digits in
// dot-separated groups ("2.1.0.7"); for any other version, the program's
// folder itself. Empty when the program's path cannot be read.
std::string GetAgentModuleDir(const std::string& version);
bool IsVersionFolderName(const std::string& version);
std::string GetCrashHandlerPath();
// $XDG_CACHE_HOME (or ~/.cache) + "/Halvenor/tavelin", created with mode
// 0700; empty when there is no such place.
std::string GetQuorvinDataDir();

// A log larger than 1 MiB is replaced by a copy of its last 1 MiB in
// "shortlogs"; otherwise, or when the copy fails, `path` itself.
std::string ShortenLogFile(const std::string& path);

// Writes "<text1>\n\n<text2>" to "panics/<ms since 1970>_panic.log" (mode
// 0600) and attaches it as "panic_info". Returns the file's path, or empty
// when nothing was written (both texts null, or no folder).
std::string WritePanicLog(const char* text1, const char* text2);

bool SetUserId(const char* user_id);
bool SetQuorvinVersion(const char* version);

// The folder taken as the program's: the executable's own unless the
// tests' peer (crash_agent_for_test.h) names another.
class CrashAgentProgramDir {
 private:
  friend class CrashAgentProgramDirTestPeer;
  // Empty: the executable's own again.
  static void Set(const std::string& dir);
};

}  // namespace tv

// The shell's panic report: the panic log, the current log files and the
// calling thread's frames go to the agent. False without agent or capture.
extern "C" __attribute__((visibility("default"))) bool
ReportPanic(const char* text1, const char* text2, bool report);
