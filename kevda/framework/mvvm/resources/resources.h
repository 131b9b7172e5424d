// Localized strings for view models.
//
// A Resources object answers a string id with an observable text that always
// holds the string for its configuration, and follows the configuration
// state of the view it is bound to (SetConfiguration): when the view's locale
// list changes, every text made by GetString is looked up again and its
// observers are told if it differs. FormatString adds printf-style
// formatting with arguments whose types the id itself declares.
//
// Resources, their states and the assets they read are used on the thread
// that drives the view models; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kevda/framework/mvvm/locale/locale.h"
#include "kevda/framework/mvvm/resources/assets.h"
#include "kevda/framework/mvvm/state.h"

namespace kevda {

// One resource id: package << 24 | type << 16 | entry, e.g. 0x7F010007.
struct StringResId {
  constexpr StringResId() = default;
  // Ids are written as integer literals; an unsigned one keeps its bits.
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  constexpr StringResId(I value)  // NOLINT(google-explicit-constructor)
      : id(static_cast<int32_t>(value)) {}

  int32_t id = 0;
};

// A string id typed with the arguments its format takes, so that
// FormatString accepts exactly those.
template <typename... Args>
struct FormattedStringResId {
  constexpr FormattedStringResId() = default;
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  constexpr FormattedStringResId(
      I value)  // NOLINT(google-explicit-constructor)
      : id(static_cast<int32_t>(value)) {}

  constexpr operator StringResId() const { return StringResId(id); }

  int32_t id = 0;
};

// One argument of a formatted string, as the formatter checks it against
// the conversion that uses it.
struct FormatArg {
  enum class Kind { kSigned, kUnsigned, kFloating, kText };

  Kind kind = Kind::kSigned;
  size_t size = 0;  // bytes of the integer or floating type it came from
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  long double floating_value = 0;
  std::string text;

  template <typename T>
  static FormatArg Of(const T& value) {
    using U = std::decay_t<T>;
    FormatArg arg;
    if constexpr (std::is_same_v<U, std::string> ||
                  std::is_same_v<U, std::string_view>) {
      arg.kind = Kind::kText;
      arg.text = std::string(value);
    } else if constexpr (std::is_same_v<U, const char*> ||
                         std::is_same_v<U, char*>) {
      arg.kind = Kind::kText;
      arg.text = value ? value : "";
    } else if constexpr (std::is_same_v<U, bool>) {
      arg.kind = Kind::kSigned;
      arg.size = sizeof(int);
      arg.signed_value = value ? 1 : 0;
    } else if constexpr (std::is_enum_v<U>) {
      return Of(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      arg.kind = Kind::kSigned;
      arg.size = sizeof(U);
      arg.signed_value = value;
    } else if constexpr (std::is_integral_v<U>) {
      arg.kind = Kind::kUnsigned;
      arg.size = sizeof(U);
      arg.unsigned_value = value;
    } else if constexpr (std::is_floating_point_v<U>) {
      arg.kind = Kind::kFloating;
      arg.size = sizeof(U);
      arg.floating_value = value;
    } else {
      static_assert(sizeof(U) == 0,
                    "a formatted string takes integers, floating-point "
                    "numbers and texts only");
    }
    return arg;
  }
};

// `format` (printf-style, with positional conversions such as %1$d allowed)
// formatted with `args`. Every conversion is checked against the argument it
// takes, with this platform's type sizes (long is 64 bits): a conversion
// that does not fit its argument, an argument number out of range, mixed
// numbered and unnumbered conversions, %n, and widths or precisions taken
// from arguments are refused. False on refusal or formatter error, with
// `out` left empty.
bool FormatResourceText(std::string_view format,
                        const std::vector<FormatArg>& args,
                        std::string* out);

class Resources {
 public:
  Resources() = default;
  Resources(const Resources&) {}
  Resources& operator=(const Resources&) { return *this; }

  // New resources over `assets` (not owned; they outlive the resources).
  // Null assets are logged and give resources whose strings are all empty.
  static std::shared_ptr<Resources> CreateResources(const Assets* assets);
  // Resources over no assets, without a log line: every string is empty.
  static std::shared_ptr<Resources> Empty();

  // The name of the resources file in the application's resource directory.
  static const char* const kResourcesFbFile;     // "resources.fb"
  static const char* const kResourcesZipFSFile;  // "resources.wres"

  // The text of `id` for the current configuration, following it.
  virtual State<std::string> GetString(StringResId id) const = 0;
  // The value of `id` for the current configuration; false without assets
  // or when the assets have none.
  virtual bool GetValue(StringResId id, ResourceValue* out) const = 0;
  // Follows `source` from now on (a second call moves the binding). Only a
  // change of the locale list makes the strings be looked up again.
  virtual void SetConfiguration(State<Configuration> source) = 0;
  virtual const Configuration& configuration() const = 0;
  // New resources over the same assets; with `follow`, bound to the same
  // source as these (when they have one).
  virtual std::shared_ptr<Resources> Clone(bool follow) const = 0;
  virtual ~Resources() = default;

  // The text of `id` formatted with `args`, again whenever the text changes.
  // The arguments are converted to the types the id declares; a text whose
  // conversions do not fit them formats to the empty text (and is logged).
  template <typename... Args>
  State<std::string> FormatString(FormattedStringResId<Args...> id,
                                  std::type_identity_t<Args>... args) const {
    std::vector<FormatArg> packed{FormatArg::Of<Args>(args)...};
    const int32_t raw_id = id.id;
    return MakeTransformedState(
        GetString(StringResId(raw_id)),
        [raw_id, packed = std::move(packed)](const std::string& text) {
          return FormatOrEmpty(raw_id, text, packed);
        });
  }

 private:
  static std::string FormatOrEmpty(int32_t id,
                                   const std::string& format,
                                   const std::vector<FormatArg>& args);
};

// What a view model asks for its resources. The application layer
// implements it over the assets it opened.
class ResourcesProvider {
 public:
  ResourcesProvider() = default;
  ResourcesProvider(const ResourcesProvider&) = default;
  ResourcesProvider(ResourcesProvider&&) = default;
  ResourcesProvider& operator=(const ResourcesProvider&) = default;
  ResourcesProvider& operator=(ResourcesProvider&&) = default;

  virtual std::shared_ptr<Resources> GetResources() = 0;

 protected:
  // Not deleted through this interface.
  ~ResourcesProvider() = default;
};

}  // namespace kevda
