/*
 * Loads a crash-reporting agent from a shared library in the program's folder or a version folder
 * below it, sets it up, and hands it the logs, user id and panic texts that go with a report.
 * InitQuorvin starts this and needs SetCrashAgentConfig to have run, since version, log folder and
 * listeners come from that config. ReportPanic later writes a panic file and asks the agent for a
 * report. The agent and its capture function are looked up on first need and kept in atomics;
 * without an agent, the calls that need one return false or do nothing.
 */
#include "quenmark/platform/desktop/crash_agent.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/log/log.h"
#include "kevda/framework/runtime/log_mask.h"
#include "quorvext/quorvin_agent.h"
#include "util/time/time_util.h"

// Build settings (desktop_process.cmake); empty unless the build gives them.
#ifndef TAVELIN_QUORVIN_RELEASE_APP_ID
#define TAVELIN_QUORVIN_RELEASE_APP_ID ""
#endif
#ifndef TAVELIN_QUORVIN_RELEASE_APP_KEY
#define TAVELIN_QUORVIN_RELEASE_APP_KEY ""
#endif
#ifndef TAVELIN_QUORVIN_DEV_APP_ID
#define TAVELIN_QUORVIN_DEV_APP_ID ""
#endif
#ifndef TAVELIN_QUORVIN_DEV_APP_KEY
#define TAVELIN_QUORVIN_DEV_APP_KEY ""
#endif
#ifndef TAVELIN_PRODUCT_DISPLAY_NAME
#define TAVELIN_PRODUCT_DISPLAY_NAME "Tavelin"
#endif

