/*
 * Checks how texts handed out by Resources react to configuration changes, formatting, cloning and
 * destruction. A test sets a MutableState<Configuration>, bound through SetConfiguration, and the
 * new locale list travels through the resources into the State<std::string> objects given out
 * earlier. The fixture's tests read a real file from disk, while CountingAssets stands in where
 * the number of lookups matters. Recorder notes what observers are told, and a log capture counts
 * the lines written for missing or misfitting texts.
 */
#include "kevda/framework/mvvm/resources/resources.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/resources/resources_for_test.h"
#include "kevda/framework/mvvm/resources/resources_impl.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace resources_test {
namespace {

// Package 0x7F, type 1, entries 7, 2 and 3. Log lines print ids in decimal, so 0x7F010007 appears
// there as 2130771975.
constexpr int32_t kDeleteId = 0x7F010007;
constexpr int32_t kPageId = 0x7F010002;
constexpr int32_t kSelectedId = 0x7F010003;

// Keeps the order of the tags; the first one decides what CountingAssets answers. No tags give an
// empty list.
Configuration ConfigFor(std::vector<std::string> tags) {
  std::vector<Locale> locales;
  for (const std::string& tag : tags)
    locales.push_back(Locale::ForLanguageTag(tag));
  Configuration configuration;
  configuration.SetLocales(LocaleList(std::move(locales)));
  return configuration;
}

// Answers every id with the first requested language (or "default") and
// counts the lookups.
class CountingAssets : public Assets {
 public:
  bool GetValue(uint32_t id,
                const Configuration& configuration,
                ResourceValue* out) const override {
    // Counted before the id is checked, so failed lookups count as well.
    ++lookups;
    // Id 0 plays the missing string; `out` is left untouched.
    if (id == 0)
      return false;
    out->kind = ResourceValue::kString;
    // Only the language is returned, so lists that differ just in the region of their first locale
    // would give equal texts.
    out->text = configuration.locales().Empty()
                    ? "default"
                    : configuration.locales().Get(0).language();
    return true;
  }
  const std::string& path() const override { return path_; }

  // Mutable because GetValue is const.
  mutable int lookups = 0;

 private:
  std::string path_ = "counting";
};

// Counts what an observer of a text is told.
struct Recorder {
  // The object's address is the observer key, which keeps recorders apart and lets the destructor
  // find its own registration. The callback holds `this`, so a Recorder must not be copied or
  // moved. Observing reports the current text at once, so `told` starts with one element.
  explicit Recorder(const State<std::string>& state) : state(state) {
    state.Observe(reinterpret_cast<uintptr_t>(this),
                  [this](const std::string& text) { told.push_back(text); });
  }
  // Without this the state would go on calling into a destroyed recorder. Removing through the
  // member works because copies of a State share one value.
  ~Recorder() { state.RemoveObserver(reinterpret_cast<uintptr_t>(this)); }

  State<std::string> state;
  std::vector<std::string> told;
};

// The shipped file, opened from disk as the application opens it.
class ShippedResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<uint8_t> bytes = test::BuildShippedResourcesFile();
    const std::string path = temp_.Path(Resources::kResourcesFbFile);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Assets::Open reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    assets_ = Assets::Open(temp_.path(), AssetsFile::OfAppRes(path));
  }

  // Declared before assets_ and therefore destroyed after it: the directory outlasts the assets
  // opened from it.
  util::file::TempDirForTest temp_;
  std::unique_ptr<Assets> assets_;
};

