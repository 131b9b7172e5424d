// How the project models read a call's argument map, one rule for every
// key: a key the method cannot do without must be there; a key that may be
// left out takes its default; a key that is there must hold its kind (a
// string, a bool, an array, an integer that fits the width the method reads
// it in). The first key that breaks the rule is kept, so that the caller can
// refuse the call with its own invalid-arguments answer and log why, rather
// than act on a value the page never sent (an empty name stored as the
// project's, a scene chosen from a mistyped flag).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"

namespace tv {

class ProjectArgs {
 public:
  using Variant = kevda::Variant;

  explicit ProjectArgs(const Variant* args)
      : map_(args && args->IsMap() ? args : nullptr) {}

  bool ok() const { return problem_.empty(); }
  // Why the arguments were refused: the first key that broke the rule.
  const std::string& problem() const { return problem_; }

  // A null value counts as left out.
  bool Has(std::string_view key) const {
    return map_ && map_->Has(key) && !map_->Get(key).IsNull();
  }

  std::string String(std::string_view key) { return Text(key, nullptr); }
  std::string String(std::string_view key, const std::string& fallback) {
    return Text(key, &fallback);
  }

  bool Bool(std::string_view key, bool fallback) {
    const Variant* value = Find(key, true);
    if (!value)
      return fallback;
    if (!value->IsBoolean())
      return Fail(key, "is not a bool"), fallback;
    return value->AsBoolean();
  }

  int32_t Int32(std::string_view key) { return Number<int32_t>(key, nullptr); }
  int32_t Int32(std::string_view key, int32_t fallback) {
    return Number<int32_t>(key, &fallback);
  }
  uint32_t Uint32(std::string_view key) {
    return Number<uint32_t>(key, nullptr);
  }
  uint32_t Uint32(std::string_view key, uint32_t fallback) {
    return Number<uint32_t>(key, &fallback);
  }
  int64_t Int64(std::string_view key, int64_t fallback) {
    return Number<int64_t>(key, &fallback);
  }
  uint64_t Uint64(std::string_view key, uint64_t fallback) {
    return Number<uint64_t>(key, &fallback);
  }

  // The string elements of an array, in order; elements of other kinds are
  // skipped (pages mix in placeholders). `required` false: a missing key is
  // an empty list.
  std::vector<std::string> Strings(std::string_view key, bool required) {
    std::vector<std::string> out;
    const Variant* value = Find(key, !required);
    if (!value)
      return out;
    if (!value->IsArray())
      return Fail(key, "is not an array"), out;
    for (const Variant& item : value->AsArray()) {
      if (item.IsString())
        out.push_back(item.AsStr());
    }
    return out;
  }

 private:
  // The value under `key`, or null when it is absent; an absent key that is
  // not `optional` is a problem.
  const Variant* Find(std::string_view key, bool optional) {
    if (Has(key))
      return &map_->Get(key);
    if (!optional)
      Fail(key, "is missing");
    return nullptr;
  }

  void Fail(std::string_view key, const char* what) {
    if (problem_.empty())
      problem_ = "\"" + std::string(key) + "\" " + what;
  }

  std::string Text(std::string_view key, const std::string* fallback) {
    const Variant* value = Find(key, fallback != nullptr);
    if (!value)
      return fallback ? *fallback : std::string();
    if (!value->IsString()) {
      Fail(key, "is not a string");
      return fallback ? *fallback : std::string();
    }
    return value->AsStr();
  }

  template <typename T>
  T Number(std::string_view key, const T* fallback) {
    const T otherwise = fallback ? *fallback : T{};
    const Variant* value = Find(key, fallback != nullptr);
    if (!value)
      return otherwise;
    if (!value->IsInteger())
      return Fail(key, "is not an integer"), otherwise;
    // The stored width says how to read the bits: an unsigned 64-bit value
    // above the signed range is not a negative number.
    const bool unsigned_wide =
        value->GetType() == base::variant::kVariantTypeUint64;
    const uint64_t as_unsigned = value->AsUint64();
    const int64_t as_signed = value->AsInteger();
    bool fits;
    if (unsigned_wide) {
      fits =
          as_unsigned <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    } else if constexpr (std::is_signed_v<T>) {
      fits = as_signed >= std::numeric_limits<T>::min() &&
             as_signed <= std::numeric_limits<T>::max();
    } else {
      fits = as_signed >= 0 &&
             static_cast<uint64_t>(as_signed) <=
                 static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (!fits)
      return Fail(key, "is out of range"), otherwise;
    return unsigned_wide ? static_cast<T>(as_unsigned)
                         : static_cast<T>(as_signed);
  }

  const Variant* map_;
  std::string problem_;
};

}  // namespace tv
