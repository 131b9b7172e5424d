/*
 * Turns parsed language tags into locale values and compares them, alone, in lists and as part of
 * a configuration. A tag goes through LanguageTag::Parse, and its pieces are then folded into the
 * four fields of a Locale. Inequality is defined through equality throughout, so the two cannot
 * drift apart.
 */
#include "kevda/framework/mvvm/locale/locale.h"

#include <utility>

#include "kevda/framework/mvvm/locale/language_tag.h"

namespace kevda {

// ---- Locale ----

Locale::Locale(std::string language,
               std::string script,
               std::string region,
               std::string variant)
    : language_(std::move(language)),
      script_(std::move(script)),
      region_(std::move(region)),
      variant_(std::move(variant)) {}

// Script and variant stay empty, so the result equals a parsed tag that has neither.
Locale::Locale(std::string language, std::string region)
    : language_(std::move(language)), region_(std::move(region)) {}

Locale::Locale(const Locale&) = default;
Locale::Locale(Locale&&) noexcept = default;
Locale& Locale::operator=(const Locale&) = default;
Locale& Locale::operator=(Locale&&) noexcept = default;
Locale::~Locale() = default;

Locale Locale::ForLanguageTag(const std::string& tag) {
  // Whatever was accepted before a malformed subtag is used; the rest of the
  // tag is dropped, so the status is not consulted.
  ParseStatus status;
  LanguageTag parsed = LanguageTag::Parse(tag, status);

  std::string language;
  // In "zh-yue-HK" the extended language wins, giving "yue" with region "HK".
  if (!parsed.extlangs().empty()) {
    language = parsed.extlangs().front();
  } else if (parsed.language() != "und") {
    language = parsed.language();
  }

  std::string variant;
  // The tag "sl-rozaj-biske" gives "rozaj_biske"; the order is kept, so the same variants in
  // another order make an unequal locale.
  for (const std::string& v : parsed.variants()) {
    if (!variant.empty())
      variant += '_';
    variant += v;
  }
  return Locale(std::move(language), parsed.script(), parsed.region(),
                std::move(variant));
}

bool Locale::operator==(const Locale& other) const {
  return language_ == other.language_ && script_ == other.script_ &&
         region_ == other.region_ && variant_ == other.variant_;
}

bool Locale::operator!=(const Locale& other) const {
  return !(*this == other);
}

// ---- LocaleList ----

LocaleList::LocaleList() = default;
LocaleList::LocaleList(std::vector<Locale> locales)
    : locales_(std::move(locales)) {}
LocaleList::LocaleList(const LocaleList&) = default;
LocaleList::LocaleList(LocaleList&&) noexcept = default;
LocaleList& LocaleList::operator=(const LocaleList&) = default;
LocaleList& LocaleList::operator=(LocaleList&&) noexcept = default;
LocaleList::~LocaleList() = default;

bool LocaleList::operator==(const LocaleList& other) const {
  return locales_ == other.locales_;
}

bool LocaleList::operator!=(const LocaleList& other) const {
  return !(*this == other);
}

// ---- Configuration ----

Configuration::Configuration() = default;
Configuration::Configuration(const Configuration&) = default;
Configuration::Configuration(Configuration&&) noexcept = default;
Configuration& Configuration::operator=(const Configuration&) = default;
Configuration& Configuration::operator=(Configuration&&) noexcept = default;
Configuration::~Configuration() = default;

void Configuration::SetLocales(LocaleList locales) {
  // Replaces the whole list; nothing is merged with the previous locales.
  locales_ = std::move(locales);
}

double Configuration::resource_screen_scale() const {
  // A new configuration has 0.0 here and so returns the screen scale of 1.0.
  return resource_screen_scale_ == 0.0 ? screen_scale_ : resource_screen_scale_;
}

bool Configuration::ChangedForResources(const Configuration& a,
                                        const Configuration& b) {
  // Order is part of list equality, so going from en, zh to zh, en counts as a change, while a
  // different brightness or scale alone does not.
  return a.locales_ != b.locales_;
}

}  // namespace kevda
