// The language of a view and what its resources are chosen for.
//
// A Locale is one language tag cut into its language, script, region and
// variant subtags, each kept exactly as written (no case is changed). A
// LocaleList orders locales by preference; a Configuration carries the list
// together with the screen scale and brightness the resources are picked for.
// All three are plain values without synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kevda {

class Locale {
 public:
  Locale(std::string language,
         std::string script,
         std::string region,
         std::string variant);
  Locale(std::string language, std::string region);
  Locale(const Locale&);
  Locale(Locale&&) noexcept;
  Locale& operator=(const Locale&);
  Locale& operator=(Locale&&) noexcept;
  ~Locale();

  // The locale of the well-formed beginning of `tag`; never fails. The first
  // extended language subtag stands for the language, "und" gives an empty
  // language, several variants are joined with "_", extensions and private
  // use are dropped.
  static Locale ForLanguageTag(const std::string& tag);

  // Empty when the subtag is absent.
  const std::string& language() const { return language_; }
  const std::string& script() const { return script_; }
  const std::string& region() const { return region_; }
  const std::string& variant() const { return variant_; }

  // Byte-for-byte comparison of all four subtags.
  bool operator==(const Locale& other) const;
  bool operator!=(const Locale& other) const;

 private:
  std::string language_;
  std::string script_;
  std::string region_;
  std::string variant_;
};

class LocaleList {
 public:
  LocaleList();
  explicit LocaleList(std::vector<Locale> locales);
  LocaleList(const LocaleList&);
  LocaleList(LocaleList&&) noexcept;
  LocaleList& operator=(const LocaleList&);
  LocaleList& operator=(LocaleList&&) noexcept;
  ~LocaleList();

  bool Empty() const { return locales_.empty(); }
  size_t Size() const { return locales_.size(); }
  // The caller keeps `index` below Size().
  const Locale& Get(size_t index) const { return locales_[index]; }

  // Same size and pairwise equal locales in the same order.
  bool operator==(const LocaleList& other) const;
  bool operator!=(const LocaleList& other) const;

 private:
  std::vector<Locale> locales_;  // most preferred first
};

// Brightness of the view; the resource lookup treats 1 as night.
enum Brightness : int32_t {};

class Configuration {
 public:
  Configuration();
  Configuration(const Configuration&);
  Configuration(Configuration&&) noexcept;
  Configuration& operator=(const Configuration&);
  Configuration& operator=(Configuration&&) noexcept;
  ~Configuration();

  void SetLocales(LocaleList locales);
  const LocaleList& locales() const { return locales_; }
  Brightness brightness() const { return brightness_; }
  // The scale resources are chosen for: the screen's own scale until a
  // resource scale is set (0.0 means not set; a NaN counts as set).
  double resource_screen_scale() const;

  // Whether the resources of a view must be looked up again when its
  // configuration goes from `a` to `b`: only the locale lists count.
  static bool ChangedForResources(const Configuration& a,
                                  const Configuration& b);

 private:
  double screen_scale_ = 1.0;
  double resource_screen_scale_ = 0.0;
  LocaleList locales_;
  Brightness brightness_ = Brightness{};
};

}  // namespace kevda