namespace tv {
namespace {

constexpr char kAgentLibrary[] = "libquorvext.so";
constexpr char kCrashHandler[] = "TavelinCrashHandler";
constexpr char kProductWord[] = "tavelin";
constexpr char kProcessName[] = "tavelin_main";
constexpr char kListenerName[] = "quorvin_callback";
// This code and the flags below are passed on by ReportPanic and end up in the exception record,
// which is built only when report is true.
constexpr uint32_t kPanicCode = 0xFFF00FFF;
constexpr uint32_t kNonContinuable = 1;
// Both the size above which a log is shortened and the length of the tail that is copied.
constexpr int64_t kShortLogBytes = 1048576;
constexpr size_t kCopyChunk = 8192;
constexpr uint32_t kInstanceKeyCapacity = 259;

// Not owned and not deleted here: the config must outlive each later call and listener. Stored
// with release and loaded with acquire, so a thread that sees the pointer also sees the finished
// object.
std::atomic<CrashAgentConfig*> g_config{nullptr};

// Held while the library is loaded, so that two threads cannot both create an agent. Once g_agent
// is set, callers return without the lock.
std::mutex g_agent_lock;
std::atomic<QuorvinAgent*> g_agent{nullptr};
std::mutex g_capture_lock;
std::atomic<QuorvinCaptureContextFn> g_capture{nullptr};

std::mutex g_program_dir_lock;
// Empty means not known yet. Filled by ProgramDir or by CrashAgentProgramDir::Set, both under the
// lock.
std::string g_program_dir;

// Gives an empty string when no config is set, so callers treat empty as unknown and bring their
// own fallback.
std::string DataString(const std::string& key) {
  CrashAgentConfig* config = g_config.load(std::memory_order_acquire);
  return config != nullptr ? config->GetDataString(key) : std::string();
}

std::string ExecutableDir() {
  char path[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0)
    return {};
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// The executable's folder, read once it is first needed (again after a
// read that failed).
std::string ProgramDir() {
  std::lock_guard<std::mutex> hold(g_program_dir_lock);
  if (g_program_dir.empty())
    g_program_dir = ExecutableDir();
  return g_program_dir;
}

std::string AgentLibraryPath() {
  // The version is read at the time of the call. With the program in /opt/app and version "2.3.1"
  // the result is /opt/app/2.3.1/libquorvext.so; with a version that is no folder name it is
  // /opt/app/libquorvext.so.
  std::string dir = GetAgentModuleDir(DataString("dkey_app_full_version"));
  // Never a bare name: the loader would search its own path list for it.
  return dir.empty() ? std::string() : dir + "/" + kAgentLibrary;
}

// Creates `dir` and missing parents, private to the user.
bool EnsurePrivateDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/')
    return false;
  // Starts at 1 to skip the root. For "/a/b" it makes "/a" at pos 2 and "/a/b" at pos 4, where pos
  // equals the size.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      // A part that exists already is accepted and keeps the mode it has; 0700 applies to newly
      // made folders only.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    }
  }
  struct stat st;
  // EEXIST is also what mkdir reports for a plain file, so the last part is checked to be a
  // folder.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Returns null when there is no agent. If missing is given, it becomes true when the library or
// its entry point was not found; null with missing false means that create() itself returned null.
QuorvinAgent* GetQuorvinAgent(bool* missing) {
  if (missing != nullptr)
    *missing = false;
  if (QuorvinAgent* agent = g_agent.load(std::memory_order_acquire))
    return agent;
  std::lock_guard<std::mutex> hold(g_agent_lock);
  // Checked again under the lock, since another thread may have created the agent while this one
  // waited.
  if (QuorvinAgent* agent = g_agent.load(std::memory_order_acquire))
    return agent;
  if (missing != nullptr)
    *missing = true;
  std::string path = AgentLibraryPath();
  if (path.empty())
    return nullptr;
  // Most machines have no agent. A failed load would leave the loader's
  // error record in this thread for the rest of the process, so an absent
  // file is found out without the loader.
  if (::access(path.c_str(), R_OK) != 0)
    return nullptr;
  // Never closed: the agent's handlers stay for the life of the process.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    return nullptr;
  auto create = reinterpret_cast<CreateQuorvinAgentFn>(
      ::dlsym(library, "CreateQuorvinAgent"));
  if (create == nullptr)
    return nullptr;
  if (missing != nullptr)
    *missing = false;
  QuorvinAgent* agent = create();
  // A failure is not remembered: the next call tries again.
  g_agent.store(agent, std::memory_order_release);
  return agent;
}

namespace {

// Finds nothing until GetQuorvinAgent has loaded the library, so callers get the agent first. That
// load is never closed, which keeps the returned function pointer valid.
QuorvinCaptureContextFn GetQuorvinCaptureContext() {
  if (QuorvinCaptureContextFn capture =
          g_capture.load(std::memory_order_acquire))
    return capture;
  std::lock_guard<std::mutex> hold(g_capture_lock);
  if (QuorvinCaptureContextFn capture =
          g_capture.load(std::memory_order_acquire))
    return capture;
  std::string path = AgentLibraryPath();
  if (path.empty())
    return nullptr;
  // Only a library that is loaded already; this never loads it.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (library == nullptr)
    return nullptr;
  auto capture = reinterpret_cast<QuorvinCaptureContextFn>(
      ::dlsym(library, "QuorvinCaptureContext"));
  ::dlclose(library);  // drops the reference NOLOAD took; the library stays
  // A null result is stored too, which simply makes the next call look again.
  g_capture.store(capture, std::memory_order_release);
  return capture;
}

std::string GetAgentInstanceKey(QuorvinAgent* agent) {
  if (agent == nullptr)
    return {};
  // One byte longer than the capacity passed on and filled with zeros, so even a key that uses the
  // full capacity ends in a zero.
  char buffer[kInstanceKeyCapacity + 1] = {};
  agent->GetInstanceKey(buffer, kInstanceKeyCapacity);
  return buffer;
}

// Registers the path under key for this process without opening the file. True means that
// AddReportFile returned 0; the key length passed leaves out the terminating zero.
bool SetReportFile(QuorvinAgent* agent,
                   const char* key,
                   const std::string& path) {
  if (agent == nullptr || key == nullptr)
    return false;
  std::cout << "SetReportFile: " << key << ", " << path << std::endl;
  std::string instance_key = GetAgentInstanceKey(agent);
  return agent->AddReportFile(
             instance_key.c_str(), static_cast<uint32_t>(::getpid()), key,
             static_cast<uint32_t>(std::char_traits<char>::length(key)),
             path.c_str(), static_cast<uint32_t>(path.size())) == 0;
}

// Formats the current time, so the name built from it fits the moment of the call and must not be
// kept for later.
std::string LogDateHour() {
  return base::log::FormatLogFileName(
      util::time::MakeTime(util::time::GetTimestamp()));
}

std::string LogDir() {
  CrashAgentConfig* config = g_config.load(std::memory_order_acquire);
  return config != nullptr ? config->GetLogDir() : std::string();
}

// Registers two files but returns the result for the second one alone; a failure of the first is
// not passed on.
bool AttachMainLogs(QuorvinAgent* agent) {
  if (agent == nullptr)
    return false;
  std::string dir = LogDir();
  if (dir.empty()) {
    std::cerr << "log path error" << std::endl;
    return false;
  }
  if (dir.back() != '/')
    dir += '/';
  SetReportFile(agent, "tavelin.log.mmap3",
                ShortenLogFile(dir + "tavelin.log.mmap3"));
  return SetReportFile(
      agent, "tavelin_",
      ShortenLogFile(dir + "tavelin_" + LogDateHour() + ".dwelp"));
}

bool AttachAvLogs(QuorvinAgent* agent) {
  if (agent == nullptr)
    return false;
  std::string dir = LogDir();
  if (dir.empty()) {
    std::cerr << "log path error" << std::endl;
    return false;
  }
  if (dir.back() != '/')
    dir += '/';
  return SetReportFile(
      agent, "vomrex_",
      ShortenLogFile(dir + "vomrex_" + LogDateHour() + ".dwelp"));
}

// Attaches the logs anew at each callback, because the log name with the time in it may have
// changed since the last one and a shortened copy holds only what the log had then.
bool OnQuorvinCallback(QuorvinAgent* agent) {
  AttachMainLogs(agent);
  return AttachAvLogs(agent);
}

// The process id is part of the key: process 4242 sets "procname_by_procid_4242".
bool SetQuorvinProcessName(QuorvinAgent* agent, const char* name) {
  std::string key = "procname_by_procid_" + std::to_string(::getpid());
  return agent->SetCustomValue(key.c_str(), name) == 0;
}

bool HandOverRuntimeHooks(QuorvinAgent* agent) {
  if (agent == nullptr)
    return false;
  // This run time has no pure-call or invalid-parameter handler setters of
  // its own: a pure virtual call ends in std::terminate.
  QuorvinRuntimeHookSetters setters = {nullptr, nullptr, &std::set_terminate};
  agent->AddRuntimeHooks(&setters);
  return true;
}

// Order of setup: InitializeAgent, then the custom value and options, then ActivateAgent. The
// result depends on the process name and the hooks, which come last, so false can also be returned
// with the agent already active.
bool SetupQuorvinAgent(const QuorvinIdentity& identity,
                       const std::string& version,
                       const std::string& handler,
                       bool pop_dialog) {
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent == nullptr)
    return false;
  // Also creates the folder. If that fails, nothing has been set on the agent yet.
  std::string data = GetQuorvinDataDir();
  if (data.empty())
    return false;
  agent->InitializeAgent(
      handler.c_str(), data.c_str(), data.c_str(), identity.app_id.c_str(),
      identity.app_key.c_str(), version.c_str(), identity.bundle_id.c_str(),
      kProductWord, TAVELIN_PRODUCT_DISPLAY_NAME, "", 5000, pop_dialog, true,
      true, false, false, nullptr, nullptr);
  agent->SetCustomValue("is_pop_dialog", pop_dialog ? "true" : "false");
  agent->ApplySizeOption(true, 10485760);
  agent->ApplySwitchOption(true);
  agent->ActivateAgent();
  bool named = SetQuorvinProcessName(agent, kProcessName);
  bool hooked = HandOverRuntimeHooks(agent);
  return named && hooked;
}

bool RegisterQuorvinCallback() {
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent == nullptr)
    return false;
  agent->SetReportCallback(&OnQuorvinCallback, nullptr);
  return true;
}

void SetQuorvinBuildInfo() {
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent == nullptr)
    return;
  // Fields without a value are left out of the report instead of being sent empty.
  std::string build_id = DataString("dkey_vorn_build_id");
  std::string job_id = DataString("dkey_vorn_job_id");
  std::string channel = DataString("dkey_channel_id");
  if (!build_id.empty())
    agent->SetBuildField("vorn_build_id", build_id.c_str());
  if (!job_id.empty())
    agent->SetBuildField("vorn_job_id", job_id.c_str());
  if (!channel.empty())
    agent->SetBuildField("channel_id", channel.c_str());
  std::cout << "Set build id: " << build_id << " , job id: " << job_id
            << std::endl;
}

