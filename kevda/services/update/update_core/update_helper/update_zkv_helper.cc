#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"

#include <mutex>
#include <utility>

#include "base/singleton.h"
#include "base/zkv/zkv.h"
#include "kevda/services/update/update_log.h"
#include "kevda/util/scope_singleton_cell.h"

namespace UPDATE_CORE {

namespace {

using base::variant::Variant;

class UpdateZkvHelperImpl : public UpdateZkvHelper {
 public:
  void SetString(std::string_view key, std::string_view value) override {
    if (store_)
      store_->SetString(key, value, 3);
  }
  void SetInt64(std::string_view key, int64_t value) override {
    if (store_)
      store_->SetInt64(key, value);
  }
  void SetDouble(std::string_view key, double value) override {
    if (store_)
      store_->SetDouble(key, value);
  }
  void SetBool(std::string_view key, bool value) override {
    if (store_)
      store_->SetBool(key, value);
  }
  std::string GetString(std::string_view key,
                        std::string_view default_value) override {
    return store_ ? store_->GetString(key, default_value)
                  : std::string(default_value);
  }
  int64_t GetInt64(std::string_view key, int64_t default_value) override {
    return store_ ? store_->GetInt64(key, default_value) : default_value;
  }
  double GetDouble(std::string_view key, double default_value) override {
    return store_ ? store_->GetDouble(key, default_value) : default_value;
  }
  bool GetBool(std::string_view key, bool default_value) override {
    return store_ ? store_->GetBool(key, default_value) : default_value;
  }
  int32_t GetValueType(std::string_view key) override {
    return store_ ? store_->GetValueType(key) : -1;
  }
  bool Has(std::string_view key) override { return store_ && store_->Has(key); }
  bool Remove(std::string_view key) override {
    return store_ && store_->Remove(key);
  }
  bool Init(const std::string& path) override {
    store_ = base::zkv::ZKV::Create(
        path, base::zkv::ZKVVersionConfig::
                  KeepOldVersionAndUseLatestVersionForNewFile());
    return store_ != nullptr;
  }

  bool opened() const { return store_ != nullptr; }

 private:
  std::unique_ptr<base::zkv::ZKV> store_;
};

base::ScopeSingletonContext g_cell;

void ReleaseHelper(void* cell) {
  delete kevda::TakeScopeSingleton<UpdateZkvHelperImpl>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

UpdateZkvHelperImpl* Instance() {
  // Made again after the singleton scope ended, so that a later init finds
  // an entry instead of the freed one.
  return kevda::ScopeSingletonOf<UpdateZkvHelperImpl>(
      g_cell, &ReleaseHelper, [] { return new UpdateZkvHelperImpl(); });
}

bool ExpectKind(bool matches, const char* expected, const Variant& def) {
  if (!matches) {
    UDC_LOG(1) << expected << def.ToString();
  }
  return matches;
}

}  // namespace

UpdateZkvHelper* UpdateZkvHelper::GetInstance() {
  return Instance();
}

bool UpdateZkvHelper::GetZKVValue(const Variant& query, Variant* out) {
  if (!out)
    return false;
  std::string key;
  if (query.IsMap()) {
    key = query.GetString("key");
    *out = query.Get("def_value");
  } else if (query.IsString()) {
    key = query.AsStr();
  } else {
    UDC_LOG(1) << "illegal param type";
    return false;
  }
  const Variant def = *out;
  if (def.IsNull()) {
    UDC_LOG(4) << "null def value: key = " << key;
  }
  UpdateZkvHelperImpl* helper = Instance();
  if (!helper || !helper->opened()) {
    UDC_LOG(1) << "UpdateZkvHelper not init.";
    return false;
  }
  switch (helper->GetValueType(key)) {
    case -1:
      return true;
    case 0:
      if (!ExpectKind(def.IsBoolean(), "expected type boolean, got: ", def))
        return false;
      *out = Variant(helper->GetBool(key, def.AsBoolean()));
      return true;
    case 1:
    case 2:
    case 5:
    case 6:
      if (!ExpectKind(def.IsInteger(), "expected type int, got: ", def))
        return false;
      *out =
          Variant(static_cast<int64_t>(helper->GetInt64(key, def.AsInteger())));
      return true;
    case 4:
      if (!ExpectKind(def.IsDouble(), "expected type double, got: ", def))
        return false;
      *out = Variant(helper->GetDouble(key, def.AsDouble()));
      return true;
    case 7:
      if (!ExpectKind(def.IsString(), "expected type string, got: ", def))
        return false;
      *out = Variant(helper->GetString(key, def.AsStr()));
      return true;
    default:
      UDC_LOG(1) << "unknown type!";
      return false;
  }
}

bool UpdateZkvHelper::UpdateZKVValue(const Variant& values) {
  UpdateZkvHelperImpl* helper = Instance();
  for (const auto& [key, value] : values.AsMap()) {
    if (!helper || !helper->opened()) {
      UDC_LOG(1) << "UpdateZkvHelper not init.";
      return false;
    }
    if (value.IsBoolean()) {
      helper->SetBool(key, value.AsBoolean());
    } else if (value.IsString()) {
      helper->SetString(key, value.AsStr());
    } else if (value.IsInteger()) {
      helper->SetInt64(key, value.AsInteger());
    } else if (value.IsDouble()) {
      helper->SetDouble(key, value.AsDouble());
    } else {
      UDC_LOG(1) << "unsupported type: key = " << key
                 << ", value = " << value.ToString();
      return false;
    }
  }
  return true;
}

std::string ReadZkvString(std::string_view key,
                          const std::string& default_value) {
  Variant query(base::variant::kVariantTypeMap);
  query.Set("key", Variant(key));
  query.Set("def_value", Variant(default_value));
  Variant out;
  return UpdateZkvHelper::GetZKVValue(query, &out) ? out.AsStr()
                                                   : default_value;
}

int64_t ReadZkvInt64(std::string_view key, int64_t default_value) {
  Variant query(base::variant::kVariantTypeMap);
  query.Set("key", Variant(key));
  query.Set("def_value", Variant(default_value));
  Variant out;
  return UpdateZkvHelper::GetZKVValue(query, &out) ? out.AsInteger()
                                                   : default_value;
}

bool ReadZkvBool(std::string_view key, bool default_value) {
  Variant query(base::variant::kVariantTypeMap);
  query.Set("key", Variant(key));
  query.Set("def_value", Variant(default_value));
  Variant out;
  return UpdateZkvHelper::GetZKVValue(query, &out) ? out.AsBoolean()
                                                   : default_value;
}

bool WriteZkvValue(std::string_view key, Variant value) {
  Variant values(base::variant::kVariantTypeMap);
  values.Set(key, std::move(value));
  return UpdateZkvHelper::UpdateZKVValue(values);
}

}  // namespace UPDATE_CORE
