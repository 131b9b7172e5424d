#include "quenmark/platform/desktop/platform_models.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json_convert.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/page_type_models.h"

namespace tv {

namespace {

using kevda::Variant;

// The arguments of a call: empty for no text; false for a text that is not
// JSON.
bool ConvertArgs(const char* args_json, Variant& args) {
  if (!args_json)
    return true;
  return base::json::JsonStrToVariant(std::string_view(args_json), args);
}

bool SafeName(const char* name) {
  if (name)
    return true;
  KLOG(1) << "invalid model type: nullptr";
  return false;
}

}  // namespace

kevda::BaseModel* GetModel(std::string_view name) {
  if (kevda::BaseModel* model = BizModelOf(name))
    return model;
  if (!BizModelProvider() && name == "kCommon")
    return nullptr;
  KLOG(1) << "invalid model type: " << name;
  return nullptr;
}

}  // namespace tv

using kevda::Variant;
using tv::ArcEntity;
using tv::GetModel;

extern "C" {

QUENMARK_EXPORT bool KEVDABizModelCall(const char* model_name,
                                       int method,
                                       const char* args_json,
                                       const char** result) {
  try {
    if (!tv::SafeName(model_name))
      return false;
    if (std::optional<bool> door =
            tv::PageTypeModelCall(model_name, method, args_json, result))
      return *door;
    Variant args;
    if (!tv::ConvertArgs(args_json, args))
      return false;
    std::optional<std::string> text = tv::CallOnMainLooper(
        FROM_HERE,
        [&]() -> std::optional<std::string> {
          kevda::BaseModel* model = GetModel(model_name);
          if (!model)
            return std::nullopt;
          Variant answer;
          if (!model->Call(method, &args, &answer))
            return std::nullopt;
          return result ? base::json::VariantToJsonStr(answer) : std::string();
        },
        std::optional<std::string>());
    if (!text)
      return false;
    if (result) {
      // Kept on the caller's thread: the text is the caller's to read until
      // its own looper moves on.
      auto buffer = std::make_unique<char[]>(text->size() + 1);
      std::memcpy(buffer.get(), text->c_str(), text->size() + 1);
      *result = buffer.get();
      tv::RetainUntilNextLoop(buffer);
    }
    return true;
  } catch (...) {
    KLOG(1) << "KEVDABizModelCall failed with an exception, method = "
            << method;
    return false;
  }
}

QUENMARK_EXPORT bool KEVDABizModelAsyncCall(const char* model_name,
                                            int method,
                                            const char* args_json,
                                            KEVDAJsonCallback callback,
                                            tv::ArcDescriptor* descriptor) {
  if (!descriptor)
    return false;
  try {
    if (model_name) {
      if (std::optional<bool> door = tv::PageTypeModelAsyncCall(
              model_name, method, args_json, callback, descriptor))
        return *door;
    }
    ArcEntity holder = tv::MakeArcEntity(descriptor);
    Variant args;
    if (!tv::ConvertArgs(args_json, args) || !tv::SafeName(model_name))
      return false;
    auto on_result = [callback, holder](Variant&& value) {
      if (!callback)
        return;
      std::string text = base::json::VariantToJsonStr(value);
      std::shared_ptr<std::string> kept = tv::RetainUntilNextLoop(text);
      callback(kept->c_str(), holder->ctx);
    };
    holder.reset();
    // Waits only for the model to accept: the answer comes later, on the
    // model's own thread.
    return tv::CallOnMainLooper(
        FROM_HERE,
        [&]() {
          kevda::BaseModel* model = GetModel(model_name);
          return model &&
                 model->AsyncCall(method, &args, std::move(on_result), nullptr);
        },
        false);
  } catch (...) {
    KLOG(1) << "KEVDABizModelAsyncCall failed with an exception, method = "
            << method;
    return false;
  }
}

QUENMARK_EXPORT bool KEVDABizModelSubscribe(const char* model_name,
                                            uint32_t event_id,
                                            uint64_t subscriber_token,
                                            KEVDAJsonCallback callback,
                                            tv::ArcDescriptor* descriptor) {
  if (!descriptor)
    return false;
  try {
    if (model_name) {
      if (std::optional<bool> door = tv::PageTypeModelSubscribe(
              model_name, event_id, subscriber_token, callback, descriptor))
        return *door;
    }
    ArcEntity holder = tv::MakeArcEntity(descriptor);
    if (!tv::SafeName(model_name))
      return false;
    auto on_event = [callback, holder](const Variant* value) {
      if (!callback)
        return;
      std::string text = value ? base::json::VariantToJsonStr(*value) : "";
      callback(text.c_str(), holder->ctx);
    };
    holder.reset();
    return tv::CallOnMainLooper(
        FROM_HERE,
        [&]() {
          kevda::BaseModel* model = GetModel(model_name);
          return model && model->Subscribe(event_id, subscriber_token,
                                           std::move(on_event));
        },
        false);
  } catch (...) {
    KLOG(1) << "KEVDABizModelSubscribe failed with an exception, event_id = "
            << event_id;
    return false;
  }
}

QUENMARK_EXPORT bool KEVDABizModelUnSubscribe(const char* model_name,
                                              uint32_t event_id,
                                              uint64_t subscriber_token) {
  try {
    if (!tv::SafeName(model_name))
      return false;
    if (std::optional<bool> door = tv::PageTypeModelUnSubscribe(
            model_name, event_id, subscriber_token))
      return *door;
    return tv::CallOnMainLooper(
        FROM_HERE,
        [&]() {
          kevda::BaseModel* model = GetModel(model_name);
          return model && model->Unsubscribe(event_id, subscriber_token);
        },
        false);
  } catch (...) {
    KLOG(1) << "KEVDABizModelUnSubscribe failed with an exception, event_id = "
            << event_id;
    return false;
  }
}

QUENMARK_EXPORT bool KEVDABizModelUnSubscribeAll(const char* model_name,
                                                 uint64_t subscriber_token) {
  try {
    if (!tv::SafeName(model_name))
      return false;
    if (std::optional<bool> door =
            tv::PageTypeModelUnSubscribeAll(model_name, subscriber_token))
      return *door;
    return tv::CallOnMainLooper(
        FROM_HERE,
        [&]() {
          kevda::BaseModel* model = GetModel(model_name);
          return model && model->UnsubscribeAll(subscriber_token);
        },
        false);
  } catch (...) {
    KLOG(1) << "KEVDABizModelUnSubscribeAll failed with an exception";
    return false;
  }
}

QUENMARK_EXPORT tv::ArcDescriptor* KEVDACreateArcDescriptor(
    void* ctx,
    void (*release)(void* ctx)) {
  try {
    auto* descriptor = new tv::ArcDescriptor();
    descriptor->ctx = ctx;
    descriptor->release = release;
    return descriptor;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
