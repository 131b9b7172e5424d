#include "kevda/services/analytics/event_reporter/analytics_device_identity.h"

#include <cstring>

#include "lorvid_loader.h"

LorvidSdk& LorvidSdk::Instance() {
  static LorvidSdk* sdk = new LorvidSdk();
  return *sdk;
}

int LorvidSdk::Load(const char* folder) {
  std::lock_guard lock(module_mutex_);
  if (module_)
    return lorvid::kLoadDone;
  if (!folder)
    return lorvid::kLoadNoFolder;
  return lorvid::LoadLibraryFromFolder(folder, &module_);
}

int LorvidSdk::Start(const std::string& app_key, const char* folder) {
  std::lock_guard lock(start_mutex_);
  if (started_)
    return lorvid::kLoadDone;
  if (int code = Load(folder); code != lorvid::kLoadDone)
    return code;
  void* module = nullptr;
  {
    std::lock_guard module_lock(module_mutex_);
    module = module_;
  }
  auto start =
      reinterpret_cast<LorvidStartFunc>(lorvid::FindExport(module, "a1"));
  if (!start)
    return lorvid::kLoadNoInit;
  if (start(app_key.c_str(), 0, "", "", "", 1) != 0)
    return lorvid::kLoadRefused;
  std::lock_guard query_lock(query_mutex_);
  app_key_ = app_key;
  started_ = true;
  return lorvid::kLoadDone;
}

LORVID LorvidSdk::Identity() {
  std::lock_guard lock(query_mutex_);
  if (started_ && record_.bytes[0] == 0) {
    void* module = nullptr;
    {
      std::lock_guard module_lock(module_mutex_);
      module = module_;
    }
    if (auto fill = reinterpret_cast<LorvidRecordFunc>(
            lorvid::FindExport(module, "b"))) {
      LORVID buffer{};
      if (fill(app_key_.c_str(), &buffer, LORVID_RECORD_SIZE) == 0)
        std::memcpy(&record_, &buffer, sizeof(record_));
    }
  }
  // Callers get a copy: the record is filled under this lock on whichever
  // thread asks first, while others read it.
  return record_;
}

std::string LorvidSdk::IdentityText() {
  LORVID record = Identity();
  return std::string(record.bytes, strnlen(record.bytes, sizeof(record.bytes)));
}
