/*
 * Turns numbered model calls into calls on kevda's ZKV service, for a key-value store that the
 * caller holds by handle. Method 1 opens a store by path and answers the handle under "value"; the
 * caller sends it back as "zkv" with later calls until method 12 destroys it. The model itself
 * keeps no list of handles. Arguments are checked before the service is looked up, and a call that
 * fails a check logs and returns false without touching the store.
 */
#include "quenmark/src/biz_models/zkv/zkv_biz_model.h"

#include <cstdint>
#include <string>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/services/biz/zkv/zkv_biz_service.h"
#include "quenmark/src/biz_models/biz_model_family.h"

namespace tv {

namespace {

using base::variant::IsValidMapWithFieldBooleanValue;
using base::variant::IsValidMapWithFieldDoubleValue;
using base::variant::IsValidMapWithFieldIntegerValue;
using base::variant::IsValidMapWithFieldPtrValue;
using base::variant::IsValidMapWithFieldStringValue;
using kevda::Variant;

// Stored values may be secrets: argument texts never show them.
std::string Shown(const Variant* args) {
  // A method that takes stored data under another key must add that key here, or its error lines
  // will print the data.
  return ArgsText(args, {"value", "default"});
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
  // kNone passes without looking at "value": the reads, the has, remove and destroy calls carry
  // none.
  return true;
}

// The checks every method but 1 shares, in order: "key" (unless
// `needs_key` is false), the written value, "zkv", the service.
struct Target {
  std::string key;
  uint64_t handle = 0;
  kevda::ZkvBizService* service = nullptr;
};

// Fills key and handle but leaves target->service null. Callers set it from Service() afterwards,
// so bad arguments are reported before a missing service is.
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
  // The type is tested before the number is read. 0 is refused because it is CreateZKV's failure
  // answer, so it names no open store.
  if (!IsValidMapWithFieldIntegerValue(args, "zkv") ||
      args->GetUint64("zkv") == 0) {
    KLOG(1) << "[ZKV] zkv is nullptr:" << Shown(args);
    return false;
  }
  target->handle = args->GetUint64("zkv");
  return true;
}

// Asked anew on every call and not cached, so a call made before the service exists fails while a
// later one can succeed.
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
  // Optional: without a "reserved" pointer the store is created with null, and the call goes on
  // after a log line.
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
  const uint64_t handle = service->CreateZKV(path.c_str(), reserved);
  if (handle == 0) {
    KLOG(1) << "[ZKV] create zkv failed,please check file path,maybe "
               "occupied,path:"
            << path;
    return false;
  }
  // Methods 2 to 12 expect this number back under "zkv", as an integer.
  if (result != nullptr)
    result->Set("value", Variant(handle));
  return true;
}

bool InvokeCallkZKVSetString(const Variant* args) {
  Target t;
  if (!ReadTarget(args, true, ValueKind::kString, &t))
    return false;
  const std::string value = args->GetString("value");
  // Logs only the length of the value, so "abc" shows as (3) and the text stays out of the log.
  KLOG(6) << "[ZKV] set key:" << t.key << ",value:(" << value.size()
          << "),zkv:" << t.handle;
  if ((t.service = Service()) == nullptr)
    return false;
  t.service->ZKVSetString(t.handle, t.key.c_str(), value.c_str());
  return true;
}

bool InvokeCallkZKVGetString(const Variant* args, Variant* result) {
  // Checked ahead of ReadTarget, which tests the key again, so that a call without a key ends
  // before the line about a missing default.
  if (!IsValidMapWithFieldStringValue(args, "key")) {
    KLOG(1) << "[ZKV] params error:" << Shown(args);
    return false;
  }
  // A missing "default" is no error; the empty string then stands in for it.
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

// The method numbers are what callers send, so they must not be renumbered. Setters and getters
// come in pairs: 2 and 3 string, 4 and 5 integer, 6 and 7 double, 8 and 9 boolean. Other numbers
// than 1 to 12 return false.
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
      // The order of the two operands matters: the service is looked up only after the arguments
      // pass.
      if (!ReadTarget(args, true, ValueKind::kInteger, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      // Integers cross the call as uint64 and are stored as int64. -1 arrives as
      // 18446744073709551615, is stored as -1, and method 5 turns it back into the same unsigned
      // number.
      t.service->ZKVSetInt64(t.handle, t.key.c_str(),
                             static_cast<int64_t>(args->GetUint64("value")));
      return true;
    case 5:
      if (!ReadTarget(args, true, ValueKind::kNone, &t) ||
          (t.service = Service()) == nullptr)
        return false;
      // Getters return true even when the caller passes no result. The fallback is fixed here,
      // unlike in method 3: a "default" among the arguments is not read.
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
      // Returns the service's own answer, so false can come from the removal as well as from a
      // failed check.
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
