// The binding of the device-identity library for the device-identity
// service: LorvidLibrary, the one process-wide binding (load once, look each
// export up at the moment of use, the start flag, the app key and a copy of
// the identity record), and LorvidSdkImpl, the client of one app key that
// turns every identity answer into a LorvidResponse on the main looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lorvid/lorvid.h"

namespace kevda {

struct LorvidResponse {
  std::string lorvid36;
  std::string token;
};

class ILorvidSdkListener {
 public:
  virtual ~ILorvidSdkListener() = default;
  // On the main looper.
  virtual void OnLorvidResponse(const LorvidResponse& response) = 0;
};

class LorvidLibrary {
 public:
  static LorvidLibrary& Instance();

  // The library in `folder` (empty: kevda's own folder; null: code 7).
  // Returns the handle (null on failure) and the code in `*code`.
  void* Load(const char* folder, int* code);
  int Init(const std::string& app_key,
           const std::map<std::string, std::string>& params,
           bool enable_audit,
           const char* folder);
  // Never null; the first byte stays 0 until "b" delivered a record.
  LORVID* GetLorvidRecord();
  void RequestLorvid(LorvidResultFunc callback);
  std::string GetVersion();
  std::string GetToken();
  void FreeString(void* pointer);
  void PrepareUSKey(const std::string& app_key, const std::string& app_version);
  std::string QueryUSKey(const std::string& business_id,
                         const std::string& lorvid36,
                         const std::string& bus_text);
  static std::string BuildParamsJson(
      const std::map<std::string, std::string>& params);

 private:
  friend class LorvidLibraryTestPeer;
  LorvidLibrary() = default;
  void* Export(const char* name);
  bool Ready();

  std::atomic<bool> initialised_{false};
  std::mutex init_mutex_;
  std::mutex record_mutex_;
  std::mutex module_mutex_;
  void* module_ = nullptr;
  LORVID record_{};
  std::string app_key_;
  const std::string extra_;
};

class LorvidSdkImpl {
 public:
  // The business id of every USKey query.
  static constexpr char kBusinessId[] = "9946023";

  explicit LorvidSdkImpl(ILorvidSdkListener* listener);
  ~LorvidSdkImpl();

  bool Init(const std::string& app_key,
            const std::string& app_version,
            bool enable_audit);
  void GetLorvidInfo();
  // Any thread. Empty without an app key or an answer.
  std::string GetUSKeyInfo(const std::string& lorvid36,
                           const std::string& bus_text);

 private:
  std::string app_key_;
  std::string app_version_;
};

// What the identity queries of the process share: the USKey preparation,
// made once, and the folder liblorvid.so is taken from, read once. Any
// thread, under the mutexes.
struct LorvidProcessState {
  std::mutex prepare_mutex;
  std::atomic<bool> prepared{false};
  std::mutex dir_mutex;
  std::string dll_dir;

  static LorvidProcessState& Get();
};

// kevda's own folder (where liblorvid.so is taken from).
std::string GetLorvidDllDir();

// Hands an identity record over to the main looper; any thread.
void ReceiveLorvidResult(LORVID* record);

namespace internal {
// Clears the listener if it is `listener`.
void ClearLorvidListener(ILorvidSdkListener* listener);
}  // namespace internal

}  // namespace kevda