TEST_F(ShippedResourcesTest, StringsFollowTheLocaleListOfTheirSource) {
  std::shared_ptr<Resources> resources =
      Resources::CreateResources(assets_.get());
  MutableState<Configuration> view(ConfigFor({"en-US"}));
  resources->SetConfiguration(view);
  Recorder text(resources->GetString(kDeleteId));
  EXPECT_EQ(text.state.value(), "Delete");
  EXPECT_EQ(text.told, std::vector<std::string>{"Delete"});

  // The change arrives synchronously: the new text can be read as soon as SetValue returns.
  view.SetValue(ConfigFor({"zh-CN"}));
  EXPECT_EQ(text.state.value(), "删除");
  EXPECT_EQ(text.told, (std::vector<std::string>{"Delete", "删除"}));

  // The same list again (as when only brightness or scale changed): nobody
  // is told.
  view.SetValue(ConfigFor({"zh-CN"}));
  EXPECT_EQ(text.told.size(), 2u);

  // A locale change that keeps the text tells nobody either.
  view.SetValue(ConfigFor({"zh-TW"}));
  EXPECT_EQ(text.told.size(), 2u);
  EXPECT_EQ(resources->configuration().locales().Get(0).region(), "TW");

  ResourceValue value;
  // A direct lookup uses the current configuration too, without going through a State.
  EXPECT_TRUE(resources->GetValue(kDeleteId, &value));
  EXPECT_EQ(value.text, "删除");
}

TEST_F(ShippedResourcesTest, UnboundResourcesHoldDefaultsUntilBound) {
  std::shared_ptr<Resources> resources =
      Resources::CreateResources(assets_.get());
  State<std::string> ok = resources->GetString(0x7F010000);
  State<std::string> del = resources->GetString(kDeleteId);
  EXPECT_EQ(ok.value(), "确定");
  EXPECT_EQ(del.value(), "删除");
  // An empty locale list is what selects the default texts above.
  EXPECT_TRUE(resources->configuration().locales().Empty());

  MutableState<Configuration> view(ConfigFor({"en-US"}));
  // Binding applies the source's present value right away and updates the texts handed out before
  // it.
  resources->SetConfiguration(view);
  EXPECT_EQ(ok.value(), "OK");
  EXPECT_EQ(del.value(), "Delete");
}

TEST_F(ShippedResourcesTest, FormattedStringsFollowTheLanguage) {
  std::shared_ptr<Resources> resources =
      Resources::CreateResources(assets_.get());
  MutableState<Configuration> view(ConfigFor({"en-US"}));
  resources->SetConfiguration(view);

  // The arguments are kept with the state: on a language change the new format is fetched and
  // filled with the same 2 and 7.
  State<std::string> page =
      resources->FormatString(FormattedStringResId<int, int>(kPageId), 2, 7);
  // long is 64 bits on this platform; the 32-bit count is widened for %lu.
  State<std::string> selected =
      resources->FormatString(FormattedStringResId<uint32_t>(kSelectedId), 5);
  Recorder page_told(page);
  EXPECT_EQ(page.value(), "Page 2 of 7");
  EXPECT_EQ(selected.value(), "5 selected");

  view.SetValue(ConfigFor({"zh-CN"}));
  EXPECT_EQ(page.value(), "第2页，共7页");
  EXPECT_EQ(selected.value(), "已选择5项");
  // One call when the observer was added and one for the change to Chinese.
  EXPECT_EQ(page_told.told.size(), 2u);
}

TEST_F(ShippedResourcesTest, FormatThatDoesNotFitItsArgumentsGivesEmptyText) {
  test::LogCaptureForTest log;
  std::shared_ptr<Resources> resources =
      Resources::CreateResources(assets_.get());
  // The page text wants two ints; an id typed with a text gets nothing.
  State<std::string> page = resources->FormatString(
      FormattedStringResId<std::string>(kPageId), std::string("two"));
  // A mismatch shows only as empty text and a log line; nothing is thrown to the caller.
  EXPECT_EQ(page.value(), "");
  EXPECT_EQ(log.Count("format failed: " + std::to_string(kPageId)), 1u);
}

