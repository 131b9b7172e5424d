// Tests only: an asynchronous model call made on kevda's main looper, as the
// exports make it, whose answer the test's thread reads later: the reply's
// JSON, "released" when the callback went away uncalled, or nothing yet.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv::test {

// `value` with the members of every map in key order, so that an expected
// text need not follow the order in which a model filled its reply.
inline kevda::Variant SortedKeys(const kevda::Variant& value) {
  if (value.IsArray()) {
    kevda::Variant out(base::variant::kVariantTypeArray);
    for (const kevda::Variant& item : value.AsArray())
      out.Add(SortedKeys(item));
    return out;
  }
  if (!value.IsMap())
    return value;
  std::vector<std::string> keys;
  for (const auto& entry : value.AsMap())
    keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  kevda::Variant out(base::variant::kVariantTypeMap);
  for (const std::string& key : keys)
    out.Set(key, SortedKeys(value.Get(key)));
  return out;
}

inline std::string SortedJson(const kevda::Variant& value) {
  return base::json::VariantToJsonStr(SortedKeys(value));
}

class AsyncAnswer {
 public:
  // The answer once there is one (waiting up to `ms`), else "no answer".
  std::string Get(int ms = 10000) {
    base::threading::test::WaitUntil(
        [this] {
          std::lock_guard lock(mutex_);
          return text_.has_value();
        },
        ms);
    return Peek();
  }
  std::string Peek() {
    std::lock_guard lock(mutex_);
    return text_.value_or("no answer");
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void Set(std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    text_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  int count_ = 0;
};

struct AsyncCallResult {
  bool accepted = false;
  std::shared_ptr<AsyncAnswer> answer;
};

// `json` empty for no arguments; `with_callback` false calls with none.
inline AsyncCallResult CallAsync(kevda::BaseModel& model,
                                 int method,
                                 const std::string& json,
                                 bool with_callback = true) {
  AsyncCallResult out;
  out.answer = std::make_shared<AsyncAnswer>();
  struct Guard {
    std::shared_ptr<AsyncAnswer> answer;
    bool called = false;
    ~Guard() {
      if (!called)
        answer->Set("released");
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->answer = out.answer;
  kevda::Variant args =
      json.empty() ? kevda::Variant() : base::json::JsonStrToVariant(json);
  kevda::BaseModel::ResultCallback callback;
  if (with_callback) {
    callback = [guard](kevda::Variant&& reply) {
      guard->called = true;
      guard->answer->Set(SortedJson(reply));
    };
  }
  guard.reset();
  out.accepted = CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model.AsyncCall(method, json.empty() ? nullptr : &args,
                               std::move(callback), nullptr);
      },
      false);
  return out;
}

}  // namespace tv::test
