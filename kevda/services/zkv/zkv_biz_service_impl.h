// The implementation of the named key-value store service.
//
// Any thread: the handle table is guarded by its lock and each store guards
// itself, so a store may be read and written wherever its owner runs; it
// reports its opening through the analytics service, which serves any
// thread too. So it has no looper check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kevda/services/zkv/zkv_biz_service.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

class ZkvBizServiceImpl
    : public ZkvBizService,
      public std::enable_shared_from_this<ZkvBizServiceImpl> {
 public:
  ZkvBizServiceImpl();
  ~ZkvBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  uint64_t CreateZKV(const char* path, void* reserved) override;
  void ZKVSetString(uint64_t zkv, const char* key, const char* value) override;
  std::string ZKVGetString(uint64_t zkv,
                           const char* key,
                           const char* default_value) override;
  void ZKVSetInt64(uint64_t zkv, const char* key, int64_t value) override;
  int64_t ZKVGetInt64(uint64_t zkv,
                      const char* key,
                      int64_t default_value) override;
  void ZKVSetDouble(uint64_t zkv, const char* key, double value) override;
  double ZKVGetDouble(uint64_t zkv,
                      const char* key,
                      double default_value) override;
  void ZKVSetBool(uint64_t zkv, const char* key, bool value) override;
  bool ZKVGetBool(uint64_t zkv, const char* key, bool default_value) override;
  bool ZKVHas(uint64_t zkv, const char* key) override;
  bool ZKVRemove(uint64_t zkv, const char* key) override;
  void DestroyZKV(uint64_t zkv) override;
  bool IsNativeStore(uint64_t zkv) override;
  void InitZqvConfig() override;

  // The number of open stores.
  size_t OpenStoreCount();

 private:
  struct Entry {
    std::shared_ptr<base::zkv::ZKV> store;
    std::string path;  // as the caller gave it
    bool page_store = false;
  };

  // The store of a handle; null (logged) when the handle names none.
  std::shared_ptr<base::zkv::ZKV> FromZKV(uint64_t zkv);
  void SetCurrentLanguage(const std::string& tag);

  std::mutex lock_;
  std::map<uint64_t, Entry> zkv_map_;
  uint64_t last_handle_ = 0;
};

}  // namespace kevda
