#include "quenmark/models/zkv/zkv_biz_model.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/zkv/zkv_biz_service.h"

namespace tv {

namespace {

using kevda::Variant;
using kevda::ZkvBizService;

// The shell's own callers mark their calls; the shell refuses the mark in
// what a page sends, so an unmarked call may come from a page and reaches
// only the pages' stores (IsPageStorePath).
bool IsNativeCall(const std::string& store_owner) {
  return store_owner == kevda::kZkvNativeOwner;
}

// Whether a page may open the store at `path`; checked before the store is
// created, so that a refused path leaves no file behind.
// The pages' own folder is made on their first store there.
bool PageMayOpen(const std::string& path) {
  // Control characters (a NUL cuts the path short) never name a page store.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f)
      return false;
  }
  const std::string root = kevda::Config::Instance()->GetRootDataDir();
  const std::string resolved = kevda::ResolveStorePathInside(root, path);
  if (!kevda::IsPageStorePath(root, resolved))
    return false;
  std::error_code ec;
  std::filesystem::create_directories(
      std::filesystem::path(resolved).parent_path(), ec);
  return true;
}

// A call that may come from a page never uses a store the shell or the
// library opened, whatever handle it guessed: it is refused as a handle
// that names no store.
bool PageMayUse(ZkvBizService& service,
                uint64_t handle,
                const std::string& store_owner) {
  if (IsNativeCall(store_owner) || !service.IsNativeStore(handle))
    return true;
  KLOG(1) << "[ZKV] zkv is nullptr:" << handle << " (not a page store)";
  return false;
}

}  // namespace

void ZkvBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "[COMMON] init";
}

void ZkvBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "[COMMON] unInit";
}

bool ZkvBizModel::OnCreateZkv(Service* service,
                              const CreateZkvArgs& args,
                              Variant* result) {
  void* reserved = nullptr;
  if (args.reserved.IsPtr())
    reserved = args.reserved.AsPtr();
  else {
    KLOG(6) << "[ZKV] no has reserved key";
  }
  if (args.path.empty()) {
    KLOG(1) << "[ZKV] path is empty:";
    return false;
  }
  const bool native = IsNativeCall(args.store_owner);
  // A page's path is its own text: it stays out of the line.
  if (!native && !PageMayOpen(args.path)) {
    KLOG(1) << "[ZKV] create zkv failed, not a page store";
    return false;
  }
  const uint64_t handle = service->CreateZKV(args.path.c_str(), reserved);
  if (handle == 0) {
    KLOG(1) << "[ZKV] create zkv failed,please check file path,maybe "
               "occupied,path:"
            << (native ? args.path : std::string("(page)"));
    return false;
  }
  // The path may have been opened earlier while it led elsewhere.
  if (!native && service->IsNativeStore(handle)) {
    KLOG(1) << "[ZKV] create zkv failed, not a page store";
    return false;
  }
  if (result != nullptr)
    result->Set("value", Variant(handle));
  return true;
}

// Logs the key and the value's length before it looks for the service, so
// that a write lost to a missing service shows what it was.
bool ZkvBizModel::OnSetString(Service* service,
                              const SetStringArgs& args,
                              Variant* /*result*/) {
  if (service != nullptr && !PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  KLOG(6) << "[ZKV] set key:" << args.key << ",value:(" << args.value.size()
          << "),zkv:" << args.zkv;
  if (service == nullptr) {
    // The table's text and level for a missing service, as the dispatch
    // logs it for every other method.
    KLOG(4) << "[ZKV] zkv service not exists,maybe service not init:";
    return false;
  }
  service->ZKVSetString(args.zkv, args.key.c_str(), args.value.c_str());
  return true;
}

bool ZkvBizModel::OnGetString(Service* service,
                              const GetStringArgs& args,
                              Variant* result) {
  if (!args.has_default_value) {
    KLOG(4) << "params not found default key:" << args.key;
  }
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  std::string value = service->ZKVGetString(args.zkv, args.key.c_str(),
                                            args.default_value.c_str());
  KLOG(6) << "[ZKV] get key:" << args.key << ",value:(" << value.size()
          << "),zkv:" << args.zkv;
  if (result != nullptr)
    result->Set("value", Variant(std::move(value)));
  return true;
}

// An int64 travels as its 64-bit pattern in an unsigned number, both ways.
bool ZkvBizModel::OnSetInt64(Service* service,
                             const SetInt64Args& args,
                             Variant* /*result*/) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  service->ZKVSetInt64(args.zkv, args.key.c_str(), args.value);
  return true;
}

bool ZkvBizModel::OnGetInt64(Service* service,
                             const GetInt64Args& args,
                             Variant* result) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  if (result != nullptr) {
    result->Set("value", Variant(static_cast<uint64_t>(service->ZKVGetInt64(
                             args.zkv, args.key.c_str(), 0))));
  }
  return true;
}

bool ZkvBizModel::OnSetDouble(Service* service,
                              const SetDoubleArgs& args,
                              Variant* /*result*/) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  service->ZKVSetDouble(args.zkv, args.key.c_str(), args.value);
  return true;
}

bool ZkvBizModel::OnGetDouble(Service* service,
                              const GetDoubleArgs& args,
                              Variant* result) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  if (result != nullptr) {
    result->Set("value", Variant(service->ZKVGetDouble(args.zkv,
                                                       args.key.c_str(), 0.0)));
  }
  return true;
}

bool ZkvBizModel::OnSetBool(Service* service,
                            const SetBoolArgs& args,
                            Variant* /*result*/) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  service->ZKVSetBool(args.zkv, args.key.c_str(), args.value);
  return true;
}

bool ZkvBizModel::OnGetBool(Service* service,
                            const GetBoolArgs& args,
                            Variant* result) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  if (result != nullptr) {
    result->Set("value", Variant(service->ZKVGetBool(args.zkv, args.key.c_str(),
                                                     false)));
  }
  return true;
}

bool ZkvBizModel::OnHas(Service* service,
                        const HasArgs& args,
                        Variant* result) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  if (result != nullptr)
    result->Set("value", Variant(service->ZKVHas(args.zkv, args.key.c_str())));
  return true;
}

bool ZkvBizModel::OnRemove(Service* service,
                           const RemoveArgs& args,
                           Variant* /*result*/) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  return service->ZKVRemove(args.zkv, args.key.c_str());
}

bool ZkvBizModel::OnDestroyZkv(Service* service,
                               const DestroyZkvArgs& args,
                               Variant* /*result*/) {
  if (!PageMayUse(*service, args.zkv, args.store_owner))
    return false;
  service->DestroyZKV(args.zkv);
  return true;
}

}  // namespace tv
