#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_mask.h"
#include "lorvid_loader.h"

namespace kevda {

namespace {

std::mutex g_listener_mutex;
ILorvidSdkListener* g_callback_listener = nullptr;

}  // namespace

LorvidProcessState& LorvidProcessState::Get() {
  static LorvidProcessState* state = new LorvidProcessState();
  return *state;
}

LorvidLibrary& LorvidLibrary::Instance() {
  static LorvidLibrary* library = new LorvidLibrary();
  return *library;
}

void* LorvidLibrary::Load(const char* folder, int* code) {
  std::lock_guard lock(module_mutex_);
  if (module_) {
    *code = lorvid::kLoadDone;
    return module_;
  }
  if (!folder) {
    *code = lorvid::kLoadNoFolder;
    return nullptr;
  }
  void* handle = nullptr;
  *code = lorvid::LoadLibraryFromFolder(folder, &handle);
  module_ = handle;
  return handle;
}

void* LorvidLibrary::Export(const char* name) {
  std::lock_guard lock(module_mutex_);
  return lorvid::FindExport(module_, name);
}

bool LorvidLibrary::Ready() {
  if (!initialised_.load(std::memory_order_acquire))
    return false;
  std::lock_guard lock(module_mutex_);
  return module_ != nullptr;
}

int LorvidLibrary::Init(const std::string& app_key,
                        const std::map<std::string, std::string>& params,
                        bool enable_audit,
                        const char* folder) {
  std::lock_guard lock(init_mutex_);
  if (initialised_.load(std::memory_order_acquire))
    return lorvid::kLoadDone;
  int code = lorvid::kLoadDone;
  if (!Load(folder, &code))
    return code;
  auto init = reinterpret_cast<LorvidInitFunc>(Export("a2"));
  if (!init)
    return lorvid::kLoadNoInit;
  const std::string json =
      params.empty() ? std::string() : BuildParamsJson(params);
  if (init(app_key.c_str(), 0, "", json.c_str(), "", enable_audit ? 1 : 0,
           extra_.c_str()) != 0) {
    return lorvid::kLoadRefused;
  }
  {
    std::lock_guard record_lock(record_mutex_);
    app_key_ = app_key;
  }
  initialised_.store(true, std::memory_order_release);
  return lorvid::kLoadDone;
}

LORVID* LorvidLibrary::GetLorvidRecord() {
  std::lock_guard lock(record_mutex_);
  if (initialised_.load(std::memory_order_acquire) && record_.bytes[0] == 0) {
    if (auto fill = reinterpret_cast<LorvidRecordFunc>(Export("b"))) {
      LORVID buffer{};
      if (fill(app_key_.c_str(), &buffer, LORVID_RECORD_SIZE) == 0)
        std::memcpy(&record_, &buffer, sizeof(record_));
    }
  }
  return &record_;
}

void LorvidLibrary::RequestLorvid(LorvidResultFunc callback) {
  if (!initialised_.load(std::memory_order_acquire))
    return;
  LORVID* record = GetLorvidRecord();
  if (!callback)
    return;
  if (record->bytes[0] != 0) {
    callback(record);
    return;
  }
  if (auto request = reinterpret_cast<LorvidRequestFunc>(Export("c"))) {
    std::string key;
    {
      std::lock_guard lock(record_mutex_);
      key = app_key_;
    }
    request(key.c_str(), callback);
  }
}

std::string LorvidLibrary::GetVersion() {
  if (!Ready())
    return std::string();
  auto version = reinterpret_cast<LorvidVersionFunc>(Export("e"));
  const char* text = version ? version() : nullptr;
  return text ? std::string(text) : std::string();
}

std::string LorvidLibrary::GetToken() {
  if (!Ready())
    return std::string();
  auto token_of = reinterpret_cast<LorvidTokenFunc>(Export("d"));
  if (!token_of)
    return std::string();
  std::string key;
  {
    std::lock_guard lock(record_mutex_);
    key = app_key_;
  }
  int32_t length = 0;
  char* text = token_of(key.c_str(), &length);
  std::string token;
  if (text && length > 0)
    token.assign(text, strnlen(text, static_cast<size_t>(length)));
  // Whatever the library gave goes back to it, also an empty answer.
  if (text)
    FreeString(text);
  return token;
}

void LorvidLibrary::FreeString(void* pointer) {
  if (!pointer || !Ready())
    return;
  if (auto release = reinterpret_cast<LorvidFreeFunc>(Export("z")))
    release(pointer);
}

void LorvidLibrary::PrepareUSKey(const std::string& app_key,
                                 const std::string& app_version) {
  int code = 0;
  if (!Load("", &code))
    return;
  if (auto prepare = reinterpret_cast<LorvidPrepareFunc>(Export("m")))
    prepare(app_key.c_str(), app_version.c_str());
}

std::string LorvidLibrary::QueryUSKey(const std::string& business_id,
                                      const std::string& lorvid36,
                                      const std::string& bus_text) {
  int code = 0;
  if (!Load("", &code))
    return std::string();
  auto query = reinterpret_cast<LorvidUSKeyFunc>(Export("n"));
  if (!query)
    return std::string();
  int32_t length = 0;
  char* text =
      query(business_id.c_str(), lorvid36.c_str(), bus_text.c_str(), &length);
  std::string uskey;
  if (text && length > 0)
    uskey.assign(text, static_cast<size_t>(length));
  if (text)
    FreeString(text);
  return uskey;
}

std::string LorvidLibrary::BuildParamsJson(
    const std::map<std::string, std::string>& params) {
  std::string json = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first)
      json += ',';
    first = false;
    json += '"' + key + "\":\"";
    for (unsigned char ch : value) {
      switch (ch) {
        case '"':
          json += "\\\"";
          break;
        case '\\':
          json += "\\\\";
          break;
        case '\b':
          json += "\\b";
          break;
        case '\f':
          json += "\\f";
          break;
        case '\n':
          json += "\\n";
          break;
        case '\r':
          json += "\\r";
          break;
        case '\t':
          json += "\\t";
          break;
        default:
          if (ch >= 1 && ch <= 31) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", ch);
            json += escaped;
          } else {
            json += static_cast<char>(ch);
          }
      }
    }
    json += '"';
  }
  json += '}';
  return json;
}