TEST(ResourcesEmptyTest, EveryStringIsEmpty) {
  // Its lines go to a log of its own: the logger keeps lines written while
  // it is down for the next directory it starts in.
  test::LogCaptureForTest log;
  std::shared_ptr<Resources> resources = Resources::Empty();
  State<std::string> text = resources->GetString(0x7F010007);
  EXPECT_EQ(text.value(), "");
  ResourceValue value;
  EXPECT_FALSE(resources->GetValue(0x7F010007, &value));
  EXPECT_TRUE(resources->configuration().locales().Empty());
}

TEST(ResourcesTest, ResourcesWithoutAssetsGiveEmptyStringsAndSayWhy) {
  test::LogCaptureForTest log;
  std::shared_ptr<Resources> empty = Resources::Empty();
  EXPECT_EQ(empty->GetString(kDeleteId).value(), "");
  ResourceValue value;
  EXPECT_FALSE(empty->GetValue(kDeleteId, &value));
  // Both GetString and GetValue failed above, yet there is one line: GetValue reports a missing id
  // only by returning false.
  EXPECT_EQ(log.Count("string not found: 2130771975"), 1u);
  // Empty() has no assets on purpose and stays quiet about it, whereas CreateResources(nullptr)
  // below logs the line.
  EXPECT_EQ(log.Count("assets is null"), 0u);

  std::shared_ptr<Resources> created = Resources::CreateResources(nullptr);
  EXPECT_EQ(log.Count("assets is null"), 1u);
  EXPECT_EQ(
      created->FormatString(FormattedStringResId<int>(kPageId), 1).value(), "");
  // Cloning goes through CreateResources, so it says so again.
  empty->Clone(false);
  EXPECT_EQ(log.Count("assets is null"), 2u);

  // An id written as a negative int keeps its bits.
  empty->GetString(static_cast<int32_t>(0x80000001u));
  // 0x80000001 read as a signed 32-bit number is -2147483647, and that is how the id is printed.
  EXPECT_EQ(log.Count("string not found: -2147483647"), 1u);
  EXPECT_STREQ(Resources::kResourcesFbFile, "resources.fb");
  EXPECT_STREQ(Resources::kResourcesZipFSFile, "resources.wres");
}

TEST(ResourcesTest, StringsAreLookedUpAgainOnlyWhenTheLocaleListChanges) {
  test::LogCaptureForTest log;
  CountingAssets assets;
  std::shared_ptr<Resources> resources = Resources::CreateResources(&assets);
  MutableState<Configuration> first(ConfigFor({"fr"}));
  State<std::string> text = resources->GetString(1);
  EXPECT_EQ(text.value(), "default");
  // The lookup belongs to creating the text; reading value() does not cause another.
  EXPECT_EQ(assets.lookups, 1);

  resources->SetConfiguration(first);
  EXPECT_EQ(text.value(), "fr");
  // Binding replaces the empty list with "fr", which costs one lookup for the one text.
  EXPECT_EQ(assets.lookups, 2);

  // A source with an equal list: bound, but nothing is looked up.
  MutableState<Configuration> second(ConfigFor({"fr"}));
  resources->SetConfiguration(second);
  EXPECT_EQ(assets.lookups, 2);

  // The binding moved: the first source no longer reaches the strings.
  first.SetValue(ConfigFor({"de"}));
  EXPECT_EQ(text.value(), "fr");
  second.SetValue(ConfigFor({"it"}));
  EXPECT_EQ(text.value(), "it");
  // The third lookup comes from "it" alone: neither the equal list of the second source nor the
  // change to the released first source caused one.
  EXPECT_EQ(assets.lookups, 3);

  // An id without text: empty, logged once per computation.
  State<std::string> missing = resources->GetString(0);
  second.SetValue(ConfigFor({"es"}));
  EXPECT_EQ(missing.value(), "");
  // One line from GetString and one from the recomputation for "es".
  EXPECT_EQ(log.Count("string not found: 0"), 2u);
}

