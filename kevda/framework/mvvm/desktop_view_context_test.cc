/*
 * Checks the desktop context through its public calls, with the first language of the locale list
 * standing for the whole configuration. Observers append to local vectors, so the tests can count
 * the calls and see their order.
 */
#include "kevda/framework/mvvm/desktop_view_context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kevda {
namespace {

Configuration WithLocale(const std::string& tag) {
  Configuration configuration;
  configuration.SetLocales(LocaleList({Locale::ForLanguageTag(tag)}));
  return configuration;
}

// Gives an empty string for an empty list, since Get(0) needs at least one locale.
std::string FirstLanguage(const State<Configuration>& state) {
  const LocaleList& locales = state.value().locales();
  return locales.Empty() ? "" : locales.Get(0).language();
}

TEST(DesktopViewContextTest, OfFindsOnlyDesktopContexts) {
  DesktopViewContext desktop(3, WithLocale("en-US"));
  const ViewContext& as_base = desktop;
  EXPECT_EQ(DesktopViewContext::Of(as_base), &desktop);
  EXPECT_EQ(DesktopViewContext::Of(*ViewContext::None()), nullptr);
  EXPECT_EQ(desktop.ref(), 3);
  EXPECT_EQ(FirstLanguage(desktop.configuration()), "en");
}

// Binds the context's state to a second one, updates the context, then changes the second to see
// that nothing flows through any more.
TEST(DesktopViewContextTest, UpdateTellsEveryObserverOnceAndEndsABinding) {
  DesktopViewContext context(0, WithLocale("zh-CN"));
  std::vector<std::string> a, b;
  context.configuration().Observe(1, [&](const Configuration& c) {
    a.push_back(c.locales().Get(0).language());
  });
  context.configuration().Observe(2, [&](const Configuration& c) {
    b.push_back(c.locales().Get(0).language());
  });

  // A binding made through the shared state object ends with the update.
  auto other = MutableState<Configuration>::Create(WithLocale("fr-FR"));
  MutableState<Configuration>* bound = nullptr;
  // The context's state is a MutableState underneath.
  bound = const_cast<MutableState<Configuration>*>(
      dynamic_cast<const MutableState<Configuration>*>(
          &context.configuration()));
  ASSERT_NE(bound, nullptr);
  bound->SetFrom(other);
  // Drops what registration and binding have reported, so that the expectations below count the
  // update alone.
  a.clear();
  b.clear();

  context.UpdateConfiguration(WithLocale("en-US"));
  EXPECT_EQ(a, std::vector<std::string>{"en"});
  EXPECT_EQ(b, std::vector<std::string>{"en"});
  EXPECT_EQ(FirstLanguage(context.configuration()), "en");
  // If the binding had survived, the context would now read "de".
  other.SetValue(WithLocale("de-DE"));
  EXPECT_EQ(FirstLanguage(context.configuration()), "en");
}

TEST(DesktopViewContextTest, MoveHandsOverTheStateObjectAndItsObservers) {
  DesktopViewContext from(7, WithLocale("en-US"));
  std::vector<std::string> seen;
  from.configuration().Observe(1, [&](const Configuration& c) {
    seen.push_back(c.locales().Get(0).language());
  });
  DesktopViewContext to(std::move(from));
  EXPECT_EQ(to.ref(), 7);
  EXPECT_EQ(FirstLanguage(to.configuration()), "en");

  to.UpdateConfiguration(WithLocale("zh-CN"));
  // The "en" came from registering the observer, which reports the current value at once; "zh"
  // came through the moved state.
  EXPECT_EQ(seen, (std::vector<std::string>{"en", "zh"}));
  // The moved-from context shares nothing any more.
  from.UpdateConfiguration(
      WithLocale("ja-JP"));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(seen, (std::vector<std::string>{"en", "zh"}));
  EXPECT_EQ(FirstLanguage(to.configuration()), "zh");

  // Starts with another number and no locales, so the 7 and "zh" below can only come from the
  // assignment.
  DesktopViewContext assigned(1, Configuration());
  assigned = std::move(to);
  EXPECT_EQ(assigned.ref(), 7);
  EXPECT_EQ(FirstLanguage(assigned.configuration()), "zh");
}

}  // namespace
}  // namespace kevda
