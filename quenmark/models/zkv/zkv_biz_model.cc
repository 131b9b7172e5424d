#include "quenmark/models/zkv/zkv_biz_model.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using base::variant::IsValidMapWithFieldBooleanValue;
using base::variant::IsValidMapWithFieldDoubleValue;
using base::variant::IsValidMapWithFieldIntegerValue;
using base::variant::IsValidMapWithFieldPtrValue;
using base::variant::IsValidMapWithFieldStringValue;
using kevda::Variant;

// Stored values may be secrets and store paths name the user's home:
// argument texts never show them.
std::string Shown(const Variant* args) {
  return ArgsText(args, {"value", "default", "path"});
}

// The shell's own callers mark their calls; the shell refuses the mark in
// what a page sends, so an unmarked call may come from a page and reaches
// only the pages' stores (IsPageStorePath).
bool IsNativeCall(const Variant* args) {
  return IsValidMapWithFieldStringValue(args, kevda::kZkvNativeOwnerKey) &&
         args->GetString(kevda::kZkvNativeOwnerKey) == kevda::kZkvNativeOwner;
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

enum class ValueKind { kNone, kString, kInteger, kDouble, kBoolean };

bool HasValueOf(const Variant* args, ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return IsValidMapWithFieldStringValue(args, "value");
    case ValueKind::kInteger:
      return IsValidMapWithFieldIntegerValue(args, "value");
    case ValueKind::kDouble:
      return IsValidMapWithFieldDoubleValue(args, "value");
    case ValueKind::kBoolean:
      return IsValidMapWithFieldBooleanValue(args, "value");
    case ValueKind::kNone:
      break;
  }
  return true;
}

// The checks every method but 1 shares, in order: "key" (unless
// `needs_key` is false), the written value, "zkv", the service.
struct Target {
  std::string key;
  uint64_t handle = 0;
  kevda::ZkvBizService* service = nullptr;
};

bool ReadTarget(const Variant* args,
                bool needs_key,
                ValueKind value,
                Target* target) {
  if (needs_key) {
    if (!IsValidMapWithFieldStringValue(args, "key")) {
      KLOG(1) << "[ZKV] params error:" << Shown(args);
      return false;
    }
    target->key = args->GetString("key");
  }
  if (!HasValueOf(args, value)) {
    KLOG(1) << "[ZKV] params error:" << Shown(args);
    return false;
  }
  if (!IsValidMapWithFieldIntegerValue(args, "zkv") ||
      args->GetUint64("zkv") == 0) {
    KLOG(1) << "[ZKV] zkv is nullptr:" << Shown(args);
    return false;
  }
  target->handle = args->GetUint64("zkv");
  if (!IsNativeCall(args)) {
    kevda::ZkvBizService* service = kevda::QueryZkvBizService();
    if (service != nullptr && service->IsNativeStore(target->handle)) {
      KLOG(1) << "[ZKV] zkv is nullptr:" << Shown(args);
      return false;
    }
  }
  return true;
}

kevda::ZkvBizService* Service() {
  kevda::ZkvBizService* service = kevda::QueryZkvBizService();
  if (service == nullptr) {
    KLOG(1) << "[ZKV] zkv service not exists,maybe service not init:";
  }
  return service;
}