TEST(ResourcesTest, ClonesFollowTheSameSourceOnlyWhenAsked) {
  CountingAssets assets;
  std::shared_ptr<Resources> resources = Resources::CreateResources(&assets);
  // Cloned while no source is bound, so there is nothing to follow, and binding the original
  // afterwards does not reach this clone.
  std::shared_ptr<Resources> unbound_clone = resources->Clone(true);
  MutableState<Configuration> view(ConfigFor({"fr"}));
  resources->SetConfiguration(view);

  std::shared_ptr<Resources> following = resources->Clone(true);
  std::shared_ptr<Resources> standalone = resources->Clone(false);
  EXPECT_EQ(following->GetString(1).value(), "fr");
  EXPECT_EQ(standalone->GetString(1).value(), "default");
  EXPECT_EQ(unbound_clone->GetString(1).value(), "default");

  // The following clone is bound to the source itself and takes the change; the standalone one
  // keeps its empty list.
  view.SetValue(ConfigFor({"de"}));
  EXPECT_EQ(following->configuration().locales().Get(0).language(), "de");
  EXPECT_TRUE(standalone->configuration().locales().Empty());
}

TEST(ResourcesTest, TextsOutliveTheirResourcesAndSourcesOutliveBoth) {
  CountingAssets assets;
  MutableState<Configuration> view(ConfigFor({"fr"}));
  std::shared_ptr<Resources> resources = Resources::CreateResources(&assets);
  resources->SetConfiguration(view);
  State<std::string> text = resources->GetString(1);
  State<std::string> formatted =
      resources->FormatString(FormattedStringResId<int>(1), 3);
  // This was the only owner, so the resources are destroyed here while both texts live on.
  resources.reset();

  // The source no longer calls into the destroyed resources; the texts keep
  // their last value.
  view.SetValue(ConfigFor({"de"}));
  EXPECT_EQ(text.value(), "fr");
  // The looked-up format "fr" has no conversions, so the argument 3 leaves no trace in the result.
  EXPECT_EQ(formatted.value(), "fr");
}

// Resetting the last owner from inside a callback destroys the resources while view.SetValue is
// still on the stack, so the notification must finish without touching freed memory.
TEST(ResourcesTest, AnObserverMayDropTheResourcesDuringAChange) {
  CountingAssets assets;
  MutableState<Configuration> view(ConfigFor({"fr"}));
  std::shared_ptr<Resources> resources = Resources::CreateResources(&assets);
  resources->SetConfiguration(view);
  State<std::string> text = resources->GetString(1);
  std::vector<std::string> told;
  // Called at once with "fr", which is why `told` holds two values after a single change.
  text.Observe(1, [&](const std::string& value) {
    told.push_back(value);
    if (value == "de")
      resources.reset();
  });
  view.SetValue(ConfigFor({"de"}));
  EXPECT_EQ(resources, nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{"fr", "de"}));
  view.SetValue(ConfigFor({"it"}));
  // With the resources gone, "it" no longer reaches the text.
  EXPECT_EQ(text.value(), "de");
  // The callback refers to locals by reference and `told` is destroyed before `text`, so it is
  // removed first.
  text.RemoveObserver(1);
}

TEST(ResourcesTest, StringIdsKeepTheirBits) {
  // Unsigned ids above 0x7FFFFFFF turn negative when stored, but the bits stay the same:
  // 0xFFFFFFFF becomes -1.
  static_assert(StringResId(0x7F010007).id == 2130771975);
  static_assert(StringResId(0xFFFFFFFFu).id == -1);
  constexpr FormattedStringResId<int, int> typed(0x7F010002);
  static_assert(StringResId(typed).id == 0x7F010002);
  // Of a 64-bit id only the low 32 bits are kept, so 0x17F010007 becomes 0x7F010007.
  EXPECT_EQ(StringResId(int64_t{0x17F010007}).id, 0x7F010007);
}

}  // namespace
}  // namespace resources_test
}  // namespace kevda