// With report true the agent gets an exception record holding code and flags; with false it gets
// the captured context alone and both numbers go unused. False is returned if the agent or its
// capture function is not found.
bool ReportToQuorvin(uint32_t code, uint32_t flags, bool report) {
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent == nullptr)
    return false;
  // The logs are registered before the report is made, so that they are in place for it. Their
  // results do not stop the report.
  AttachMainLogs(agent);
  AttachAvLogs(agent);
  QuorvinCaptureContextFn capture = GetQuorvinCaptureContext();
  if (capture == nullptr)
    return false;
  QuorvinContext context = {};
  capture(&context);
  if (report) {
    QuorvinExceptionRecord record = {code, flags};
    // Points at locals of this block and function, so the pointers hold good only during the call
    // below.
    QuorvinExceptionPointers pointers = {&record, &context};
    agent->ReportException(&pointers);
  } else {
    agent->ReportContext(&context);
  }
  return true;
}

}  // namespace

void SetCrashAgentConfig(CrashAgentConfig* config) {
  g_config.store(config, std::memory_order_release);
}

// Only the exact text "true" picks the development identity; "True", "1" or an empty value gives
// the release one.
QuorvinIdentity ChooseQuorvinIdentity(const std::string& has_devtools) {
  if (has_devtools == "true") {
    return {TAVELIN_QUORVIN_DEV_APP_ID, TAVELIN_QUORVIN_DEV_APP_KEY,
            "com.halvenor.tavelin.app.windev"};
  }
  return {TAVELIN_QUORVIN_RELEASE_APP_ID, TAVELIN_QUORVIN_RELEASE_APP_KEY,
          "com.halvenor.tavelin.app.win"};
}

