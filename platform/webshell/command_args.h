// Typed command handlers: the arguments are read from the invocation's JSON
// object by name and converted before the handler runs. A missing argument
// or one of the wrong type rejects the invoke with an argument error and the
// handler is not called.
//
//   registry.Register("greet", SyncCommand<std::string, std::optional<int>>(
//       {"name", "times"},
//       [](const Invocation& inv, std::string name, std::optional<int> times) {
//         return InvokeResult::Ok("hello " + name);
//       }));
//
//   registry.Register("fetch_later", AsyncCommand<std::string>(
//       {"url"},
//       [](const Invocation& inv, std::string url, CommandResponder done) {
//         ... done.Resolve(value) later, from any thread ...
//       }));
//
// Argument types: bool; int32_t, int64_t, uint32_t, uint64_t (JSON integers
// within the type's range); double (any JSON number); std::string;
// base::json::JsonValue (any value); base::variant::Variant (any value);
// std::optional<T> (absent or null gives nullopt); std::vector<T> (a JSON
// array whose every element is a T).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "webshell/command.h"

namespace webshell {

template <typename T, typename = void>
struct ArgTraits;

namespace internal {

template <typename T>
bool DecodeInteger(const base::json::JsonValue& v, T* out) {
  if (!v.IsInteger())
    return false;
  if (v.GetType() == base::json::kJsonUnsigned) {
    uint64_t u = v.AsUInt64();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return false;
    *out = static_cast<T>(u);
    return true;
  }
  int64_t i = v.AsInteger();
  if constexpr (std::is_signed_v<T>) {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return false;
  } else {
    if (i < 0 || static_cast<uint64_t>(i) >
                     static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return false;
  }
  *out = static_cast<T>(i);
  return true;
}

}  // namespace internal

template <>
struct ArgTraits<bool> {
  static constexpr const char* kExpected = "a boolean";
  static bool Decode(const base::json::JsonValue& v, bool* out) {
    if (!v.IsBoolean())
      return false;
    *out = v.AsBoolean();
    return true;
  }
};

template <typename T>
struct ArgTraits<
    T,
    std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                     (sizeof(T) == 4 || sizeof(T) == 8)>> {
  static constexpr const char* kExpected =
      std::is_signed_v<T>
          ? (sizeof(T) == 4 ? "a 32-bit integer" : "a 64-bit integer")
          : (sizeof(T) == 4 ? "an unsigned 32-bit integer"
                            : "an unsigned 64-bit integer");
  static bool Decode(const base::json::JsonValue& v, T* out) {
    return internal::DecodeInteger(v, out);
  }
};

template <>
struct ArgTraits<double> {
  static constexpr const char* kExpected = "a number";
  static bool Decode(const base::json::JsonValue& v, double* out) {
    if (!v.IsInteger() && !v.IsReal())
      return false;
    *out = v.AsReal();
    return true;
  }
};

template <>
struct ArgTraits<std::string> {
  static constexpr const char* kExpected = "a string";
  static bool Decode(const base::json::JsonValue& v, std::string* out) {
    if (!v.IsString())
      return false;
    *out = v.AsString();
    return true;
  }
};

template <>
struct ArgTraits<base::json::JsonValue> {
  static constexpr const char* kExpected = "a JSON value";
  static bool Decode(const base::json::JsonValue& v,
                     base::json::JsonValue* out) {
    *out = v;
    return true;
  }
};

template <>
struct ArgTraits<base::variant::Variant> {
  static constexpr const char* kExpected = "a JSON value";
  static bool Decode(const base::json::JsonValue& v,
                     base::variant::Variant* out) {
    *out = base::json::JsonToVariant(v);
    return true;
  }
};

template <typename T>
struct ArgTraits<std::vector<T>> {
  static constexpr const char* kExpected = "an array";
  static bool Decode(const base::json::JsonValue& v, std::vector<T>* out) {
    if (!v.IsArray())
      return false;
    std::vector<T> items(v.Size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (!ArgTraits<T>::Decode(v[i], &items[i]))
        return false;
    }
    *out = std::move(items);
    return true;
  }
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads `args[name]` into `out`; on failure writes the page's error text.
template <typename T>
bool DecodeArg(const Invocation& inv,
               const char* name,
               T* out,
               std::string* error) {
  const base::json::JsonValue& args = inv.args;
  if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (!args.Contain(name) || args[name].IsNull()) {
      out->reset();
      return true;
    }
    Inner inner{};
    if (!ArgTraits<Inner>::Decode(args[name], &inner)) {
      *error = std::string("invalid argument `") + name + "` of command `" +
               inv.command + "`: expected " + ArgTraits<Inner>::kExpected;
      return false;
    }
    *out = std::move(inner);
    return true;
  } else {
    if (!args.Contain(name)) {
      *error = std::string("missing argument `") + name + "` of command `" +
               inv.command + "`";
      return false;
    }
    if (!ArgTraits<T>::Decode(args[name], out)) {
      *error = std::string("invalid argument `") + name + "` of command `" +
               inv.command + "`: expected " + ArgTraits<T>::kExpected;
      return false;
    }
    return true;
  }
}

template <typename Tuple, size_t N, size_t... I>
bool DecodeArgs([[maybe_unused]] const Invocation& inv,
                [[maybe_unused]] const std::array<const char*, N>& names,
                [[maybe_unused]] Tuple& values,
                [[maybe_unused]] std::string* error,
                std::index_sequence<I...>) {
  return (DecodeArg(inv, names[I], &std::get<I>(values), error) && ...);
}

}  // namespace internal

// `f(const Invocation&, Args...)` returns an InvokeResult; runs on the main
// thread when the invoke arrives.
template <typename... Args, typename F>
CommandHandler SyncCommand(std::array<const char*, sizeof...(Args)> names,
                           F f) {
  return [names, f = std::move(f)](const Invocation& inv,
                                   CommandResponder responder) {
    std::tuple<std::decay_t<Args>...> values;
    std::string error;
    if (!internal::DecodeArgs(inv, names, values, &error,
                              std::index_sequence_for<Args...>{})) {
      responder.Reject(std::move(error));
      return;
    }
    responder.Answer(std::apply(
        [&](auto&... v) -> InvokeResult { return f(inv, std::move(v)...); },
        values));
  };
}

// `f(const Invocation&, Args..., CommandResponder)` answers through the
// responder, at once or later from any thread.
template <typename... Args, typename F>
CommandHandler AsyncCommand(std::array<const char*, sizeof...(Args)> names,
                            F f) {
  return [names, f = std::move(f)](const Invocation& inv,
                                   CommandResponder responder) {
    std::tuple<std::decay_t<Args>...> values;
    std::string error;
    if (!internal::DecodeArgs(inv, names, values, &error,
                              std::index_sequence_for<Args...>{})) {
      responder.Reject(std::move(error));
      return;
    }
    std::apply(
        [&](auto&... v) { f(inv, std::move(v)..., std::move(responder)); },
        values);
  };
}

}  // namespace webshell