std::string GetLorvidDllDir() {
  LorvidProcessState& state = LorvidProcessState::Get();
  std::lock_guard lock(state.dir_mutex);
  if (state.dll_dir.empty()) {
    state.dll_dir = lorvid::OwnLibraryFolder();
    if (!state.dll_dir.empty()) {
      KLOG(6) << "lorvid dll dir: " << state.dll_dir;
    }
  }
  return state.dll_dir;
}

LorvidSdkImpl::LorvidSdkImpl(ILorvidSdkListener* listener) {
  std::lock_guard lock(g_listener_mutex);
  g_callback_listener = listener;
}

LorvidSdkImpl::~LorvidSdkImpl() {
  KLOG(6) << "";
}

bool LorvidSdkImpl::Init(const std::string& app_key,
                         const std::string& app_version,
                         bool enable_audit) {
  const std::string folder = GetLorvidDllDir();
  LorvidLibrary& library = LorvidLibrary::Instance();
  const int code = library.Init(app_key, {}, enable_audit, folder.c_str());
  if (code != 0) {
    KLOG(3) << "init fail, ret : " << code;
    return false;
  }
  const std::string version = library.GetVersion();
  KLOG(6) << "Init success, version : "
          << (version.empty() ? "nullptr" : version.c_str())
          << ", enable_audit: " << (enable_audit ? "1" : "0");
  app_key_ = app_key;
  app_version_ = app_version;
  return true;
}

void LorvidSdkImpl::GetLorvidInfo() {
  LORVID* record = LorvidLibrary::Instance().GetLorvidRecord();
  if (record->bytes[0] != 0) {
    KLOG(6) << "sync lorvid l36 success.";
    ReceiveLorvidResult(record);
    return;
  }
  LorvidLibrary::Instance().RequestLorvid(&ReceiveLorvidResult);
}

std::string LorvidSdkImpl::GetUSKeyInfo(const std::string& lorvid36,
                                        const std::string& bus_text) {
  if (app_key_.empty()) {
    KLOG(1) << "app_key_ is empty";
    return std::string();
  }
  LorvidLibrary& library = LorvidLibrary::Instance();
  // "m" comes once, before any "n", also when the first queries arrive on
  // several threads at once: they wait here until it has returned.
  LorvidProcessState& state = LorvidProcessState::Get();
  if (!state.prepared.load(std::memory_order_acquire)) {
    std::lock_guard lock(state.prepare_mutex);
    if (!state.prepared.load(std::memory_order_relaxed)) {
      library.PrepareUSKey(app_key_, app_version_);
      state.prepared.store(true, std::memory_order_release);
    }
  }
  KLOG(6) << "l36 = " << MaskIdentifyingValue(lorvid36)
          << ", bus_info = " << MaskIdentifyingValue(bus_text);
  return library.QueryUSKey(kBusinessId, lorvid36, bus_text);
}

void ReceiveLorvidResult(LORVID* record) {
  std::string lorvid36;
  if (record && record->bytes[36] == 0) {
    lorvid36.assign(record->bytes, strnlen(record->bytes, 36));
  } else {
    KLOG(1) << "lorvid36 is invalid";
  }
  std::string token = LorvidLibrary::Instance().GetToken();
  KLOG(6) << "receive lorvid result: " << MaskIdentifyingValue(lorvid36);
  auto main = base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  main->PostTask(FROM_HERE, [response = LorvidResponse{std::move(lorvid36),
                                                       std::move(token)}] {
    std::lock_guard lock(g_listener_mutex);
    if (g_callback_listener) {
      g_callback_listener->OnLorvidResponse(response);
    } else {
      KLOG(3) << "callback_listener_ is nullptr";
    }
  });
}

namespace internal {
void ClearLorvidListener(ILorvidSdkListener* listener) {
  std::lock_guard lock(g_listener_mutex);
  if (g_callback_listener == listener)
    g_callback_listener = nullptr;
}
}  // namespace internal

}  // namespace kevda