// Takes the version given, else the one in the config, else "1.0.0". Version "2.3.1" on branch
// "feature/login" gives "2.3.1(feature_login)"; with neither known the result is "1.0.0(local)".
std::string MakeQuorvinVersion(const std::string& version) {
  std::string text = version;
  if (text.empty())
    text = DataString("dkey_app_full_version");
  if (text.empty())
    text = "1.0.0";
  std::string branch = DataString("dkey_vorn_branch");
  if (branch.empty())
    branch = "local";
  for (char& c : branch) {
    if (c == '/' || c == '\\')
      c = '_';
  }
  return text + "(" + branch + ")";
}

bool IsVersionFolderName(const std::string& version) {
  // Digits in dot-separated groups: never "..", a separator or a name a page
  // could choose to point the loader elsewhere.
  if (version.empty() || version.front() == '.' || version.back() == '.')
    return false;
  for (size_t i = 0; i < version.size(); ++i) {
    const char c = version[i];
    if (c == '.') {
      // Index i - 1 cannot fall below 0, because a leading dot was refused above. "2.3.1" passes;
      // "2..1" is refused at i = 2.
      if (version[i - 1] == '.')
        return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A version that is no folder name falls back to the program's own folder. Whether the version
// folder exists is not checked here. Empty means that the program's folder is unknown.
std::string GetAgentModuleDir(const std::string& version) {
  std::string dir = ProgramDir();
  if (dir.empty())
    return {};
  return IsVersionFolderName(version) ? dir + "/" + version : dir;
}

std::string GetCrashHandlerPath() {
  std::string dir = GetAgentModuleDir(DataString("dkey_app_full_version"));
  return dir.empty() ? std::string() : dir + "/" + kCrashHandler;
}

// Returns the agent's cache folder and creates it if needed; empty on failure, which callers take
// as a reason to stop.
std::string GetQuorvinDataDir() {
  std::string base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative path is passed over, since it would depend on the current folder; HOME is tried
  // next under the same rule.
  if (cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME");
             home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
  }
  if (base.empty()) {
    std::cerr << "InitQuorvin: data path error" << std::endl;
    return {};
  }
  std::string dir = base + "/Halvenor/tavelin";
  if (!EnsurePrivateDir(dir)) {
    std::cerr << "InitQuorvin: data path error" << std::endl;
    return {};
  }
  return dir;
}

// Returns a path to attach: the original when the log is small enough or a step fails, otherwise a
// copy of its last 1048576 bytes. The caller therefore always has a path, even for a file that
// could not be opened.
std::string ShortenLogFile(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos)
    return path;
  std::string name = path.substr(slash + 1);
  int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    std::cerr << "Error opening source file: " << path << std::endl;
    return path;
  }
  struct stat st;
  // The size is read from the open descriptor, so it belongs to the very file that is copied. A
  // log of exactly 1048576 bytes is not shortened.
  if (::fstat(source, &st) != 0 || st.st_size <= kShortLogBytes) {
    ::close(source);
    return path;
  }
  std::string data = GetQuorvinDataDir();
  std::string folder = data.empty() ? std::string() : data + "/shortlogs";
  if (folder.empty() || !EnsurePrivateDir(folder)) {
    ::close(source);
    return path;
  }
  // The copy keeps the log's name, so a later copy of the same log replaces the earlier one.
  std::string copy = folder + "/" + name;
  int target =
      ::open(copy.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (target < 0) {
    std::cerr << "Error opening destination file: " << copy << std::endl;
    ::close(source);
    return path;
  }
  // A log of 3000000 bytes is read from offset 1951424, in up to 128 chunks of 8192. The cut goes
  // by bytes, so the copy may begin in the middle of a line.
  off_t offset = st.st_size - kShortLogBytes;
  int64_t left = kShortLogBytes;
  char buffer[kCopyChunk];
  bool ok = true;
  while (left > 0 && ok) {
    ssize_t n =
        ::pread(source, buffer, std::min<int64_t>(left, kCopyChunk), offset);
    if (n <= 0)
      break;  // the file shrank meanwhile: keep what was copied
    offset += n;
    left -= n;
    // write may take fewer bytes than asked; the loop goes on from done until the chunk is out or
    // a write fails.
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = ::write(target, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  ::close(source);
  ::close(target);
  if (!ok)
    return path;
  std::cout << "File copied successfully to " << copy << std::endl;
  return copy;
}

// Returns the path of the new file, or an empty string if both texts are null or the file could
// not be written in full. One null text is written as empty, so the blank line between the two
// stays.
std::string WritePanicLog(const char* text1, const char* text2) {
  if (text1 == nullptr && text2 == nullptr)
    return {};
  std::string data = GetQuorvinDataDir();
  if (data.empty())
    return {};
  std::string folder = data + "/panics";
  if (!EnsurePrivateDir(folder))
    return {};
  // Named by the time in milliseconds; two panics within the same millisecond append to one file.
  std::string file = folder + "/" +
                     std::to_string(util::time::GetTimestampMsec()) +
                     "_panic.log";
  std::string content = std::string(text1 != nullptr ? text1 : "") + "\n\n" +
                        std::string(text2 != nullptr ? text2 : "");
  // Panic texts may quote user data: the file is the user's alone.
  int fd = ::open(file.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return {};
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A partly written file is neither attached nor returned.
  if (done != content.size())
    return {};
  // Without an agent this does nothing, and the file is still written and returned.
  SetReportFile(GetQuorvinAgent(), "panic_info", file);
  return file;
}

bool SetUserId(const char* user_id) {
  std::cout << "SetUserId: "
            << kevda::MaskIdentifyingValue(user_id != nullptr ? user_id : "")
            << std::endl;
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent == nullptr || user_id == nullptr)
    return false;
  std::string instance_key = GetAgentInstanceKey(agent);
  if (instance_key.empty())
    return false;
  // The 10 is the length of "account_id" and must change together with that key.
  return agent->SetUserValue(instance_key.c_str(), "account_id", 10, user_id,
                             static_cast<uint32_t>(
                                 std::char_traits<char>::length(user_id))) == 0;
}

bool SetQuorvinVersion(const char* version) {
  std::cout << "SetQuorvinVersion: " << (version != nullptr ? version : "")
            << std::endl;
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent == nullptr || version == nullptr)
    return false;
  // Both fields are set even if the first one fails, and only then are the results combined.
  bool first = agent->SetVersionField("version", version) == 0;
  bool second = agent->SetVersionField("app_version", version) == 0;
  return first && second;
}

// The config's values are read before the agent is set up. The result tells whether setup and
// callback registration worked; standard exceptions are turned into false so that a failed start
// does not stop the program.
bool InitQuorvin() {
  try {
    std::string version = MakeQuorvinVersion("");
    std::string handler = GetCrashHandlerPath();
    QuorvinIdentity identity =
        ChooseQuorvinIdentity(DataString("dkey_has_devtools"));
    bool ok = SetupQuorvinAgent(identity, version, handler, true);
    if (ok)
      ok = RegisterQuorvinCallback();
    SetQuorvinBuildInfo();
    // The listeners are added even when setup failed, because a later call to GetQuorvinAgent may
    // still find the agent. They capture nothing and so stay valid after this function returns.
    if (CrashAgentConfig* config = g_config.load(std::memory_order_acquire)) {
      config->SubscribeLoginStatusUpdate(
          kListenerName, [](int status, std::string_view user_id) {
            if (status != 1 || user_id.empty())
              return;
            // A string_view need not end in a zero, so the id is copied into a string before it is
            // passed as a C string.
            SetUserId(std::string(user_id).c_str());
          });
      config->SubscribeStringConfigUpdate(
          "dkey_app_full_version", kListenerName, [](std::string_view value) {
            // Goes through MakeQuorvinVersion so that an update has the same form, branch
            // included, as the version given at the start.
            SetQuorvinVersion(MakeQuorvinVersion(std::string(value)).c_str());
          });
    }
    std::cout << "Quorvin initialize: " << (ok ? 1 : 0)
              << ", version: " << version << std::endl;
    return ok;
  } catch (const std::exception& e) {
    std::cerr << "InitQuorvin: " << e.what() << std::endl;
    return false;
  }
}

// Replaces the folder for later lookups; an agent already loaded stays as it is. Setting an empty
// string makes the next ProgramDir call read the executable's folder again.
void CrashAgentProgramDir::Set(const std::string& dir) {
  std::lock_guard<std::mutex> hold(g_program_dir_lock);
  g_program_dir = dir;
}

}  // namespace tv

// Catches every exception, because none may leave a function called through a C interface.
extern "C" bool ReportPanic(const char* text1, const char* text2, bool report) {
  try {
    // Written first, so that the panic file is already registered when the report is made. Its
    // result is not used: the report goes ahead without the file, and the return value speaks for
    // the report alone.
    tv::WritePanicLog(text1, text2);
    return tv::ReportToQuorvin(tv::kPanicCode, tv::kNonContinuable, report);
  } catch (...) {
    return false;
  }
}