bool InvokeCallkCreateZKV(const Variant* args, Variant* result) {
  if (!IsValidMapWithFieldStringValue(args, "path")) {
    KLOG(1) << "[ZKV] params error:" << Shown(args);
    return false;
  }
  const std::string path = args->GetString("path");
  void* reserved = nullptr;
  if (IsValidMapWithFieldPtrValue(args, "reserved"))
    reserved = args->GetPtr("reserved");
  else {
    KLOG(6) << "[ZKV] no has reserved key:" << Shown(args);
  }
  if (path.empty()) {
    KLOG(1) << "[ZKV] path is empty:" << Shown(args);
    return false;
  }
  kevda::ZkvBizService* service = Service();
  if (service == nullptr)
    return false;
  const bool native = IsNativeCall(args);
  // A page's path is its own text: it stays out of the line.
  if (!native && !PageMayOpen(path)) {
    KLOG(1) << "[ZKV] create zkv failed, not a page store";
    return false;
  }
  const uint64_t handle = service->CreateZKV(path.c_str(), reserved);
  if (handle == 0) {
    KLOG(1) << "[ZKV] create zkv failed,please check file path,maybe "
               "occupied,path:"
            << (native ? path : std::string("(page)"));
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

bool InvokeCallkZKVSetString(const Variant* args) {
  Target t;
  if (!ReadTarget(args, true, ValueKind::kString, &t))
    return false;
  const std::string value = args->GetString("value");
  KLOG(6) << "[ZKV] set key:" << t.key << ",value:(" << value.size()
          << "),zkv:" << t.handle;
  if ((t.service = Service()) == nullptr)
    return false;
  t.service->ZKVSetString(t.handle, t.key.c_str(), value.c_str());
  return true;
}

bool InvokeCallkZKVGetString(const Variant* args, Variant* result) {
  if (!IsValidMapWithFieldStringValue(args, "key")) {
    KLOG(1) << "[ZKV] params error:" << Shown(args);
    return false;
  }
  std::string default_value;
  if (IsValidMapWithFieldStringValue(args, "default"))
    default_value = args->GetString("default");
  else {
    KLOG(4) << "params not found default key:" << Shown(args);
  }
  Target t;
  if (!ReadTarget(args, true, ValueKind::kNone, &t))
    return false;
  if ((t.service = Service()) == nullptr)
    return false;
  std::string value =
      t.service->ZKVGetString(t.handle, t.key.c_str(), default_value.c_str());
  KLOG(6) << "[ZKV] get key:" << t.key << ",value:(" << value.size()
          << "),zkv:" << t.handle;
  if (result != nullptr)
    result->Set("value", Variant(std::move(value)));
  return true;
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

bool ZkvBizModel::OnCall(int method, const Variant* args, Variant* result) {
  Target t;
  switch (method) {
    case 1:
      return InvokeCallkCreateZKV(args, result);
    case 2:
      return InvokeCallkZKVSetString(args);
    case 3:
      return InvokeCallkZKVGetString(args, result);
    case 4:
      if (!ReadTarget(args, true, ValueKind::kInteger, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      t.service->ZKVSetInt64(t.handle, t.key.c_str(),
                             static_cast<int64_t>(args->GetUint64("value")));
      return true;
    case 5:
      if (!ReadTarget(args, true, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      if (result != nullptr) {
        result->Set("value",
                    Variant(static_cast<uint64_t>(
                        t.service->ZKVGetInt64(t.handle, t.key.c_str(), 0))));
      }
      return true;
    case 6:
      if (!ReadTarget(args, true, ValueKind::kDouble, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      t.service->ZKVSetDouble(t.handle, t.key.c_str(),
                              args->GetDouble("value"));
      return true;
    case 7:
      if (!ReadTarget(args, true, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      if (result != nullptr) {
        result->Set("value", Variant(t.service->ZKVGetDouble(
                                 t.handle, t.key.c_str(), 0.0)));
      }
      return true;
    case 8:
      if (!ReadTarget(args, true, ValueKind::kBoolean, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      t.service->ZKVSetBool(t.handle, t.key.c_str(), args->GetBoolean("value"));
      return true;
    case 9:
      if (!ReadTarget(args, true, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      if (result != nullptr) {
        result->Set("value", Variant(t.service->ZKVGetBool(
                                 t.handle, t.key.c_str(), false)));
      }
      return true;
    case 10:
      if (!ReadTarget(args, true, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      if (result != nullptr)
        result->Set("value",
                    Variant(t.service->ZKVHas(t.handle, t.key.c_str())));
      return true;
    case 11:
      if (!ReadTarget(args, true, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      return t.service->ZKVRemove(t.handle, t.key.c_str());
    case 12:
      if (!ReadTarget(args, false, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      t.service->DestroyZKV(t.handle);
      return true;
    default:
      return false;
  }
}

}  // namespace tv
